// The shell's plugins against the real system pieces: GIO's default handler for an address and
// GTK's file chooser on the test's X display.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/shell/read_file.h"

#include "launcher/shell/app.h"
#include "testing/shell/dir_assets.h"
#include "testing/shell/private_display.h"
#include "testing/shell/x11_tools.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

using testing_shell::read_file;

// GLib reads the XDG folders once per process, so the opener runs in a fresh process: this
// test binary again, filtered to OpenerChild, with the folders in its environment.
TEST(OpenerChild, OpensTheAddressNamedByTheEnvironment) {
    // Only run_opener sets this variable; in a plain run of the binary the test skips and opens
    // nothing.
    const char* url = std::getenv("OPENER_CHILD_URL");
    if (!url) GTEST_SKIP() << "runs only as the child of OpenerPlugin tests";
    auto opener = opener_plugin();
    auto opened = dynamic_cast<Opener&>(*opener).open_url(url);
    // This marker line is how run_opener reads the child's result out of its mixed output.
    std::printf("OPENER-RESULT %s\n", opened ? "ok" : opened.error().c_str());
}

// Runs this binary again with its XDG folders inside root. The system-wide lists point at
// root/none, which is never created, so only the test's own handler can be found.
std::string run_opener(const fs::path& root, const std::string& url) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The address is placed in single quotes, so it must contain none itself. The 2>&1 puts the
    // child's warnings into the same text.
    const std::string command = "XDG_DATA_HOME=" + (root / "data").string() + " XDG_CONFIG_HOME=" +
                                (root / "config").string() + " XDG_DATA_DIRS=" + (root / "none").string() +
                                " XDG_CONFIG_DIRS=" + (root / "none").string() + " OPENER_CHILD_URL='" + url + "' " +
                                self + " --gtest_filter=OpenerChild.* 2>&1";
    auto out = testing_shell::command_output(command);
    if (!out) return "child failed";
    const auto at = out->find("OPENER-RESULT ");
    // With no marker the whole output comes back, so a failed comparison shows what the child
    // printed.
    if (at == std::string::npos) return *out;
    // 14 is the length of "OPENER-RESULT ". The result is the text up to the next newline, e.g.
    // "ok".
    return out->substr(at + 14, out->find('\n', at) - at - 14);
}

