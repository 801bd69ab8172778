// The line format of the logging bridge, its level maps and the laziness of field formatting.

#include "dolphin/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace {

using logging::Event;
using logging::Field;
using logging::Level;

// Wraps the fields in an Info event with placeholder target, file and line and returns only what
// append_fields writes. Each Fields expectation is therefore the field text alone. The vector
// keeps the fields alive for the call.
std::string fields_of(std::initializer_list<Field> fields) {
    const std::vector<Field> list(fields);
    std::string out;
    dolphin_logger::append_fields(out, Event{Level::Info, "t", "f", 1, list});
    return out;
}

// The prefix is minute:second:millisecond, then file:line, the level in capitals and the target in
// brackets. Minute and second are padded to two digits while the millisecond is written as is: {3,
// 7, 4} gives "03:07:4" and {0, 1, 40} gives "00:01:40".
TEST(LinePrefix, MinuteSecondAndMillisecondWithoutLeadingZeros) {
    struct Case {
        dolphin_logger::ClockReading clock;
        Level level;
        const char* target;
        const char* expected;
    };
    // Named as the compiler names the sources of this build: from the checkout's root, or from the
    // build folder when a compiler cache handed the compiler relative paths.
    constexpr std::string_view self = __FILE__, place = "dolphin/logger_test.cpp";
    // Checked at compile time so the substr below cannot cut into the path; whatever precedes the
    // name, empty or a folder, becomes the prefix.
    static_assert(self.ends_with(place));
    // The device path gets the same leading part as this file's name. Every expected text shows
    // only "exi/device.cpp", so the prefix must drop that leading part whichever way the sources
    // were named.
    const std::string file = std::string(self.substr(0, self.size() - place.size())) + "exi/device.cpp";
    for (const Case& c : {
             Case{{3, 7, 4}, Level::Info, "GLISSO_EXT_ONLINE", "03:07:4 exi/device.cpp:41 INFO[GLISSO_EXT_ONLINE]: "},
             Case{{59, 0, 0}, Level::Trace, "x", "59:00:0 exi/device.cpp:41 TRACE[x]: "},
             Case{{10, 59, 999}, Level::Debug, "glisso_hq_api", "10:59:999 exi/device.cpp:41 DEBUG[glisso_hq_api]: "},
             Case{{0, 1, 40}, Level::Warn, "GLISSO_EXT_JUKEBOX", "00:01:40 exi/device.cpp:41 WARN[GLISSO_EXT_JUKEBOX]: "},
             Case{{0, 1, 100}, Level::Error, "dolphin_integrations",
                  "00:01:100 exi/device.cpp:41 ERROR[dolphin_integrations]: "},
         }) {
        std::string out;
        // The event carries no fields, so only the prefix is compared; 41 is just the line number
        // every expected text repeats.
        dolphin_logger::append_prefix(out, c.clock, Event{c.level, c.target, file.c_str(), 41, {}});
        EXPECT_EQ(out, c.expected);
    }
    std::string out;
    // A null file pointer is expected to print as an empty name before ":0".
    dolphin_logger::append_prefix(out, {1, 2, 3}, Event{Level::Info, "t", nullptr, 0, {}});
    EXPECT_EQ(out, "01:02:3 :0 INFO[t]: ") << "no file: an empty text and line 0";
}

