// launcher_window_journey: one journey of the launcher in its real window: the program's own
// context, setup, commands and page, the real web engine, on the display of $DISPLAY, the data
// folder under $XDG_DATA_HOME and the resources beside the program, as the launcher runs. The page
// is driven from inside (the shell's test seam, as the window tests do): the page's own buttons,
// or its bridge for a command no button reaches at once. What the page got is printed as one JSON
// object. The fault sweep (scripts/fault_sweep.py) runs it, with a window manager, and checks what
// it printed and what it left on disk.
//
//   launcher_window_journey JOURNEY [key=value ...]
//
// JOURNEY: start (the first screen shown), play (the page's Play, to the run's end), install (the
// practice install), settings-save (set_dolphin_settings), dialog (the disc image's file dialog,
// cancelled with Escape once it is shown and has the keyboard, then waited on until it is gone),
// close-install (the install, and the window closed through the window manager at its first
// progress).
// session-limit=NAME:VALUE sets a limit on the launcher once its page is up, before the journey's
// step (launcher/tests/journey/journey_support.h).
//
// Output: {"answers": [{"command", "ok", "value" | "text", "cause", "detail"}], "events": [...],
// "closed": bool}. The exit status is 0 whatever the journey met, 2 for a wrong command line, 3
// when the window did not come up (its words on stderr).

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fatal.h"
#include "common/process_limits.h"
#include "launcher/shell/app.h"
#include "launcher/src/app/setup.h"
#include "launcher/src/app/startup.h"
#include "launcher/tests/journey/journey_support.h"
#include "testing/shell/x11_tools.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far above what any step takes on a loaded machine (a sanitized web engine starts in tens of
// seconds on two busy cores).
constexpr auto bound = std::chrono::seconds(300);

[[noreturn]] void finish(const json& out) {
    const std::string text = out.dump() + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    ::_exit(0);
}

// Keeps every answer and event the shell hands the page (the page's own handling goes on), and
// calls commands through the page's bridge with ids of the journey's own.
constexpr const char* spy = R"js(
if (!window.__korvel) return false;
if (!window.__sweep) {
  const seen = {answers: [], events: [], channels: {}};
  const deliver = window.__korvel.deliver;
  window.__korvel.deliver = (m) => {
    if (m && (m.type === 'resolve' || m.type === 'reject')) seen.answers.push(m);
    else if (m && m.type === 'event') seen.events.push([m.event, m.payload]);
    else if (m && m.type === 'channel') seen.channels[m.channel] = (seen.channels[m.channel] ?? 0) + 1;
    return deliver(m);
  };
  // The command of each of the page's calls, for its answer's name.
  seen.commands = {};
  const ipc = window.webkit.messageHandlers.ipc;
  const post = ipc.postMessage.bind(ipc);
  try {
    ipc.postMessage = (text) => {
      try { const m = JSON.parse(text); seen.commands[m.id] = m.cmd; } catch (e) {}
      return post(text);
    };
  } catch (e) {}
  seen.call = (id, cmd, args) => post(JSON.stringify({id, cmd, args}));
  window.__sweep = seen;
}
return true;
)js";

// `text` without its trailing line end.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A window of this process shown on the display other than the main one (the file dialog), or "".
std::string visible_dialog(std::optional<std::uint64_t> main_window) {
    const auto ids = testing_shell::command_output("xdotool search --onlyvisible --pid " + std::to_string(::getpid()));
    std::string found;
    if (!ids) return found;
    for (std::size_t at = 0; at < ids->size();) {
        const auto end = ids->find('\n', at);
        const std::string one = ids->substr(at, end - at);
        if (!one.empty() && (!main_window || one != std::to_string(*main_window))) found = one;
        at = end == std::string::npos ? ids->size() : end + 1;
    }
    return found;
}

// Presses `keys` in the window `window` once it has the keyboard (asking the window manager for it
// once if another window has it), then runs the loop until `done`. The X tools run without --sync,
// which would wait on this very loop; a key sent before the window has the keyboard would go to
// whichever window had it.
void press_in(shell::App& app, const std::string& window, const std::string& keys, const std::function<bool()>& done) {
    bool asked = false;
    bool sent = false;
    app.pump_until(
        [&] {
            if (done()) return true;
            if (sent) return false;
            const auto focused = testing_shell::command_output("xdotool getwindowfocus");
            if (focused && trimmed(*focused) == window) {
                sent = testing_shell::command_output("xdotool key --clearmodifiers " + keys).has_value();
            } else if (!asked) {
                asked = true;
                (void)testing_shell::command_output("xdotool windowactivate " + window);
            }
            return false;
        },
        bound);
}

