// The logging bridge through the exported interface: which container gets a line, when a line
// is held back, the first log function staying in place, and the fatal errors of the exports.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "ffi/boundary.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"
#include "testing/fakehost/source_lines.h"

namespace fakehost {
namespace {

// Default texts are all well-formed and hold no control characters, so a value-initialized
// instance (`{}`) gives a device that logs only its three own lines; each case below changes just
// the one field it is about.
struct ExiDeviceConfigText {
    const char* iso_path = "/games/melee.iso";
    const char* user_config_folder = "/user/Glisso";
    const char* glisso_semver = "3.1.0";
};

// The config is built on the stack and only its address is passed, so it lives only for this call;
// the texts are string literals and outlive it. In the fatal and bridge cases this call never
// returns, because the process aborts inside the library.
GlsrxExiDevice* create(const Library& lib, const ExiDeviceConfigText& text, GlsrxOsdAddMsgFn osd = &osd_to_first) {
    const ExiDeviceConfig config{text.iso_path, text.user_config_folder, text.glisso_semver, osd};
    return lib.glsrx_exi_device_create(&config);
}

// One device's life with a version text holding a tab: it logs under GLISSO_EXT_ONLINE
// ("Starting", "Initialized", "Destroying") and, from the service client, under glisso_hq_api,
// a target that has no container of its own.
void device_with_refused_version(const Library& lib) {
    ExiDeviceConfigText text;
    // The tab makes the service client log "Refusing control characters" under glisso_hq_api,
    // between "Starting" and "Initialized". That gives one line from a target with no container,
    // which the routing cases use to show where such lines go.
    text.glisso_semver = "3.1.0\tbeta";
    // Destroying right after creating keeps the four lines in the fixed order Starting, Refusing,
    // Initialized, Destroying that kAllToOwnContainers and the routing tables expect.
    lib.glsrx_exi_device_destroy(create(lib, text));
}

// The lines of the device itself and of the service client: the device's services (the user
// manager's code lists, ...) log their own start-up, which these tests are not about.
std::vector<LogRecord> device_core_lines(const std::vector<LogRecord>& logs) {
    // Records are picked by the source path printed in the line, so lines from any other file are
    // dropped whatever their log type.
    std::vector<LogRecord> out;
    for (const auto& r : logs)
        if (r.line.find("exi/device.cpp:") != std::string::npos || r.line.find("ffi/") != std::string::npos ||
            r.line.find("glisso-hq-api/") != std::string::npos)
            out.push_back(r);
    return out;
}

// One row of the routing table: which containers are registered or updated, and what the emulator
// and stderr see as a result.
struct RoutingCase {
    const char* name;
    std::function<void(const Library&)> set_up;  // after glsrx_logging_init
    // What reached the emulator, in order: log type and the start of the message.
    std::vector<std::pair<std::int32_t, std::string>> delivered;
    // Texts that must each appear somewhere in the child's stderr; an empty list means stderr must
    // be empty.
    std::vector<std::string> on_stderr;
};

// These are matched with find against the whole line, so each is only the start of a message and
// any fields after it are ignored.
const std::string kStarting = "message=Starting GlissoEXIDevice";
const std::string kRefusing = "message=Refusing control characters";
const std::string kInitialized = "message=Initialized Ext EXI Device";
const std::string kDestroying = "message=Destroying Ext EXI Device";

// Makes gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class Routing : public testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, DeliversToTheContainerOfTheTarget) {
    const RoutingCase& c = GetParam();
    const auto run = run_in_child([&] {
        const auto& lib = Library::load();
        // Init installs the log function but registers no container; everything about containers
        // comes from the case's set_up.
        lib.glsrx_logging_init(&log_to_first);
        c.set_up(lib);
        device_with_refused_version(lib);
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto logs = device_core_lines(run.logs);
    // The size is checked first so the loop below never indexes past the delivered lines.
    ASSERT_EQ(logs.size(), c.delivered.size()) << run.stderr_text;
    for (std::size_t i = 0; i < c.delivered.size(); ++i) {
        EXPECT_EQ(logs[i].log_type, c.delivered[i].first) << i;
        EXPECT_NE(logs[i].line.find(c.delivered[i].second), std::string::npos) << logs[i].line;
    }
    for (const auto& text : c.on_stderr) EXPECT_NE(run.stderr_text.find(text), std::string::npos) << text;
    // Without this, a case with no expected stderr text would pass even if the library printed
    // warnings.
    if (c.on_stderr.empty()) {
        EXPECT_EQ(run.stderr_text, "");
    }
}

// With every target that has a container registered, the Refusing line from glisso_hq_api still
// lands in the dependencies container, since glisso_hq_api has none of its own.
const std::vector<std::pair<std::int32_t, std::string>> kAllToOwnContainers{
    {kOnlineLogType, kStarting},
    {kDependenciesLogType, kRefusing},
    {kOnlineLogType, kInitialized},
    {kOnlineLogType, kDestroying}};

// The name generator uses RoutingCase::name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    testing::Values(
        RoutingCase{"all_three_registered",
                    [](const Library& lib) {
                        // Arguments are kind, log type handed back to the emulator, enabled byte,
                        // and stored level.
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 1, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_JUKEBOX", kJukeboxLogType, 1, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 4);
                    },
                    kAllToOwnContainers,
                    {}},
        RoutingCase{"only_dependencies_takes_everything",
                    [](const Library& lib) {
                        // With only the dependencies container registered, the GLISSO_EXT_ONLINE
                        // lines go there too: a target with no container of its own falls back to
                        // it.
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 2);
                    },
                    {{kDependenciesLogType, kStarting},
                     {kDependenciesLogType, kRefusing},
                     {kDependenciesLogType, kInitialized},
                     {kDependenciesLogType, kDestroying}},
                    {}},
        RoutingCase{"no_container_at_all",
                    [](const Library&) {},
                    {},
                    {"No logger handler found for target: GLISSO_EXT_ONLINE\n",
                     "No logger handler found for target: glisso_hq_api\n"}},
        RoutingCase{"disabled_container_does_not_fall_back",
                    [](const Library& lib) {
                        // A container that is registered but disabled drops its lines rather than
                        // passing them to dependencies; only the Refusing line, whose target has
                        // no container, still reaches dependencies.
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 0, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 4);
                    },
                    {{kDependenciesLogType, kRefusing}},
                    {}},
        RoutingCase{"enabled_byte_must_be_exactly_one",
                    [](const Library& lib) {
                        // Any enabled byte other than 1 counts as disabled, and a disabled
                        // container drops lines without the stderr notice printed for a missing
                        // one.
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 2, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 255, 4);
                    },
                    {},
                    {}},
        RoutingCase{"update_enables_a_container",
                    [](const Library& lib) {
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 0, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 0, 4);
                        // The levels 3 and 7 and the mainline level 2 filter nothing: all four
                        // lines arrive, so only the enabled byte decides delivery.
                        lib.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 3);
                        lib.glsrx_logging_update_container("GLISSO_EXT_DEPENDENCIES", 1, 7);
                        lib.glsrx_mainline_logging_update_log_level(2);
                    },
                    kAllToOwnContainers,
                    {}},
        RoutingCase{"update_disables_a_container",
                    [](const Library& lib) {
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 1, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 4);
                        // Disabling dependencies silently drops the Refusing line, which had
                        // reached dependencies only through the fallback.
                        lib.glsrx_logging_update_container("GLISSO_EXT_DEPENDENCIES", 0, 4);
                    },
                    {{kOnlineLogType, kStarting}, {kOnlineLogType, kInitialized}, {kOnlineLogType, kDestroying}},
                    {}},
        RoutingCase{"update_of_an_unknown_kind_changes_nothing",
                    [](const Library& lib) {
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 0, 4);
                        // The kind must match exactly: a trailing space or lower case finds no
                        // container, so ONLINE stays disabled and nothing is delivered. With no
                        // dependencies container, the glisso_hq_api line produces the stderr
                        // notice.
                        lib.glsrx_logging_update_container("GLISSO_EXT_ONLINE ", 1, 4);
                        lib.glsrx_logging_update_container("glisso_ext_online", 1, 4);
                    },
                    {},
                    {"No logger handler found for target: glisso_hq_api\n"}},
        RoutingCase{"first_of_two_same_kinds_receives_and_is_updated",
                    [](const Library& lib) {
                        // Of two containers with the same kind, only the first (50, 60) receives
                        // lines. The update also changes only the first, so 51 stays silent even
                        // though it was registered enabled.
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", 50, 0, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", 51, 1, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", 60, 1, 4);
                        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", 61, 1, 4);
                        lib.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 4);
                    },
                    {{50, kStarting}, {60, kRefusing}, {50, kInitialized}, {50, kDestroying}},
                    {}}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