// TZ changed with setenv and tzset affects the whole process, so the work goes through
// run_in_child. Its result carries the exit code, the stderr text and the JSON the lambda
// returned.
TEST(LinePrefix, ClockIsTheLocalMinuteAndSecond) {
    // India is five and a half hours ahead of UTC all year: its minute differs from the UTC
    // minute, which a machine set to UTC cannot show.
    const auto run = fakehost::run_in_child([] {
        ::setenv("TZ", "Asia/Kolkata", 1);
        ::tzset();
        // Stays empty if all twenty attempts straddled a second boundary, which the size check
        // against 1 below then reports.
        nlohmann::json readings = nlohmann::json::array();
        // A fresh thread: nothing of another zone is cached for it.
        std::thread([&] {
            // Twenty tries bound the loop. A reading is kept only when std::time gives the same
            // second before and after it, so the UTC minute and second taken from that time match
            // the reading's instant.
            for (int attempt = 0; attempt < 20; ++attempt) {
                const time_t before = std::time(nullptr);
                const auto clock = dolphin_logger::read_clock();
                if (std::time(nullptr) != before) continue;  // a second boundary passed in between
                tm utc{};
                ::gmtime_r(&before, &utc);
                // Only raw numbers leave the child; the comparisons are made after it has ended.
                readings.push_back({{"minute", clock.minute},
                                    {"second", clock.second},
                                    {"millisecond", clock.millisecond},
                                    {"utc_minute", utc.tm_min},
                                    {"utc_second", utc.tm_sec}});
                return;
            }
        }).join();
        return readings;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.result.size(), 1U) << run.result;
    const auto& r = run.result[0];
    // The local minute is the UTC minute plus 30, wrapped at 60: a UTC minute of 45 must read 15.
    // The whole hours never show in minute or second.
    EXPECT_EQ(r["minute"], (r["utc_minute"].get<int>() + 30) % 60) << r;
    EXPECT_EQ(r["second"], r["utc_second"]) << r;
    // The millisecond cannot be predicted, so it is only held to the range 0 to 999.
    EXPECT_GE(r["millisecond"].get<int>(), 0);
    EXPECT_LT(r["millisecond"].get<int>(), 1000);
}

// Has no formatting of its own: the free debug_string below supplies its text, as "error=Opaque {
// id: 7 }" shows.
struct Opaque {
    int id;
};
std::string debug_string(const Opaque& o) { return "Opaque { id: " + std::to_string(o.id) + " }"; }

TEST(Fields, EachKindIsWrittenItsOwnWay) {
    const std::string text = "say \"hi\"\n";
    const int negative = -42;
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    const double half = 0.5;
    const bool yes = true;
    const Opaque opaque{7};
    // Integers keep their sign, the unsigned maximum is written in full, the double as 0.5 and the
    // bool as true. Every field ends with one space, the last one included.
    EXPECT_EQ(fields_of({logging::field("a", negative), logging::field("b", big), logging::field("c", half),
                         logging::field("d", yes)}),
              "a=-42 b=18446744073709551615 c=0.5 d=true ");
    // field on a string or string_view quotes it, escaping the inner quotes and the newline with
    // backslashes; the non-ASCII é passes through as it is.
    EXPECT_EQ(fields_of({logging::field("text", text), logging::field("view", std::string_view("é"))}),
              "text=\"say \\\"hi\\\"\\n\" view=\"é\" ");
    // display writes the same text raw, so its quotes and real newline land in the line unchanged.
    EXPECT_EQ(fields_of({logging::display("raw", text)}), "raw=say \"hi\"\n ");
    EXPECT_EQ(fields_of({logging::field("error", opaque)}), "error=Opaque { id: 7 } ");
    const std::string argument = "arg";  // held by reference: it must outlive the message
    // The message holds its arguments until it is written. as_field turns it into a field named
    // message whose formatted text is not quoted, and a plain C string becomes such a field too.
    const auto message = logging::message("[{}] Failed to bridge {}, will panic", "glsrx_x", argument);
    EXPECT_EQ(fields_of({logging::detail::as_field(message)}), "message=[glsrx_x] Failed to bridge arg, will panic ");
    EXPECT_EQ(fields_of({logging::detail::as_field("plain")}), "message=plain ");
    // No fields give an empty text, not a lone space.
    EXPECT_EQ(fields_of({}), "");
}

// From the host, 2 to 5 map to Error, Warn, Info and Debug, and any other number (0, 1, negative
// or above 5) falls back to Debug. Toward the host, Trace has no number of its own and shares 5
// with Debug.
TEST(Levels, EmulatorNumbersBothWays) {
    for (const auto& [number, level] : std::vector<std::pair<int, Level>>{
             {2, Level::Error}, {3, Level::Warn}, {4, Level::Info}, {5, Level::Debug}, {1, Level::Debug},
             {0, Level::Debug}, {-1, Level::Debug}, {6, Level::Debug}})
        EXPECT_EQ(dolphin_logger::level_from_host(number), level) << number;
    for (const auto& [level, number] : std::vector<std::pair<Level, int>>{
             {Level::Trace, 5}, {Level::Debug, 5}, {Level::Info, 4}, {Level::Warn, 3}, {Level::Error, 2}})
        EXPECT_EQ(dolphin_logger::level_to_host(level), number);
}

// register_container takes a name, a log type, an on/off flag and a host level. The levels are
// expected converted and kept in registration order; D's 9 is out of range and reads as DEBUG.
TEST(Containers, StoreConvertedLevelsAndMainlineSetsThemAll) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        dolphin_logger::register_container("A", 1, 1, 2);
        dolphin_logger::register_container("B", 2, 0, 3);
        dolphin_logger::register_container("C", 3, 7, 4);
        dolphin_logger::register_container("D", 4, 1, 9);
        nlohmann::json out;
        auto levels = [] {
            std::vector<std::string> names;
            // Each call takes a fresh snapshot, walked in registration order, which is the order
            // of the expected lists.
            const auto snapshot = dolphin_logger::containers_snapshot();
            for (const auto& c : *snapshot)
                names.emplace_back(dolphin_logger::level_name(c.level));
            return names;
        };
        out["registered"] = levels();
        // C goes from host level 4 (INFO) to 2 (ERROR); the other three stay as they were.
        dolphin_logger::update_container("C", 1, 2);
        out["updated"] = levels();
        // One host level for every container: 3 turns all four into WARN. The flags are left
        // alone, as the later 1, 0, 1, 1 shows, where B keeps the 0 it was registered with.
        dolphin_logger::mainline_update_log_level(3);
        out["mainline"] = levels();
        std::vector<int> enabled;
        const auto snapshot = dolphin_logger::containers_snapshot();
        // The flags are stored as ints so the JSON compares against plain 1 and 0.
        for (const auto& c : *snapshot) enabled.push_back(c.is_enabled);
        out["enabled"] = enabled;
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["registered"], nlohmann::json({"ERROR", "WARN", "INFO", "DEBUG"}));
    EXPECT_EQ(run.result["updated"], nlohmann::json({"ERROR", "WARN", "ERROR", "DEBUG"}));
    EXPECT_EQ(run.result["mainline"], nlohmann::json({"WARN", "WARN", "WARN", "WARN"}));
    EXPECT_EQ(run.result["enabled"], nlohmann::json({1, 0, 1, 1}));
}