class Journey {
public:
    explicit Journey(shell::App& app) : app_(app) {}

    json eval(const std::string& body) {
        auto value = app_.evaluate("main", body, 30s);
        if (!value) return json{{"error", value.error()}};
        return json::parse(*value, nullptr, false);
    }
    // Runs the event loop until the page's script `body` answers true, or the window is gone.
    bool until(const std::string& body) {
        return app_.pump_until([&] { return !shown() || eval(body) == true || (idle(), false); }, bound) && shown();
    }
    void idle() { app_.pump_until([] { return false; }, 50ms); }
    bool shown() const { return app_.native_window_id("main").has_value(); }

    // A command through the page's bridge; its answer as the page got it.
    json call(const std::string& command, const json& args = json::object()) {
        const std::uint64_t id = next_id_++;
        eval("window.__sweep.call(" + std::to_string(id) + ", " + json(command).dump() + ", " + args.dump() +
             "); return true;");
        until("return window.__sweep.answers.some((m) => m.id === " + std::to_string(id) + ");");
        return answer(command, id);
    }
    json answer(const std::string& command, std::uint64_t id) {
        const json m = eval("return window.__sweep.answers.find((m) => m.id === " + std::to_string(id) + ") ?? null;");
        if (!m.is_object()) return {{"command", command}, {"ok", false}, {"text", shown() ? "<no answer>" : "<closed>"}};
        if (m["type"] == "resolve") return {{"command", command}, {"ok", true}, {"value", m["value"]}};
        return {{"command", command},
                {"ok", false},
                {"text", m.value("error", "")},
                {"cause", m.value("cause", "")},
                {"detail", m.value("detail", "")}};
    }
    // The answers the page's own calls got that were refusals (the page's calls are numbered
    // from 1; the journey's from far above). The launcher's own update check needs the service,
    // which a sweep never has, and an install the page started beside the journey's is refused as
    // busy: neither refusal is the journey's.
    json page_refusals() {
        json out = json::array();
        const json all = eval(
            "return window.__sweep.answers.filter((m) => m.type === 'reject' && m.id < " + std::to_string(first_id - 1) +
            ").map((m) => ({...m, command: window.__sweep.commands[m.id] ?? '(the page\\'s)'}))"
            ".filter((m) => m.command !== 'check_launcher_update' && !(m.command === 'install' && m.error === 'busy'));");
        if (!all.is_array()) return out;
        for (const json& m : all)
            out.push_back({{"command", m.value("command", "")},
                           {"ok", false},
                           {"text", m.value("error", "")},
                           {"cause", m.value("cause", "")},
                           {"detail", m.value("detail", "")}});
        return out;
    }
    json events() { return eval("return window.__sweep.events;"); }