// Both containers store level 2, which the table shows is ERROR, yet INFO and WARN lines still
// arrive with their own levels.
TEST(Logging, LevelNumbersFollowTheEventNotTheContainer) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        lib.glsrx_logging_init(&log_to_first);
        // The stored level of the container (ERROR) filters nothing: the emulator filters.
        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 1, 2);
        lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 2);
        device_with_refused_version(lib);
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto logs = device_core_lines(run.logs);
    std::vector<std::int32_t> levels;
    for (const auto& r : logs) levels.push_back(r.level);
    // Order is Starting, Refusing, Initialized, Destroying; the Refusing line is a WARN coming
    // from the service client.
    EXPECT_EQ(levels, (std::vector<std::int32_t>{4, 3, 3, 3}));  // INFO, WARN, WARN, WARN
    ASSERT_EQ(logs.size(), 4U);
    EXPECT_NE(logs[1].line.find(" WARN[glisso_hq_api]: "), std::string::npos) << logs[1].line;
    EXPECT_NE(logs[1].line.find(" version=\"3.1.0\\tbeta\" \n"), std::string::npos) << logs[1].line;
}

TEST(Logging, SecondInitKeepsTheFirstFunction) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        lib.glsrx_logging_init(&log_to_first);
        lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 1, 4);
        // This second init is ignored: lines keep going to log_to_first, and the container
        // registered above stays in place.
        lib.glsrx_logging_init(&log_to_second);
        // The default texts produce no Refusing line, hence three lines rather than four.
        lib.glsrx_exi_device_destroy(create(lib, {}));
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto logs = device_core_lines(run.logs);
    ASSERT_EQ(logs.size(), 3U) << "the second init must not empty the container list";
    for (const auto& r : logs) EXPECT_EQ(r.receiver, Receiver::First);
}

