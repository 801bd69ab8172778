#pragma once
// The library loaded once per test process with the emulator's logging set up (start_logging),
// for tests that share one process and tell their lines apart by where the records stood before.

#include "testing/fakehost/fake_host.h"

namespace fakehost {

inline const Library& logged_library() {
    static const Library& loaded = [] -> const Library& {
        const Library& l = Library::load();
        start_logging(l);
        return l;
    }();
    return loaded;
}

}  // namespace fakehost