    static constexpr std::uint64_t first_id = 1'000'000'000;

private:
    shell::App& app_;
    std::uint64_t next_id_ = first_id;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: launcher_window_journey JOURNEY [key=value ...]\n";
        return 2;
    }
    const std::string journey = argv[1];
    const auto parsed = journey::options_of(argc, argv, 2);
    if (!parsed) return 2;
    std::map<std::string, std::string> options = *parsed;

    // As the launcher's start-up has it (startup.cpp): the limits raised before any library opens
    // a file, a write past the file-size limit an error, a stop ending the process with 101.
    common::raise_process_limits();
    ::signal(SIGXFSZ, SIG_IGN);
    common::set_fatal_mode(common::FatalMode::ExitOnMainThread);
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin()).plugin(shell::opener_plugin()).plugin(shell::updater_plugin());
    builder.setup(launcher::setup).invoke_handler(launcher::command_handler());
    auto built = builder.build(launcher::generate_context());
    if (!built) {
        std::cerr << "the window could not be made: " << built.error() << "\n";
        return 3;
    }
    shell::App& app = *built;
    app.start();
    Journey page(app);
    if (!app.pump_until([&] { return page.shown() && page.eval(spy) == true; }, bound)) {
        std::cerr << "the page did not come up\n";
        return 3;
    }
    // The first screen: home once installed, else setup.
    page.until("return document.querySelector('.play-button, .iso-chooser, [data-next-action]') !== null;");
    if (options.contains("session-limit") && !journey::set_session_limit(options["session-limit"])) {
        std::cerr << "cannot set the session limit " << options["session-limit"] << "\n";
        return 2;
    }

    json answers = json::array();
    bool closed = false;
    if (journey == "start") {
        answers.push_back(page.call("get_state"));
    } else if (journey == "play") {
        // The page's own Play, as a player presses it; the run ends by itself (the stand-ins).
        page.until("const b = document.querySelector('.play-button'); return !!b && !b.disabled;");
        page.eval("document.querySelector('.play-button').click(); return true;");
        page.until(
            "const e = window.__sweep.events.filter((e) => e[0] === 'dolphin-running');"
            "return (e.length > 0 && e[e.length - 1][1] === false) ||"
            " window.__sweep.answers.some((m) => m.type === 'reject' && window.__sweep.commands[m.id] === 'launch');");
    } else if (journey == "install" || journey == "close-install") {
        const std::uint64_t id = Journey::first_id - 1;  // one id of the journey's, told apart
        page.eval("window.__sweep.call(" + std::to_string(id) +
                  ", 'install', {onEvent: {__channel: 1000000000}}); return true;");
        if (journey == "close-install") {
            // The player closes the window once the install is under way, as a window manager asks.
            page.until("return (window.__sweep.channels[1000000000] ?? 0) > 0 || window.__sweep.answers.some((m) => m.id === " +
                       std::to_string(id) + ");");
            const auto window = app.native_window_id("main");
            if (window) press_in(app, std::to_string(*window), "alt+F4", [&] { return !page.shown(); });
        } else {
            page.until("return window.__sweep.answers.some((m) => m.id === " + std::to_string(id) + ");");
        }
        if (page.shown()) {
            json answer = page.answer("install", id);
            // The setup page may have started the install itself: the journey's call is then
            // refused as busy, and the page's own install is the journey's.
            if (answer["ok"] == false && answer["text"] == "busy") {
                const std::string own = "window.__sweep.answers.find((m) => window.__sweep.commands[m.id] === 'install')";
                page.until("return " + own + " !== undefined;");
                const json found = page.eval("return " + own + "?.id ?? 0;");
                answer = page.answer("install", found.is_number_unsigned() ? found.get<std::uint64_t>() : 0);
            }
            answers.push_back(answer);
        }
    } else if (journey == "settings-save") {
        answers.push_back(page.call("set_dolphin_settings", journey::saved_settings()));
    } else if (journey == "dialog") {
        // The dialog is the toolkit's, over the window: Escape cancels it, as a player does. A key
        // goes to the window that has the keyboard, so it is sent only once the dialog is mapped
        // and has it; the X tools are run without --sync, which would wait on this very loop.
        const std::uint64_t id = Journey::first_id - 1;
        page.eval("window.__sweep.call(" + std::to_string(id) + ", 'pick_iso', {}); return true;");
        const std::string answered = "window.__sweep.answers.some((m) => m.id === " + std::to_string(id) + ")";
        const auto main_window = app.native_window_id("main");
        std::string dialog;
        app.pump_until(
            [&] {
                dialog = visible_dialog(main_window);
                return !dialog.empty() || page.eval("return " + answered + ";") == true;
            },
            bound);
        // Then the answer, and the dialog gone.
        if (!dialog.empty())
            press_in(app, dialog, "Escape", [&] {
                return !page.shown() ||
                       (page.eval("return " + answered + ";") == true && visible_dialog(main_window).empty());
            });
        page.until("return " + answered + ";");
        answers.push_back(page.answer("pick_iso", id));
    } else {
        std::cerr << "no journey named " << journey << "\n";
        return 2;
    }
    // The page settled: every call it made has its answer (at the first screen the setup page may
    // start an install of its own, whose end the files are judged after).
    page.until("return Object.keys(window.__sweep.commands).every((id) => window.__sweep.answers.some((m) => "
               "String(m.id) === id));");
    closed = !page.shown();
    json events = json::array();
    if (!closed) {
        for (json& refusal : page.page_refusals()) answers.push_back(std::move(refusal));
        events = page.events();
    }
    finish({{"answers", answers}, {"events", events}, {"closed", closed}});
}