TEST(Logging, EventsFromSeveralThreadsWhileContainersChange) {
    // Several emulator threads create devices (and so log) while another one keeps updating the
    // containers: every line arrives whole and in the right container.
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        start_logging(lib);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&lib] {
                for (int i = 0; i < 10; ++i) lib.glsrx_exi_device_destroy(create(lib, {}));
            });
        threads.emplace_back([&lib] {
            for (int i = 0; i < 200; ++i) {
                // Only the jukebox container and the mainline level change here; device lines go
                // to the online container, so any lost, split or misrouted line shows up below.
                lib.glsrx_logging_update_container("GLISSO_EXT_JUKEBOX", static_cast<std::uint8_t>(i % 2), i % 6);
                lib.glsrx_mainline_logging_update_log_level(i % 6);
            }
        });
        for (auto& t : threads) t.join();
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto logs = device_core_lines(run.logs);
    // 4 threads × 10 devices × 3 lines (Starting, Initialized, Destroying) = 120 lines.
    EXPECT_EQ(logs.size(), 4U * 10U * 3U);
    for (const auto& r : logs) {
        EXPECT_EQ(r.log_type, kOnlineLogType);
        EXPECT_NE(without_time(r.line), "") << r.line;
        // Every line ends with " \n", so a line cut or interleaved by another thread fails this
        // check.
        EXPECT_TRUE(r.line.ends_with(" \n")) << r.line;
    }
}