// Incremented by every debug_string call on Counted, so the test can tell whether a field was
// formatted at all.
int g_formatted = 0;
struct Counted {};
std::string debug_string(const Counted&) {
    ++g_formatted;
    return "Counted";
}

// Before init, and while the container is registered but off, the Counted field must not be
// formatted. Once the container is on, the trace call formats it exactly once. The debug call has
// no Counted field, so the count ends at 1.
TEST(Events, FieldsAreFormattedOnlyForAnEnabledContainer) {
    const auto run = fakehost::run_in_child([] {
        nlohmann::json out;
        // Logged before init: nothing is delivered and the count stays 0.
        logging::info(logging::GLISSO_EXT_ONLINE, "before init", logging::field("c", Counted{}));
        out["before_init"] = g_formatted;
        dolphin_logger::init(&fakehost::log_to_first);
        dolphin_logger::register_container("GLISSO_EXT_ONLINE", 5, 0, 4);
        logging::info(logging::GLISSO_EXT_ONLINE, "disabled", logging::field("c", Counted{}));
        out["disabled"] = g_formatted;
        // Although the container's host level is 4, both the trace and the debug event are
        // expected to arrive, each reported with host level 5, since Trace and Debug both map to
        // 5.
        dolphin_logger::update_container("GLISSO_EXT_ONLINE", 1, 4);
        logging::trace(logging::GLISSO_EXT_ONLINE, logging::message("{} {}", 1, "two"), logging::field("c", Counted{}));
        logging::debug(logging::GLISSO_EXT_ONLINE, logging::field("only", 1));
        out["enabled"] = g_formatted;
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.result["before_init"], 0);
    EXPECT_EQ(run.result["disabled"], 0);
    EXPECT_EQ(run.result["enabled"], 1);
    ASSERT_EQ(run.logs.size(), 2U);
    EXPECT_EQ(run.logs[0].level, 5);
    // without_time strips the clock part. The line must end with the message field first, then c,
    // each followed by a space, then the newline.
    EXPECT_TRUE(fakehost::without_time(run.logs[0].line).ends_with(" TRACE[GLISSO_EXT_ONLINE]: message=1 two c=Counted \n"))
        << run.logs[0].line;
    EXPECT_EQ(run.logs[1].level, 5);
    EXPECT_TRUE(run.logs[1].line.ends_with(" DEBUG[GLISSO_EXT_ONLINE]: only=1 \n")) << run.logs[1].line;
    // The file recorded is the call site in this test, not the logger's own source, and it carries
    // no leading folder.
    EXPECT_TRUE(fakehost::without_time(run.logs[0].line).starts_with("dolphin/logger_test.cpp:")) << run.logs[0].line;
}

// Both events carry the same NUL-bearing text. display writes the NUL raw, and that line is
// dropped with a note on stderr; field quotes it as \0, and that line goes through.
TEST(Events, LineWithANulByteIsDroppedWithANote) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        // The target "anything" has no container of its own, so the events land in
        // GLISSO_EXT_DEPENDENCIES, registered on, as the fallback.
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 5, 1, 4);
        const std::string with_nul("a\0b", 3);
        logging::warn("anything", logging::display("raw", with_nul));
        logging::warn("anything", logging::field("quoted", with_nul));
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.logs.size(), 1U) << "a quoted text shows its NUL as an escape and passes";
    EXPECT_NE(run.logs[0].line.find("quoted=\"a\\0b\" \n"), std::string::npos) << run.logs[0].line;
    EXPECT_TRUE(run.stderr_text.starts_with("Failed to convert info msg to CString: a NUL byte at position "))
        << run.stderr_text;
    // Exactly one newline: the dropped line leaves a single one-line note, and the line that
    // passes adds nothing to stderr.
    EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1);
}

