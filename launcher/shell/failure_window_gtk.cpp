#include "launcher/shell/failure_window.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/fatal.h"

namespace shell {

void show_start_failure(const std::string& product, const StopTexts& texts, const std::string& detail) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    // No parent: the launcher's own window is never shown when its start-up stops.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               texts.headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.close.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

namespace {

// What a stop shows, in the order it shows it.
struct Stop {
    const std::string& product;
    const StopWording& wording;
    const std::string& detail;
};

void show(const Stop& stop) {
    const StopTexts texts =
        stop.wording ? stop.wording(stop.product) : StopTexts{fmt::format("{} cannot start", stop.product), "Close"};
    // A stop for want of threads must not start more: the window needs no accessibility bus.
    ::setenv("NO_AT_BRIDGE", "1", 0);
    show_start_failure(stop.product, texts, stop.detail);
}

void* show_on_this_thread(void* data) {
    show(*static_cast<const Stop*>(data));
    return nullptr;
}

// The stack GTK and its window get where the main thread's may grow too little for them (a stop
// for a short stack limit: GTK overflows 64 KiB).
constexpr std::size_t window_stack = std::size_t{8} << 20;

// The processor time a stop window takes: 1.3 s in a sanitizer's build, with a margin. With less
// left, the kernel would end the process (SIGKILL) while the window shows.
constexpr rlim_t window_seconds = 5;

bool time_for_the_window() {
    rlimit cpu{};
    rusage usage{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_cur == RLIM_INFINITY || ::getrusage(RUSAGE_SELF, &usage) != 0)
        return true;
    const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
    return cpu.rlim_cur >= used + window_seconds;
}

}  // namespace

void stop_start(const std::string& product, const StopWording& wording, const StopReport& report,
                const std::string& detail) {
    const std::string line = fmt::format("error while setting up the application: {}", detail);
    const std::string said = line + '\n';
    (void)!::write(STDERR_FILENO, said.data(), said.size());
    if (report) report(line);
    const Stop stop{product, wording, detail};
    if (!time_for_the_window()) {
        std::fflush(nullptr);
        ::_exit(common::main_thread_fatal_exit_code);
    }
    // The stack limit bounds the main thread's stack alone; a thread's is its own.
    rlimit stack{};
    bool shown = false;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur < window_stack) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, window_stack);
        pthread_t thread;
        if (pthread_create(&thread, &attr, show_on_this_thread, const_cast<Stop*>(&stop)) == 0) {
            pthread_join(thread, nullptr);
            shown = true;
        }
        pthread_attr_destroy(&attr);
    }
    if (!shown) show(stop);
    std::fflush(nullptr);
    ::_exit(common::main_thread_fatal_exit_code);
}

}  // namespace shell
