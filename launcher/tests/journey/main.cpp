// launcher_journey: one journey of the launcher, start-up included, through its commands the way
// the page calls them, in a headless shell; what the page got is printed as one JSON object. The
// fault sweep (scripts/fault_sweep.py) runs it under a fault injector and checks what it printed
// and what it left on disk.
//
//   launcher_journey JOURNEY LOCAL_DATA_DIR RESOURCE_DIR [key=value ...]
//
// JOURNEY: start, iso (save_iso of iso=PATH), language (set_language "ja"), install (from the
// practice bundle in RESOURCE_DIR/practice), download (the online install from service=URL,
// trusting the certificate authority in ca=FILE), play (a practice run, to its end), config
// (the emulator's graphics configuration window, until it is closed), settings-load (dolphin_settings), settings-save (set_dolphin_settings).
//
// session-limit=NAME:VALUE sets a resource limit on the running launcher once its start-up is done,
// before the journey's command, as `prlimit --pid` would: NAME is NOFILE, NPROC, AS or DATA, and
// VALUE either a number or +K, K above what is in use then (descriptors of the process, tasks of
// its user, MiB of its address space or data).
//
// Output: {"stop": {"text", "cause"}} when the start-up stopped, else {"answers": [{"command",
// "ok", "value" | "text", "cause", "detail"}], "events": [[name, payload], ...]}. The exit status
// is 0 whatever the journey met, 2 for a wrong command line.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/shell/headless.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/settings.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/commands/dispatch_command.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/install/install_command.h"
#include "launcher/tests/journey/journey_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Delivery = shell::HeadlessApp::Delivery;

// Far above what any journey takes on a loaded machine under a tracer.
constexpr auto answer_bound = std::chrono::seconds(300);

[[noreturn]] void finish(const json& out) {
    const std::string text = out.dump() + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    // The journey is over: what the shell's threads do at exit is no part of it.
    ::_exit(0);
}

json answer_of(shell::HeadlessApp& page, const std::string& command, std::uint64_t id) {
    if (!page.wait_answer(id, answer_bound)) return {{"command", command}, {"ok", false}, {"text", "<no answer>"}};
    for (const Delivery& d : page.deliveries()) {
        if (d.call_id != id) continue;
        if (d.kind == Delivery::Kind::Resolve) return {{"command", command}, {"ok", true}, {"value", d.payload}};
        if (d.kind == Delivery::Kind::Reject)
            return {{"command", command}, {"ok", false}, {"text", d.payload}, {"cause", d.cause}, {"detail", d.detail}};
    }
    return {{"command", command}, {"ok", false}, {"text", "<no answer>"}};
}

json call(shell::HeadlessApp& page, const std::string& command, json args = json::object()) {
    std::uint64_t id = 0;
    shell::Invoke invoke = page.make_invoke(command, std::move(args), &id);
    if (!launcher::dispatch_command(invoke)) return {{"command", command}, {"ok", false}, {"text", "<not dispatched>"}};
    return answer_of(page, command, id);
}

json events_of(const shell::HeadlessApp& page) {
    json out = json::array();
    for (const auto& [name, payload] : page.events()) out.push_back(json::array({name, payload}));
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: launcher_journey JOURNEY LOCAL_DATA_DIR RESOURCE_DIR [key=value ...]\n";
        return 2;
    }
    const std::string journey = argv[1];
    const fs::path local = argv[2];
    const fs::path resources = argv[3];
    const auto parsed = journey::options_of(argc, argv, 4);
    if (!parsed) return 2;
    std::map<std::string, std::string> options = *parsed;

    // As the launcher's start-up has it: a write past the file-size limit fails with EFBIG, worded
    // as a disk fault, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    auto prepared = launcher::prepare_app_state(local, resources);
    if (!prepared) finish({{"stop", {{"text", prepared.error().text}, {"cause", prepared.error().cause}}}});

    const auto session_limit = [&] {
        if (!options.contains("session-limit") || journey::set_session_limit(options["session-limit"])) return true;
        std::cerr << "cannot set the session limit " << options["session-limit"] << "\n";
        return false;
    };
    shell::HeadlessApp page;
    page.set_resource_dir(resources);
    launcher::AppState* state = prepared->state.get();
    json answers = json::array();

    if (journey == "download") {
        // The online install, from the loopback service whose authority the client is told to
        // trust; the settings as start-up read them.
        launcher::HttpClient::Options client;
        client.user_agent = "tandro-hq-launcher/0.1.0";
        client.extra_ca_pem = read_text(options["ca"]);
        auto made = launcher::HttpClient::create(std::move(client));
        if (!made) return 2;
        auto online = std::make_unique<launcher::AppState>(state->app_dir, std::nullopt, std::move(*made),
                                                           launcher::settings_snapshot(*state));
        if (!session_limit()) return 2;
        auto installed = launcher::installer::run_install(*online, [](const launcher::installer::InstallProgress&) {},
                                                          {true, options["service"]});
        if (installed)
            answers.push_back({{"command", "install"}, {"ok", true}, {"value", nullptr}});
        else
            answers.push_back({{"command", "install"},
                               {"ok", false},
                               {"text", installed.error().text()},
                               {"cause", launcher::installer::cause_code(installed.error().cause())},
                               {"detail", installed.error().detail()}});
        finish({{"answers", answers}, {"events", json::array()}});
    }

    page.handle().manage(std::move(prepared->state));
    answers.push_back(call(page, "get_state"));
    if (!session_limit()) return 2;
    if (journey == "start") {
    } else if (journey == "iso") {
        answers.push_back(call(page, "save_iso", {{"path", options["iso"]}}));
    } else if (journey == "language") {
        answers.push_back(call(page, "set_language", {{"language", "ja"}}));
    } else if (journey == "install") {
        answers.push_back(call(page, "install", {{"onEvent", {{"__channel", 1}}}}));
    } else if (journey == "play" || journey == "config") {
        json launched = call(page, "launch", {{"mode", journey == "play" ? "play" : "graphics"}});
        answers.push_back(launched);
        // A run or a window that started ends by itself (the stand-ins play a short run, and
        // close the window): its end is the journey's end.
        if (launched["ok"] == true)
            page.wait_until(
                [](const std::vector<Delivery>& all) {
                    for (const Delivery& d : all)
                        if (d.kind == Delivery::Kind::Event && d.event == "dolphin-running" && d.payload == false)
                            return true;
                    return false;
                },
                answer_bound);
    } else if (journey == "settings-load") {
        answers.push_back(call(page, "dolphin_settings"));
    } else if (journey == "settings-save") {
        answers.push_back(call(page, "set_dolphin_settings", journey::saved_settings()));
    } else {
        std::cerr << "no journey named " << journey << "\n";
        return 2;
    }
    finish({{"answers", answers}, {"events", events_of(page)}});
}