TEST(OpenerPlugin, StartsTheDefaultHandlerWithTheAddressAsOneArgument) {
    // The process id keeps concurrent runs of the test in different folders.
    const fs::path root = fs::temp_directory_path() / ("opener-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    const fs::path handler = root / "handler.sh";
    const fs::path record = root / "opened.txt";
    // The handler records its argument count and then each argument, each followed by '|'; one
    // argument A gives "1|A|".
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    // Claims the korveltest scheme; %u hands the address over as a single argument.
    std::ofstream(root / "data/applications/korvel-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/korveltest;\n";
    // Makes that entry the default for the scheme in the user's configuration.
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/korveltest=korvel-test.desktop\n";

    // Characters a shell would act on stay inside the one argument.
    const std::string url = "korveltest://host/path?a=1&b=$(touch%20x);c=`y`";
    // $(...), &, ; and backticks would each be acted on by a shell if the address reached one.
    EXPECT_EQ(run_opener(root, url), "ok");
    bool written = false;
    // The handler runs apart from open_url's return, so the record is polled up to 50 times at 100
    // ms each, five seconds in all.
    for (int i = 0; i < 50 && !written; ++i) {
        written = fs::exists(record) && !read_file(record).empty();
        if (!written) ::usleep(100000);
    }
    EXPECT_EQ(read_file(record), "1|" + url + "|");

    // A scheme with no handler yields GIO's error text instead of "ok".
    EXPECT_NE(run_opener(root, "nohandler://x"), "ok");
    fs::remove_all(root);
}


TEST(DialogPlugin, AnswersWithTheChosenFileOrNothing) {
    // Runs the windows on the test's own X display.
    ASSERT_TRUE(testing_shell::use_private_display());
    Context context;
    context.identifier = "shell.dialog.test";
    WindowConfig window;
    context.windows = {window};
    context.assets = std::make_shared<testing_shell::DirAssets>(testing_shell::pages_dir());
    const fs::path data_dir = fs::temp_directory_path() / ("dialog-test-" + std::to_string(::getpid()));
    context.data_dir = data_dir;
    Builder builder;
    builder.plugin(dialog_plugin());
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    // Held in an optional so that reset closes the app before its folders are removed.
    std::optional<App> app(std::move(*built));
    app->start();

    const fs::path folder = fs::temp_directory_path() / ("dialog-files-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // An upper-case extension: the "iso" filter must still match it.
    std::ofstream(folder / "Melee.ISO") << "disc";

    // Any visible window of this process other than the main one is taken as the dialog. It
    // returns nullopt while the main window has no native id yet.
    auto dialog_window = [&]() -> std::optional<std::string> {
        auto main_id = app->native_window_id("main");
        auto ids = testing_shell::command_output("xdotool search --onlyvisible --pid " + std::to_string(::getpid()));
        if (!ids || !main_id) return std::nullopt;
        std::istringstream in(*ids);
        for (std::string id; std::getline(in, id);)
            if (!id.empty() && id != std::to_string(*main_id)) return id;
        return std::nullopt;
    };
    struct Case {
        std::string keys;  // after the dialog has the focus
        std::optional<fs::path> expected;
    };
    // Ctrl+L opens the location entry and Ctrl+A selects what an earlier attempt typed, so the
    // path replaces it before Return accepts. Escape cancels, which answers with nothing.
    const std::vector<Case> cases = {
        {"ctrl+l ctrl+a type:" + (folder / "Melee.ISO").string() + " Return", folder / "Melee.ISO"},
        {"Escape", std::nullopt},
    };
    for (const auto& c : cases) {
        bool answered = false;
        std::optional<fs::path> chosen;
        app->handle().dialog().pick_file("Choose a file", {{"Melee (ISO)", {"iso"}}}, [&](std::optional<fs::path> file) {
            answered = true;
            chosen = std::move(file);
        });
        std::optional<std::string> id;
        // Waits up to ten seconds for the dialog window to appear, and keeps its id.
        ASSERT_TRUE(app->pump_until([&] { return (id = dialog_window()).has_value(); }, std::chrono::seconds(10)));
        // The keys are sent again until the dialog answers: a busy machine may map the dialog
        // or move the focus late, and each sequence replaces what the previous one typed.
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            // Half a second for the dialog to map; then the focus is moved to it and confirmed
            // before any key is sent.
            app->pump_until([] { return false; }, std::chrono::milliseconds(500));
            (void)testing_shell::command_output("xdotool windowfocus --sync " + *id);
            std::istringstream keys(c.keys);
            for (std::string key; keys >> key;) {
                if (key.starts_with("type:")) {
                    (void)testing_shell::command_output("xdotool type --delay 5 '" + key.substr(5) + "'");
                } else {
                    (void)testing_shell::command_output("xdotool key " + key);
                }
                // A pause after each key lets GTK handle it before the next one.
                app->pump_until([] { return false; }, std::chrono::milliseconds(300));
            }
            app->pump_until([&] { return answered; }, std::chrono::seconds(3));
        }
        // The dialog must have answered, either with the typed path or with nothing.
        EXPECT_TRUE(answered) << c.keys;
        EXPECT_EQ(chosen, c.expected) << c.keys;
    }
    app.reset();
    fs::remove_all(folder);
    fs::remove_all(data_dir);
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// The dialog belongs to the application's window (transient for it and modal), carries its
// title, and there is only ever one: a second request while it is open brings it forward and is
// answered with nothing at once.
TEST(DialogPlugin, IsModalToTheWindowTitledAndAlone) {
    ASSERT_TRUE(testing_shell::use_private_display());
    Context context;
    context.identifier = "shell.dialog.test";
    context.windows = {WindowConfig{}};
    context.assets = std::make_shared<testing_shell::DirAssets>(testing_shell::pages_dir());
    const fs::path data_dir = fs::temp_directory_path() / ("dialog-modal-" + std::to_string(::getpid()));
    context.data_dir = data_dir;
    Builder builder;
    builder.plugin(dialog_plugin());
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    std::optional<App> app(std::move(*built));
    app->start();
    // The main window's native id is needed to tell it apart from the dialog.
    ASSERT_TRUE(app->pump_until([&] { return app->native_window_id("main").has_value(); }, std::chrono::seconds(10)));
    const std::string main_id = std::to_string(*app->native_window_id("main"));

    auto dialogs = [&] {
        std::vector<std::string> found;
        auto ids = testing_shell::command_output("xdotool search --onlyvisible --pid " + std::to_string(::getpid()));
        std::istringstream in(ids.value_or(""));
        for (std::string id; std::getline(in, id);)
            if (!id.empty() && id != main_id) found.push_back(id);
        return found;
    };
    int first_answers = 0, second_answers = 0;
    // second starts as a path, so the check below proves that the callback replaced it with
    // nothing.
    std::optional<fs::path> first, second = fs::path("unset");
    app->handle().dialog().pick_file("Choose your Melee disc image", {{"Melee (ISO)", {"iso"}}}, [&](auto file) {
        ++first_answers;
        first = std::move(file);
    });
    // Exactly one extra window must show: the first request's dialog.
    ASSERT_TRUE(app->pump_until([&] { return dialogs().size() == 1; }, std::chrono::seconds(20)));
    const std::string id = dialogs().front();
    const auto transient = testing_shell::command_output("xprop -id " + id + " WM_TRANSIENT_FOR").value_or("");
    // xprop prints window ids in hex, so the decimal id is formatted with 0x; e.g. 23068675
    // becomes 0x1600003.
    const auto main_hex = fmt::format("{:#x}", std::stoull(main_id));
    EXPECT_NE(transient.find(main_hex), std::string::npos) << transient << " main " << main_hex;
    EXPECT_NE(testing_shell::command_output("xprop -id " + id + " _NET_WM_NAME").value_or("").find(
                  "\"Choose your Melee disc image\""),
              std::string::npos);
    // The window manager hint that marks the dialog as modal.
    EXPECT_NE(testing_shell::command_output("xprop -id " + id + " _NET_WM_STATE").value_or("").find("_NET_WM_STATE_MODAL"),
              std::string::npos);

    app->handle().dialog().pick_file("Choose your Melee disc image", {{"Melee (ISO)", {"iso"}}}, [&](auto file) {
        ++second_answers;
        second = std::move(file);
    });
    // The second request is answered without any input while the first dialog stays open.
    ASSERT_TRUE(app->pump_until([&] { return second_answers == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(second, std::nullopt);
    app->pump_until([] { return false; }, std::chrono::milliseconds(500));
    // After half a second there is still one dialog, and the first request has had no answer.
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(first_answers, 0);

    // The open one still answers; after it a new one may open.
    for (int attempt = 0; attempt < 5 && first_answers == 0; ++attempt) {
        (void)testing_shell::command_output("xdotool windowfocus --sync " + id + " key Escape");
        // Escape is sent to the open dialog, up to five times, until its own request is answered
        // with nothing.
        app->pump_until([&] { return first_answers == 1; }, std::chrono::seconds(3));
    }
    EXPECT_EQ(first_answers, 1);
    EXPECT_EQ(first, std::nullopt);
    app.reset();
    fs::remove_all(data_dir);
}

}  // namespace
}  // namespace shell