// fatal_text is the panic message the library prints before the boundary aborts the process.
struct FatalCase {
    const char* name;
    std::function<void(const Library&)> scenario;
    std::string fatal_text;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class Fatal : public testing::TestWithParam<FatalCase> {};

// The child's lambda never returns, so no result is sent back (null) and the child ends by
// SIGABRT, not by an exit code.
TEST_P(Fatal, EndsTheProcessWithItsText) {
    const FatalCase& c = GetParam();
    const auto run = run_in_child([&] {
        c.scenario(Library::load());
        return nlohmann::json("returned");
    });
    EXPECT_EQ(run.signal, SIGABRT) << run.stderr_text;
    EXPECT_TRUE(run.result.is_null());
    EXPECT_NE(run.stderr_text.find("panicked at "), std::string::npos) << run.stderr_text;
    // The message sits on its own line after the "panicked at file:line:col:" header, hence the
    // ":\n" before it and the "\n" after.
    EXPECT_NE(run.stderr_text.find(":\n" + c.fatal_text + "\n"), std::string::npos) << run.stderr_text;
    // The boundary's abort text must be the last thing on stderr, so nothing else may run after
    // the panic is caught.
    EXPECT_TRUE(run.stderr_text.ends_with(ffi::kBoundaryAbortMessage)) << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fatal,
    testing::Values(
        FatalCase{"register_before_init",
                  [](const Library& lib) { lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", 1, 1, 4); },
                  "[dolphin_logger::register_container]: Attempting to get `LOG_CONTAINERS` before init"},
        FatalCase{"update_before_init",
                  [](const Library& lib) { lib.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 4); },
                  "[dolphin_logger::update_container]: Attempting to get `LOG_CONTAINERS` before init"},
        FatalCase{"mainline_before_init", [](const Library& lib) { lib.glsrx_mainline_logging_update_log_level(4); },
                  "[dolphin_logger::mainline_update_log_level]: Attempting to get `LOG_CONTAINERS` before init"},
        FatalCase{"register_kind_not_utf8",
                  [](const Library& lib) {
                      lib.glsrx_logging_init(&log_to_first);
                      // The kind is checked as UTF-8 only after init; without init this would fail
                      // on the missing list first.
                      lib.glsrx_logging_register_container("GLISSO_\xff", 1, 1, 4);
                  },
                  "[dolphin_logger::register_container]: Failed to convert kind c_char to str"},
        FatalCase{"update_kind_not_utf8",
                  [](const Library& lib) {
                      lib.glsrx_logging_init(&log_to_first);
                      lib.glsrx_logging_update_container("\xed\xa0\x80", 1, 4);  // a surrogate
                  },
                  "[dolphin_logger::update_container]: Failed to convert kind c_char to str"},
        FatalCase{"device_text_not_utf8",
                  [](const Library& lib) {
                      start_logging(lib);
                      ExiDeviceConfigText text;
                      text.iso_path = "\xff";
                      // Invalid UTF-8 in a device text makes create abort instead of returning a
                      // handle, so nothing is destroyed.
                      create(lib, text);
                  },
                  "Unable to bridge necessary type, panicing"}),
    [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// argument is the config field named in the error line, and error is the decoding error printed
// for it.
struct BridgeCase {
    const char* name;
    ExiDeviceConfigText text;
    std::string argument;
    std::string error;
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class Bridge : public testing::TestWithParam<BridgeCase> {};

TEST_P(Bridge, LogsTheArgumentThenEndsTheProcess) {
    const BridgeCase& c = GetParam();
    const auto run = run_in_child([&] {
        const auto& lib = Library::load();
        start_logging(lib);
        create(lib, c.text);
        return nlohmann::json("returned");
    });
    EXPECT_EQ(run.signal, SIGABRT) << run.stderr_text;
    // Looked up in the source rather than hard-coded, so the expected text keeps up with edits to
    // ffi/bridge.cpp.
    const int line = source_line_of("ffi/bridge.cpp", "logging::error(logging::GLISSO_EXT_ONLINE,");
    ASSERT_FALSE(run.logs.empty());
    const auto& last = run.logs.back();
    // The ERROR line (level 2) is the last record before the abort, so logging reaches the
    // emulator before the process ends.
    EXPECT_EQ(last.level, 2);
    EXPECT_EQ(last.log_type, kOnlineLogType);
    EXPECT_EQ(without_time(last.line),
              fmt::format("ffi/bridge.cpp:{} ERROR[GLISSO_EXT_ONLINE]: message=[glsrx_exi_device_create] Failed to "
                          "bridge {}, will panic error={} \n",
                          line, c.argument, c.error));
    // A backtrace follows the panic message, so the test matches the message together with the
    // "stack backtrace:" line after it.
    EXPECT_NE(run.stderr_text.find("\nUnable to bridge necessary type, panicing\nstack backtrace:\n"),
              std::string::npos)
        << run.stderr_text;
    // The device was never built.
    for (const auto& r : run.logs) EXPECT_EQ(r.line.find("Starting GlissoEXIDevice"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bridge,
    testing::Values(BridgeCase{"lone_ff_in_iso_path", {"\xff", "/u", "3.1.0"}, "iso_path",
                               "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
                    BridgeCase{"cut_character_in_folder", {"/iso", "ok\xe2\x82", "3.1.0"}, "user_config_folder",
                               "Utf8Error { valid_up_to: 2, error_len: None }"},
                    BridgeCase{"overlong_in_semver", {"/iso", "/u", "3.\xc0\xae"}, "glisso_semver",
                               "Utf8Error { valid_up_to: 2, error_len: Some(1) }"}),
    [](const testing::TestParamInfo<BridgeCase>& info) { return std::string(info.param.name); });

// Empty texts are valid UTF-8 and pass the bridge; with no control character in the empty version
// there is no Refusing line, so three lines are expected.
TEST(Bridge, EmptyTextsAreTexts) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        start_logging(lib);
        lib.glsrx_exi_device_destroy(create(lib, {"", "", ""}));
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto logs = device_core_lines(run.logs);
    EXPECT_EQ(logs.size(), 3U);
}

}  // namespace
}  // namespace fakehost
