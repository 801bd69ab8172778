// The table of the other commands' failures that the page words by their cause
// (command_failures.json): a practice run, a configuration window, the settings, the disc
// image's path, the emulator's settings and the log-out, each produced here through the
// dispatcher as the page calls it, the cause read from the page's "reject" item. Full and
// read-only disks are small tmpfs mounts, a disk that fails one operation is a FUSE file system
// that fails it (a row whose disk cannot be mounted here is reported as skipped).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/shell/headless.h"
#include "common/process_limits.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/runtime.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/install/failure_table.h"
#include "launcher/src/install/fuse_disk.h"
#include "launcher/src/install/state_fixture.h"
#include "launcher/src/install/tmpfs_disk.h"
#include "launcher/src/online/login.h"
#include "launcher/src/online/online_test_support.h"
#include "launcher/src/practice/process_test_support.h"
#include "testing/fake-service/fake_service.h"
#include "testing/standins/standins.h"

namespace launcher {
namespace {

using installer::testing::FailureScenes;
using installer::testing::FuseDisk;
using installer::testing::ProducedFailure;
using installer::testing::TempDir;
using installer::testing::TmpfsDisk;
using nlohmann::json;
namespace fs = std::filesystem;

ProducedFailure not_mounted(const std::string& why) { return {why, "", true}; }

// A file's text, or nothing when it cannot be read.
std::string read_file_or_empty(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` with the data folder's path written <data>.
std::string with_data_marked(std::string text, const fs::path& app_dir) {
    if (const auto at = text.find(app_dir.string()); at != std::string::npos)
        text.replace(at, app_dir.string().size(), "<data>");
    return text;
}

// The practice launcher over a data folder of its own, installed (the stand-ins of the emulator
// and Pelko) with a disc image chosen outside it, called the way the page calls it.
struct CommandScene {
    TempDir dir;
    fs::path app_dir = dir / "app";
    fs::path iso = dir / "melee.iso";
    shell::HeadlessApp page;
    AppState* state = nullptr;

    CommandScene() {
        standins::install_dolphin(app_dir);
        standins::install_pelko(app_dir);
        standins::write_file(iso, "GALE01");
        Settings settings;
        settings.iso_path = iso.string();
        auto owned = installer::testing::make_state(app_dir, std::nullopt, std::nullopt, settings);
        state = owned.get();
        page.handle().manage(std::move(owned));
    }

    // The command's answer as the page gets it: its resolve or reject item.
    shell::HeadlessApp::Delivery answer(const std::string& command, json args = json::object()) {
        std::uint64_t id = 0;
        shell::Invoke invoke = page.make_invoke(command, std::move(args), &id);
        EXPECT_TRUE(dispatch_command(invoke));
        EXPECT_TRUE(page.wait_answer(id, std::chrono::seconds(60)));
        for (const auto& d : page.deliveries())
            if (d.call_id == id && d.kind != shell::HeadlessApp::Delivery::Kind::Channel) return d;
        ADD_FAILURE() << command << " did not answer";
        return {};
    }

    // The command's rejection as the page gets it, the data folder's path written <data> (in the
    // text and in the small print).
    ProducedFailure refusal(const std::string& command, json args = json::object()) {
        for (const auto& d : {answer(command, std::move(args))}) {
            if (d.kind != shell::HeadlessApp::Delivery::Kind::Reject) continue;
            return {with_data_marked(d.payload.get<std::string>(), app_dir), d.cause, false,
                    with_data_marked(d.detail, app_dir)};
        }
        return {"<done>", ""};
    }
    ProducedFailure play() { return refusal("launch", {{"mode", "play"}}); }
    // A folder of the data folder, or the data folder itself for "".
    [[nodiscard]] fs::path folder(const fs::path& name) const { return name.empty() ? app_dir : app_dir / name; }
};

// The command called with `folder` of the data folder (made first) on a tmpfs of `options`,
// filled or made read-only by `spoil` once `prepare` has put what the command needs there.
ProducedFailure on_tmpfs(const fs::path& folder, const std::string& options,
                         const std::function<void(CommandScene&, const TmpfsDisk&)>& spoil,
                         const std::function<ProducedFailure(CommandScene&)>& call) {
    CommandScene s;
    TmpfsDisk disk(s.folder(folder), options);
    if (!disk.mounted()) return not_mounted(disk.why());
    spoil(s, disk);
    return call(s);
}

// The command called with `folder` of the data folder on a FUSE file system that fails the
// operations `rules` name (fault_fs.py), what the folder held kept.
ProducedFailure on_faulty_disk(const fs::path& folder, const json& rules,
                               const std::function<ProducedFailure(CommandScene&)>& call) {
    CommandScene s;
    const fs::path at = s.folder(folder);
    fs::create_directories(at);
    const fs::path backing = s.dir / "backing";
    fs::rename(at, backing);
    auto disk = FuseDisk::faulty(at, backing, rules);
    if (!disk->mounted()) return not_mounted(disk->why());
    return call(s);
}

json fault(const std::string& op, const std::string& path, int code) {
    return json::array({{{"op", op}, {"path", path}, {"errno", code}}});
}

const auto fill_blocks = [](CommandScene&, const TmpfsDisk& disk) { disk.fill_blocks(); };
const auto fill_inodes = [](CommandScene&, const TmpfsDisk& disk) { disk.fill_inodes(); };
const auto read_only = [](CommandScene&, const TmpfsDisk& disk) { disk.make_read_only(); };

// The data folder on its own disk with Pelko and the emulator installed there, spoiled by
// `spoil`, and its logs folder on a sound disk of its own: the run gets past pelko.log and fails
// making its folders.
ProducedFailure run_folders_on_tmpfs(const std::function<void(const TmpfsDisk&)>& spoil) {
    CommandScene s;
    TmpfsDisk disk(s.app_dir, "size=4m,nr_inodes=64");
    if (!disk.mounted()) return not_mounted(disk.why());
    standins::install_dolphin(s.app_dir);
    standins::install_pelko(s.app_dir);
    fs::create_directories(s.app_dir / "logs");
    spoil(disk);
    TmpfsDisk logs(s.app_dir / "logs", "size=1m");
    if (!logs.mounted()) return not_mounted(logs.why());
    return s.play();
}

// Play with the emulator's settings file in place, on a disk that fails as `rules` say.
ProducedFailure play_reading_settings(const json& rules) {
    return on_faulty_disk("dolphin", rules, [](CommandScene& s) {
        standins::write_file(s.app_dir / "dolphin" / "User" / "Config" / "Dolphin.ini", "[Core]\n");
        return s.play();
    });
}

ProducedFailure save_settings_call(CommandScene& s) {
    return s.refusal("set_dolphin_settings", {{"settings", dolphin_settings_json(DolphinSettings{.fullscreen = true})}});
}

// Saving the emulator's settings, with the settings file in place, on a disk that fails as `rules`
// say.
ProducedFailure save_settings_reading(const json& rules) {
    return on_faulty_disk("dolphin", rules, [](CommandScene& s) {
        standins::write_file(s.app_dir / "dolphin" / "User" / "Config" / "Dolphin.ini", "[Core]\n");
        return save_settings_call(s);
    });
}

// Play on a thread of its own for which the system refuses every new process with `code`, as it
// does when it runs short.
ProducedFailure play_refused_a_process(int code) {
    CommandScene s;
    ProducedFailure produced;
    std::thread([&] {
        if (!testing_support::refuse_new_tasks_on_this_thread(code))
            produced = not_mounted("no seccomp filter here: " + common::os_error_text(errno));
        else
            produced = s.play();
    }).join();
    return produced;
}

// A GameCube image with the game's header (4 MiB) at `iso`.
void write_game_image(const fs::path& iso) {
    std::string image(4u << 20, '\0');
    image.replace(0, 8, std::string("GALE01\0\x02", 8));
    standins::write_file(iso, image);
}

// The disc-image check of such an image on a disk that fails as `rules` say.
ProducedFailure check_iso_on_faulty_disk(const json& rules) {
    return on_faulty_disk("isos", rules, [](CommandScene& s) {
        const fs::path iso = s.app_dir / "isos" / "melee.iso";
        write_game_image(iso);
        return s.refusal("check_iso", {{"path", iso.string()}});
    });
}

// Where the child of the scene below writes what it produced, when this process is that child.
constexpr const char* kRefusedThreadOutput = "GLISSO_TEST_REFUSED_THREAD_OUTPUT";

// The disc-image check when the system refuses the thread its reading needs, as at the user's task
// limit: every thread of both pools is taken, and the command is called from a thread of a user of
// its own allowed two tasks, so that the command's task gets a new thread (the second) and the
// reading's new thread is refused. The pool keeps that thread, of that user, for good, so the
// scene runs in a child of its own (this test again), which writes what it produced to a file.
ProducedFailure check_iso_with_its_thread_refused() {
    const char* output = std::getenv(kRefusedThreadOutput);
    if (!output) {
        TempDir dir;
        const fs::path produced = dir / "produced.json";
        const int status = testing_support::run_this_test_in_a_child(kRefusedThreadOutput, produced.string());
        EXPECT_TRUE(WIFEXITED(status)) << "the child ended by a signal or did not start: " << status;
        const json got = json::parse(read_file_or_empty(produced), nullptr, false);
        if (!got.is_object()) return {"<the child produced nothing>", ""};
        return {got.value("text", ""), got.value("cause", ""), got.value("skipped", false), got.value("detail", "")};
    }
    CommandScene s;
    write_game_image(s.iso);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (ElasticPool* pool : {&async_runtime(), &blocking_pool()})
        for (std::size_t n = pool->threads(); n > 0; --n)
            EXPECT_TRUE(pool->post([released] { released.wait(); }));
    ProducedFailure produced;
    if (!testing_support::on_thread_as_user_with_task_limit(testing_support::user_of_this_test(), 2, [&] {
            produced = s.refusal("check_iso", {{"path", s.iso.string()}});
        }))
        produced = not_mounted("no user of its own here: " + common::os_error_text(errno));
    release.set_value();
    std::ofstream(output) << json{{"text", produced.text}, {"cause", produced.cause}, {"skipped", produced.skipped},
                                  {"detail", produced.detail}}.dump();
    return produced;
}

// The chosen disc image a link to itself: the system cannot tell whether it is there.
void loop_the_disc_image(CommandScene& s) {
    fs::remove(s.iso);
    fs::create_symlink(s.iso, s.iso);
}

// The installed emulator a link to itself.
void loop_the_emulator(CommandScene& s) {
    const fs::path exe = s.app_dir / "dolphin/Glisso_Dolphin.exe";
    fs::remove(exe);
    fs::create_symlink("Glisso_Dolphin.exe", exe);
}

// Play with the chosen disc image on a disk that fails as `rules` say.
ProducedFailure play_with_disc_image_on_faulty_disk(const json& rules) {
    CommandScene s;
    const fs::path isos = s.dir / "isos";
    const fs::path backing = s.dir / "backing";
    standins::write_file(backing / "melee.iso", "GALE01");
    fs::create_directories(isos);
    auto disk = FuseDisk::faulty(isos, backing, rules);
    if (!disk->mounted()) return not_mounted(disk->why());
    s.state->settings.lock()->iso_path = (isos / "melee.iso").string();
    return s.play();
}

ProducedFailure save_iso_call(CommandScene& s) { return s.refusal("save_iso", {{"path", s.iso.string()}}); }
ProducedFailure set_language_call(CommandScene& s) { return s.refusal("set_language", {{"language", "ja"}}); }
ProducedFailure logout_call(CommandScene& s) { return s.refusal("logout"); }

using testing_support::open_descriptors;
using testing_support::TightLimit;

// The numbers of a shortage's small print written <n>, as they follow what the process holds.
std::string with_numbers_marked(const std::string& text) {
    static const std::regex counts(R"((only |, )\d+( files| MiB| of them))");
    return std::regex_replace(text, counts, "$1<n>$2");
}

// Play (or a configuration window) with too few descriptors, or too little address space or data
// memory, left for the web engine: refused as the system's shortage, nothing started.
ProducedFailure with_little_room(int resource, const std::string& mode) {
    CommandScene s;
    std::optional<TightLimit> tight;
    if (resource == RLIMIT_NOFILE) {
        tight.emplace(resource, open_descriptors() + 8);
    } else {
        const auto memory = common::memory_in_use();
        if (!memory) return not_mounted("no /proc/self/status here");
        const std::size_t in_use = resource == RLIMIT_AS ? memory->address_space : memory->data;
        tight.emplace(resource, in_use + (rlim_t{256} << 20));
    }
    ProducedFailure refused = s.refusal("launch", {{"mode", mode}});
    tight.reset();
    refused.detail = with_numbers_marked(refused.detail);
    EXPECT_FALSE(fs::exists(s.app_dir / "logs" / "pelko.log"));
    EXPECT_TRUE(s.page.events().empty());
    return refused;
}

// A whole sign-in against the loopback stand-in of the service, up to the write of the user file
// into the scene's data folder: the browser's part is the service's redirect, followed here.
ProducedFailure login_call(CommandScene& s) {
    glisso::testing::FakeService fake;
    HttpClient::Options options;
    options.user_agent = "tandro-hq-launcher/0.1.0";
    options.extra_ca_pem = fake.ca_pem();
    AppState state{s.app_dir, std::nullopt, *HttpClient::create(options), Settings{}};
    shell::Invoke invoke = s.page.make_invoke("login", json{{"onEvent", {{"__channel", 7}}}});
    const std::size_t seen = s.page.opened_urls().size();
    auto result = std::async(std::launch::async, [&] {
        return online::run_login(s.page.handle(), state, *invoke.channel_arg("onEvent"),
                                 online::LoginConfig{fake.base_url()});
    });
    // The sign-in opens its page in the browser once it listens; far above a slow start.
    std::string url;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         url.empty() && std::chrono::steady_clock::now() < until;) {
        if (const auto urls = s.page.opened_urls(); urls.size() > seen) url = urls.back();
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (url.empty()) {
        state.login_cancel = true;
        (void)result.get();
        return {"<the sign-in opened no page>", ""};
    }
    const std::string redirect = fake.sign_in_redirect(url);
    const auto port_at = redirect.find("127.0.0.1:") + 10;
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(port_at)));
    common::Fd peer = online::testing::connect_loopback(port);
    online::testing::send_all(peer.get(), "GET " + redirect.substr(redirect.find('/', port_at)) + " HTTP/1.1\r\n\r\n");
    (void)online::testing::read_until_closed(peer.get(), std::chrono::seconds(60));
    const auto answer = result.get();
    if (answer) return {"<done>", ""};
    return {with_data_marked(answer.error().text, s.app_dir), answer.error().cause, false,
            with_data_marked(answer.error().detail, s.app_dir)};
}

const FailureScenes& failure_scenes() {
    static const FailureScenes all = {
        {"pelko.log on a full disk",
         [] { return on_tmpfs("logs", "size=1m,nr_inodes=8", fill_inodes, &CommandScene::play); }},
        {"pelko.log on a read-only disk",
         [] { return on_tmpfs("logs", "size=1m", read_only, &CommandScene::play); }},
        {"an I/O error while pelko.log is made",
         [] { return on_faulty_disk("logs", fault("create", "/pelko.log", EIO), &CommandScene::play); }},
        {"a folder where pelko.log goes",
         [] {
             CommandScene s;
             fs::create_directories(s.app_dir / "logs" / "pelko.log");
             return s.play();
         }},
        {"the run's folders on a full disk", [] { return run_folders_on_tmpfs(&TmpfsDisk::fill_inodes); }},
        {"the run's folders on a read-only disk", [] { return run_folders_on_tmpfs(&TmpfsDisk::make_read_only); }},
        {"an I/O error while the run's folders are made",
         [] { return on_faulty_disk("", fault("mkdir", "/pelko-models", EIO), &CommandScene::play); }},
        {"Pelko's interpreter names a missing interpreter",
         [] {
             CommandScene s;
             standins::write_file(pelko_python_path(s.app_dir), "#!/nonexistent/python3\n");
             fs::permissions(pelko_python_path(s.app_dir), fs::perms(0755));
             return s.play();
         }},
        {"Pelko's interpreter may not be run",
         [] {
             CommandScene s;
             fs::permissions(pelko_python_path(s.app_dir), fs::perms(0644));
             return s.play();
         }},
        {"the emulator's settings cannot be read",
         [] {
             CommandScene s;
             standins::write_file(s.app_dir / "dolphin" / "User" / "Config" / "Dolphin.ini", "[Glisso]\nOnlineDelay = \xff\n");
             return s.play();
         }},
        {"an I/O error while the emulator's settings are read",
         [] { return play_reading_settings(fault("read", "Dolphin.ini", EIO)); }},
        {"too many files open to read the emulator's settings",
         [] { return play_reading_settings(fault("open", "Dolphin.ini", EMFILE)); }},
        {"the emulator's settings may not be read",
         [] { return play_reading_settings(fault("open", "Dolphin.ini", EACCES)); }},
        {"an I/O error while the emulator's settings are read for saving",
         [] { return save_settings_reading(fault("read", "Dolphin.ini", EIO)); }},
        {"the emulator's settings may not be read for saving",
         [] { return save_settings_reading(fault("open", "Dolphin.ini", EACCES)); }},
        {"too many files open to read the emulator's settings for saving",
         [] { return save_settings_reading(fault("open", "Dolphin.ini", EMFILE)); }},
        {"no memory to start Pelko", [] { return play_refused_a_process(ENOMEM); }},
        {"no more processes to start Pelko", [] { return play_refused_a_process(EAGAIN); }},
        {"the disc image may not be read", [] { return check_iso_on_faulty_disk(fault("open", "melee.iso", EACCES)); }},
        {"an I/O error after the disc image's header",
         [] {
             return check_iso_on_faulty_disk(
                 json::array({{{"op", "read"}, {"path", "melee.iso"}, {"errno", EIO}, {"from", 1u << 20}}}));
         }},
        {"too many files open to check the disc image",
         [] { return check_iso_on_faulty_disk(fault("open", "melee.iso", EMFILE)); }},
        {"no thread left to check the disc image", check_iso_with_its_thread_refused},
        {"the settings over the user's quota",
         [] { return on_faulty_disk("", fault("write", "/launcher.json.tmp", EDQUOT), set_language_call); }},
        {"the data folder may not be changed",
         [] {
             return on_tmpfs("", "size=1m", [](CommandScene& s, const TmpfsDisk& disk) { disk.make_immutable(s.app_dir); },
                             save_iso_call);
         }},
        {"the emulator may not be run",
         [] {
             CommandScene s;
             fs::permissions(dolphin_exe_path(s.app_dir), fs::perms(0644));
             return s.refusal("launch", {{"mode", "controllers"}});
         }},
        {"the settings on a full disk", [] { return on_tmpfs("", "size=1m", fill_blocks, set_language_call); }},
        {"an I/O error while the settings are saved",
         [] { return on_faulty_disk("", fault("write", "/launcher.json.tmp", EIO), set_language_call); }},
        {"the disc image's path on a full disk", [] { return on_tmpfs("", "size=1m", fill_blocks, save_iso_call); }},
        {"the disc image's path on a read-only disk", [] { return on_tmpfs("", "size=1m", read_only, save_iso_call); }},
        {"an I/O error while the disc image's path is saved",
         [] { return on_faulty_disk("", fault("write", "/launcher.json.tmp", EIO), save_iso_call); }},
        {"the emulator's settings on a full disk",
         [] { return on_tmpfs("dolphin", "size=1m", fill_blocks, save_settings_call); }},
        {"the emulator's settings on a read-only disk",
         [] { return on_tmpfs("dolphin", "size=1m", read_only, save_settings_call); }},
        {"an I/O error while the emulator's settings are written",
         [] { return on_faulty_disk("dolphin", fault("write", "Dolphin.ini", EIO), save_settings_call); }},
        {"the user file on a read-only disk",
         [] {
             return on_tmpfs("", "size=1m",
                             [](CommandScene& s, const TmpfsDisk& disk) {
                                 standins::write_file(user_json_path(s.app_dir), R"({"uid":"u1"})");
                                 disk.make_read_only();
                             },
                             logout_call);
         }},
        {"an I/O error while the user file is removed",
         [] {
             return on_faulty_disk("", fault("unlink", "/user.json", EIO), [](CommandScene& s) {
                 standins::write_file(user_json_path(s.app_dir), R"({"uid":"u1"})");
                 return logout_call(s);
             });
         }},
        {"a folder where the user file goes",
         [] {
             CommandScene s;
             fs::create_directories(user_json_path(s.app_dir));
             return logout_call(s);
         }},
        {"the user file on a full disk at sign-in", [] { return on_tmpfs("", "size=1m", fill_blocks, login_call); }},
        {"the user file on a read-only disk at sign-in", [] { return on_tmpfs("", "size=1m", read_only, login_call); }},
        {"an I/O error while the user file is written at sign-in",
         [] { return on_faulty_disk("", fault("write", "/user.json.tmp", EIO), login_call); }},
        {"the emulator runs",
         [] {
             CommandScene s;
             s.state->dolphin_running = true;
             return save_settings_call(s);
         }},
        {"the disc image is gone",
         [] {
             CommandScene s;
             fs::remove(s.iso);
             return save_iso_call(s);
         }},
        {"the disc image behind a link loop",
         [] {
             CommandScene s;
             loop_the_disc_image(s);
             return save_iso_call(s);
         }},
        {"Play's disc image behind a link loop",
         [] {
             CommandScene s;
             loop_the_disc_image(s);
             return s.play();
         }},
        {"Play's disc image gone",
         [] {
             CommandScene s;
             fs::remove(s.iso);
             return s.play();
         }},
        // A look at the installed emulator the system refuses is its error, not "not installed".
        {"Play's emulator behind a link loop",
         [] {
             CommandScene s;
             loop_the_emulator(s);
             return s.play();
         }},
        {"the configuration window's emulator behind a link loop",
         [] {
             CommandScene s;
             loop_the_emulator(s);
             return s.refusal("launch", {{"mode", "graphics"}});
         }},
        {"too few files left to spare for Play", [] { return with_little_room(RLIMIT_NOFILE, "play"); }},
        {"too little address space left to spare for Play", [] { return with_little_room(RLIMIT_AS, "play"); }},
        {"too little data memory left to spare for Play", [] { return with_little_room(RLIMIT_DATA, "play"); }},
        {"too few files left to spare for a configuration window",
         [] { return with_little_room(RLIMIT_NOFILE, "controllers"); }},
        {"an I/O error reaching Play's disc image",
         [] { return play_with_disc_image_on_faulty_disk(fault("getattr", "melee.iso", EIO)); }},
    };
    return all;
}

GLISSO_FAILURE_TABLE_TESTS(CommandFailureCauses, GLISSO_SOURCE_DIR + "/launcher/src/commands/command_failures.json",
                           failure_scenes)

// What the system said of a disc image or of the emulator's settings it could not read reaches the
// player (beside the answer) and the log with the file: a header that cannot be read keeps its
// verdict and carries the text; a read that fails later, or a read of the emulator's settings,
// is refused with it.
// A settings file that could not be written (launcher.json by the language and the disc image's
// path, Dolphin.ini by the emulator's settings) is named in an ERROR line of the command and in the
// small print beside the failure: the system's text names no file.
TEST(CommandFailureCauses, AFailedSettingsWriteIsLoggedWithItsFile) {
    const std::string eio = "Input/output error (os error 5)";
    const json saved = {{"settings", dolphin_settings_json(DolphinSettings{.fullscreen = true})}};
    const struct {
        std::string command;
        json args;
        fs::path folder;  // of the data folder, on the faulty disk
        std::string written;
        std::string faulted;  // the file the disk fails: the written file's temporary, or its new copy
    } cases[] = {
        {"set_language", {{"language", "ja"}}, "", "launcher.json", "launcher.json.tmp"},
        {"save_iso", {{"path", "<iso>"}}, "", "launcher.json", "launcher.json.tmp"},
        {"set_dolphin_settings", saved, "dolphin", "User/Config/Dolphin.ini", "User/Config/Dolphin.ini.new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CommandScene s;
        installer::testing::CapturedLog log(s.dir / "outside");
        const fs::path at = s.folder(c.folder);
        fs::rename(at, s.dir / "backing");
        auto disk = FuseDisk::faulty(at, s.dir / "backing", fault("write", c.faulted, EIO));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        json args = c.args;
        if (args.contains("path")) args["path"] = s.iso.string();
        const auto answer = s.answer(c.command, args);
        const std::string named = (at / c.written).string() + ": " + eio;
        EXPECT_EQ(answer.kind, shell::HeadlessApp::Delivery::Kind::Reject);
        EXPECT_EQ(answer.payload, eio);
        EXPECT_EQ(answer.cause, "diskFault");
        EXPECT_EQ(answer.detail, named);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR " + c.command + ": " + named});
    }
}

TEST(CommandFailureCauses, AnUnreadableFileIsLoggedWithWhatTheSystemSaid) {
    const std::string eio = "Input/output error (os error 5)";
    {
        SCOPED_TRACE("a header that cannot be read");
        CommandScene s;
        installer::testing::CapturedLog log(s.app_dir);
        const fs::path iso = s.app_dir / "isos" / "melee.iso";
        fs::create_directories(iso.parent_path());
        fs::rename(iso.parent_path(), s.dir / "backing");
        auto disk = FuseDisk::faulty(iso.parent_path(), s.dir / "backing", fault("read", "melee.iso", EIO));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        write_game_image(iso);
        const auto answer = s.answer("check_iso", {{"path", iso.string()}});
        EXPECT_EQ(answer.kind, shell::HeadlessApp::Delivery::Kind::Resolve);
        EXPECT_EQ(answer.payload.dump(), R"({"validity":"notMelee","name":null,"readError":")" + eio + R"("})");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"ERROR check_iso: " + iso.string() + ": header unreadable, not the game: " + eio});
    }
    {
        SCOPED_TRACE("a read after the header");
        CommandScene s;
        installer::testing::CapturedLog log(s.app_dir);
        const ProducedFailure refused = check_iso_on_faulty_disk(
            json::array({{{"op", "read"}, {"path", "melee.iso"}, {"errno", EIO}, {"from", 1u << 20}}}));
        if (refused.skipped) GTEST_SKIP() << "cannot mount its disk here: " << refused.text;
        EXPECT_EQ(refused.text, eio);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("ERROR check_iso: ") && lines[0].ends_with("/isos/melee.iso: " + eio)) << lines[0];
    }
    // The emulator's settings, read by Play, by their load and before they are saved: each names
    // the file in its line (Play's refusal has its own line after it).
    struct SettingsRead {
        std::string command;
        json args;
        std::vector<std::string> lines;  // after "ERROR <context>: <file>: <text>"
        std::string context;
    };
    const json saved = {{"settings", dolphin_settings_json(DolphinSettings{.fullscreen = true})}};
    for (const SettingsRead& c : {SettingsRead{"launch", {{"mode", "play"}}, {"ERROR launch: " + eio}, "practice"},
                                  SettingsRead{"dolphin_settings", json::object(), {}, "dolphin_settings"},
                                  SettingsRead{"set_dolphin_settings", saved, {}, "set_dolphin_settings"}}) {
        SCOPED_TRACE("the emulator's settings read by " + c.command);
        CommandScene s;
        installer::testing::CapturedLog log(s.app_dir);
        const fs::path dolphin = s.app_dir / "dolphin";
        fs::rename(dolphin, s.dir / "backing");
        auto disk = FuseDisk::faulty(dolphin, s.dir / "backing", fault("read", "Dolphin.ini", EIO));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        const fs::path ini = dolphin / "User" / "Config" / "Dolphin.ini";
        standins::write_file(ini, "[Core]\n");
        const auto answer = s.answer(c.command, c.args);
        EXPECT_EQ(answer.kind, shell::HeadlessApp::Delivery::Kind::Reject);
        std::vector<std::string> expected{"ERROR " + c.context + ": " + ini.string() + ": " + eio};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.lines(), expected);
    }
    const std::string eloop = "Too many levels of symbolic links (os error 40)";
    for (const bool play : {false, true}) {
        SCOPED_TRACE(play ? "Play's disc image behind a link loop" : "a disc image behind a link loop chosen");
        CommandScene s;
        installer::testing::CapturedLog log(s.app_dir);
        loop_the_disc_image(s);
        EXPECT_EQ((play ? s.play() : save_iso_call(s)).detail, eloop);
        const std::string where = play ? "ERROR practice: disc image " : "ERROR save_iso: ";
        std::vector<std::string> expected{where + s.iso.string() + ": " + eloop};
        if (play) expected.emplace_back("ERROR launch: isoMissing");
        EXPECT_EQ(log.lines(), expected);
    }
}

// Every command that makes the launcher or the web engine start threads or processes (Play, the
// configuration windows, the installs, the file dialog, the sign-in), with too few descriptors left
// for the web engine: refused as the system's shortage before anything starts (no dialog, no
// browser, no program, no thread of its own, no event), and logged.
TEST(CommandHeadroom, TooLittleRoomRefusesEveryStartingCommandAndStartsNothing) {
    const json channel = {{"__channel", 1}};
    const struct {
        const char* name;
        std::string command;
        json args;
    } cases[] = {
        {"Play", "launch", {{"mode", "play"}}},
        {"the controller window", "launch", {{"mode", "controllers"}}},
        {"the graphics window", "launch", {{"mode", "graphics"}}},
        {"an install", "install", {{"onEvent", channel}}},
        {"a launcher update", "install_launcher_update", {{"onEvent", channel}}},
        {"the file dialog", "pick_iso", json::object()},
        {"the sign-in", "login", {{"onEvent", channel}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandScene s;
        installer::testing::CapturedLog log(s.dir / "outside");
        const auto tasks = [] {
            return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
        };
        const auto before = tasks();
        shell::HeadlessApp::Delivery answer;
        {
            TightLimit tight(RLIMIT_NOFILE, open_descriptors() + 8);
            answer = s.answer(c.command, c.args);
        }
        EXPECT_EQ(answer.kind, shell::HeadlessApp::Delivery::Kind::Reject);
        EXPECT_EQ(answer.payload, "Too many open files (os error 24)");
        EXPECT_EQ(answer.cause, "systemLimit");
        EXPECT_EQ(with_numbers_marked(answer.detail),
                  "the launcher may keep only <n> files open at a time, <n> of them open, and keeps 64 for its window");
        EXPECT_EQ(tasks(), before);
        EXPECT_TRUE(s.page.dialog_requests().empty());
        EXPECT_TRUE(s.page.opened_urls().empty());
        EXPECT_TRUE(s.page.events().empty());
        EXPECT_TRUE(s.page.channel_messages(1).empty());
        EXPECT_EQ(read_file_or_empty("/proc/self/task/" + std::to_string(::getpid()) + "/children"), "");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("ERROR " + c.command + ": the launcher may keep only ")) << lines[0];
    }
    // With room, the same command goes on past the look (the file dialog opens).
    CommandScene s;
    s.page.set_dialog_answer(std::nullopt);
    EXPECT_EQ(s.answer("pick_iso").kind, shell::HeadlessApp::Delivery::Kind::Resolve);
    EXPECT_EQ(s.page.dialog_requests().size(), 1u);
}

}  // namespace
}  // namespace launcher
