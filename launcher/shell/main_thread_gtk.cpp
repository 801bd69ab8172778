#include "launcher/shell/main_thread_gtk.h"

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define GLISSO_TSAN_RELEASE(p) __tsan_release(p)
#define GLISSO_TSAN_ACQUIRE(p) __tsan_acquire(p)
#else
#define GLISSO_TSAN_RELEASE(p) ((void)(p))
#define GLISSO_TSAN_ACQUIRE(p) ((void)(p))
#endif

namespace shell {

void run_on_main(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    // GLib passes the task to the main thread through its own futex-based locks, which
    // ThreadSanitizer cannot see in an uninstrumented GLib; the marks tell it of the hand-off.
    GLISSO_TSAN_RELEASE(task);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            GLISSO_TSAN_ACQUIRE(data);
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
