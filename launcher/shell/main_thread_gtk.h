#pragma once
// The one way into GTK from other threads: work posted to the default main context, run on the
// main thread in the order posted. Never waits for the work.

#include <functional>

namespace shell {

void run_on_main(std::function<void()> work);

}  // namespace shell