// The switched-off check runs before the lock on its own copy of the routing: it must pick the same
// container the delivery would, including duplicates, the fallback and containers added later.
TEST(Events, SwitchedOffCheckRoutesLikeTheDelivery) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        // No container exists yet, so this is the one event expected to leave a note on stderr.
        logging::info("early", "no container at all");
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 1, 0, 4);
        // Routed to the fallback, which is off: nothing arrives and no note is written.
        logging::info("other", "fallback off");
        dolphin_logger::register_container("A", 2, 0, 4);
        dolphin_logger::register_container("A", 3, 1, 4);
        // A is registered twice, first off with type 2 and then on with type 3; the first
        // registration decides, so nothing arrives.
        logging::info("A", "first of two kinds is off");
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", 4, 1, 4);
        // A second, enabled fallback with type 4 is ignored: the first one, still off, decides.
        logging::info("other", "only the first fallback counts");
        dolphin_logger::register_container("B", 5, 1, 4);
        // B was registered after earlier events were checked and still routes correctly: delivered
        // with type 5.
        logging::info("B", "added after events");
        dolphin_logger::update_container("A", 1, 4);
        // The update reaches the first A, so the line arrives with type 2, not 3.
        logging::info("A", "switched on");
        dolphin_logger::update_container("GLISSO_EXT_DEPENDENCIES", 1, 4);
        // The first fallback, now on, delivers with type 1.
        logging::info("other", "fallback switched on");
        dolphin_logger::update_container("B", 0, 4);
        // B is off again, so nothing arrives.
        logging::info("B", "switched off again");
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // Events that reach a switched-off container vanish silently; only the target with no
    // container at all leaves a note.
    EXPECT_EQ(run.stderr_text, "No logger handler found for target: early\n");
    std::vector<std::pair<std::int32_t, std::string>> got;
    // Only the text from "message=" on is compared, so the clock and the file part do not matter.
    for (const auto& log : run.logs) got.emplace_back(log.log_type, log.line.substr(log.line.find("message=")));
    const std::vector<std::pair<std::int32_t, std::string>> want{
        {5, "message=added after events \n"}, {2, "message=switched on \n"}, {1, "message=fallback switched on \n"}};
    EXPECT_EQ(got, want);
}

// Many threads logging while another switches the container on and off and adds containers: every
// line that arrives is whole and carries the container's log type.
TEST(Events, SwitchingWhileThreadsLog) {
    const auto run = fakehost::run_in_child([] {
        dolphin_logger::init(&fakehost::log_to_first);
        dolphin_logger::register_container("GLISSO_EXT_ONLINE", 7, 0, 4);
        // Each logger thread decrements this when it finishes its 3000 events.
        std::atomic<int> running{4};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t)
            loggers.emplace_back([&] {
                for (int i = 0; i < 3000; ++i) logging::info(logging::GLISSO_EXT_ONLINE, "tick");
                --running;
            });
        // Keeps switching until the last logger is done, so every logging pass overlaps the
        // flipping.
        for (int i = 0; running.load() > 0; ++i) {
            // i % 2 turns the container off on even passes and on on odd ones.
            dolphin_logger::update_container("GLISSO_EXT_ONLINE", static_cast<std::uint8_t>(i % 2), 4);
            // The extra containers K0 to K199 use log type 9, so a line routed to any of them
            // would fail the type check below.
            if (i < 200) dolphin_logger::register_container(("K" + std::to_string(i)).c_str(), 9, 1, 4);
        }
        for (auto& t : loggers) t.join();
        return nlohmann::json(true);
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // Any number of lines passes, zero included; each line that arrives must carry type 7 and the
    // complete text.
    for (const auto& log : run.logs) {
        ASSERT_EQ(log.log_type, 7);
        ASSERT_TRUE(log.line.ends_with(" INFO[GLISSO_EXT_ONLINE]: message=tick \n")) << log.line;
    }
}

}  // namespace
