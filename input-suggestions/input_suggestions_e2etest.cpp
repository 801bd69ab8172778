// Input suggestions through the exported interface of the loaded library: which local inputs
// become suggestions, adapter reports, the remote players' suggestions, their scores and the
// predictions.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fakehost/fake_host.h"
#include "testing/fakehost/logged_library.h"

namespace fakehost {
namespace {

const Library& lib() { return logged_library(); }

GameInput stick(int x, int y = 0) {
    GameInput in{};
    in.stick_x = static_cast<std::int8_t>(x);
    in.stick_y = static_cast<std::int8_t>(y);
    return in;
}

GameInput with_buttons(int high, GameInput in = {}) {
    in.buttons_high = static_cast<std::uint8_t>(high);
    return in;
}

constexpr ControllerOrigin kCentred{128, 128, 128, 128, 0, 0, 3};

struct Config {
    std::uint8_t enabled = 1;
    std::uint8_t local_port = 0;
    std::uint8_t remotes = 1;
    std::uint8_t delay = 2;
    std::uint8_t source_port = 0;
    std::uint8_t source_is_adapter = 1;
};

void start(const Config& c = {}) {
    const InputSuggestionsConfig config{c.enabled, c.local_port, c.remotes, c.delay, c.source_port, c.source_is_adapter};
    lib().glsrx_input_suggestions_start_game(&config);
}

struct Local {
    std::int32_t frame = 100;
    std::uint8_t is_poll = 1;
    std::uint8_t extra_frames = 0;
    std::uint8_t has_poll_time = 1;
    std::uint64_t poll_time = 1000;
    std::uint8_t origin_present = 1;
    ControllerOrigin origin = kCentred;
    GameInput input{};
};

Suggestion local(const Local& l) {
    LocalFrameInfo info;
    std::memset(&info, 0xEE, sizeof info);  // the padding byte is not read
    info.frame = l.frame;
    info.is_poll = l.is_poll;
    info.extra_frames = l.extra_frames;
    info.has_poll_time = l.has_poll_time;
    info.poll_time = l.poll_time;
    info.origin_present = l.origin_present;
    info.origin = l.origin;
    info.input = l.input;
    return lib().glsrx_input_suggestions_on_local_frame(&info);
}

// A committed input: the reference later polls are compared with.
Suggestion commit(std::int32_t frame, GameInput input = {}, std::uint64_t poll_time = 1000) {
    return local(Local{.frame = frame, .is_poll = 0, .poll_time = poll_time, .input = input});
}

Suggestion poll(std::int32_t frame, GameInput input, std::uint64_t poll_time = 1000) {
    return local(Local{.frame = frame, .poll_time = poll_time, .input = input});
}

// An adapter report whose block for `port` holds a connected controller with the stick at x.
struct Report {
    std::array<std::uint64_t, 4> times{};
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(37, 0);
};

Report adapter(std::size_t port, std::uint64_t time, int stick_x) {
    Report r;
    r.times[port] = time;
    std::uint8_t* block = r.bytes.data() + 1 + 9 * port;
    block[0] = 0x10;
    block[3] = static_cast<std::uint8_t>(128 + stick_x);
    block[4] = block[5] = block[6] = 128;
    return r;
}

Suggestion send(const Report& r, std::size_t len = 37) {
    return lib().glsrx_input_suggestions_on_adapter_report(r.times.data(), r.bytes.data(), len);
}

bool is_none(const Suggestion& s) {
    Suggestion zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&s, &zero, sizeof s) == 0;
}

std::string messages_since(std::size_t mark) {
    std::string out;
    const auto all = log_records();
    for (std::size_t i = mark; i < all.size(); ++i) {
        const auto at = all[i].line.find("message=");
        out += all[i].line.substr(at == std::string::npos ? 0 : at + 8);
    }
    return out;
}

class InputSuggestions : public testing::Test {
protected:
    void SetUp() override {
        lib();
        mark_ = log_records().size();
    }
    void TearDown() override { lib().glsrx_input_suggestions_end_game(); }
    std::size_t mark_ = 0;
};

// ---- local side ----

TEST_F(InputSuggestions, NothingBeforeTheStartOrAfterTheEnd) {
    lib().glsrx_input_suggestions_end_game();
    EXPECT_TRUE(is_none(commit(100)));
    EXPECT_TRUE(is_none(poll(101, stick(30))));
    EXPECT_TRUE(is_none(send(adapter(0, 1000, 40))));
    start();
    lib().glsrx_input_suggestions_end_game();
    EXPECT_TRUE(is_none(commit(100)));
    EXPECT_TRUE(is_none(poll(101, stick(30))));
}

TEST_F(InputSuggestions, StartIsLoggedWithItsSettings) {
    start(Config{.enabled = 2, .delay = 3, .source_port = 255, .source_is_adapter = 0});
    const auto all = log_records();
    ASSERT_EQ(all.size(), mark_ + 1);
    EXPECT_EQ(all.back().level, 4);
    EXPECT_NE(all.back().line.find("INFO[GLISSO_EXT_ONLINE]: message=[InputSuggestions] Game started enabled=true "
                                   "delay=3 source_port=256 source_is_adapter=false \n"),
              std::string::npos)
        << all.back().line;
}

TEST_F(InputSuggestions, AMovedStickAfterACommittedInputIsSuggestedForALaterFrame) {
    start();
    EXPECT_TRUE(is_none(commit(99)));  // committed for 99: the next frame is 100
    const Suggestion s = poll(100, stick(30));
    ASSERT_EQ(s.present, 1);
    EXPECT_EQ(s.frame, 102);
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(s.input.stick_x, 30);
    EXPECT_EQ(s.unused_01[0] | s.unused_01[1] | s.unused_01[2], 0);
    // The suggestion is the new reference: the same input again is nothing, a jump is the next one.
    EXPECT_TRUE(is_none(poll(101, stick(30))));
    EXPECT_TRUE(is_none(poll(101, stick(0))));  // back towards neutral
    const Suggestion next = poll(102, stick(70));
    EXPECT_EQ(next.present, 1);
    EXPECT_EQ(next.sequence, 2u);
    EXPECT_EQ(next.frame, 104);
}

struct LocalCase {
    const char* name;
    Config config;
    std::vector<Local> frames;  // the last one's answer is checked
    bool suggested;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class LocalFrames : public InputSuggestions, public testing::WithParamInterface<LocalCase> {};

TEST_P(LocalFrames, SuggestOnlyWhenEverythingIsKnown) {
    const LocalCase& c = GetParam();
    start(c.config);
    Suggestion last{};
    for (const auto& f : c.frames) last = local(f);
    EXPECT_EQ(last.present, c.suggested ? 1 : 0);
    if (!c.suggested) {
        EXPECT_TRUE(is_none(last));
    }
}

const Local kCommit{.frame = 99, .is_poll = 0};
const Local kPoll{.frame = 100, .input = GameInput{0, 0, 30, 0, 0, 0, 0, 0}};

Local changed(Local l, void (*edit)(Local&)) {
    edit(l);
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFrames,
    testing::Values(
        LocalCase{"reference_then_poll", {}, {kCommit, kPoll}, true},
        LocalCase{"no_reference_yet", {}, {kPoll}, false},
        LocalCase{"feature_off", Config{.enabled = 0}, {kCommit, kPoll}, false},
        LocalCase{"not_read_through_the_adapter", Config{.source_is_adapter = 0}, {kCommit, kPoll}, false},
        LocalCase{"flag_bytes_above_one_are_set", Config{.enabled = 255, .source_is_adapter = 2}, {kCommit, kPoll}, true},
        LocalCase{"no_origin", {}, {changed(kCommit, [](Local& l) { l.origin_present = 0; }),
                                    changed(kPoll, [](Local& l) { l.origin_present = 0; })}, false},
        LocalCase{"origin_flag_must_be_exactly_one", {}, {changed(kCommit, [](Local& l) { l.origin_present = 2; }),
                                                         changed(kPoll, [](Local& l) { l.origin_present = 255; })},
                  false},
        LocalCase{"origin_stays_known", {}, {kCommit, changed(kPoll, [](Local& l) { l.origin_present = 0; })}, true},
        LocalCase{"no_poll_time", {}, {changed(kCommit, [](Local& l) { l.has_poll_time = 0; }),
                                       changed(kPoll, [](Local& l) { l.has_poll_time = 0; })}, false},
        LocalCase{"poll_time_flag_any_non_zero", {}, {changed(kCommit, [](Local& l) { l.has_poll_time = 0; }),
                                                     changed(kPoll, [](Local& l) { l.has_poll_time = 2; })}, true},
        LocalCase{"poll_flag_must_be_exactly_one", {}, {kCommit, changed(kPoll, [](Local& l) { l.is_poll = 2; })}, false},
        LocalCase{"frame_76_with_delay_2", {}, {kCommit, changed(kPoll, [](Local& l) { l.frame = 76; })}, true},
        LocalCase{"frame_75_with_delay_2", {}, {kCommit, changed(kPoll, [](Local& l) { l.frame = 75; })}, false},
        LocalCase{"frame_77_without_delay", Config{.delay = 0}, {kCommit, changed(kPoll, [](Local& l) { l.frame = 77; })},
                  false},
        LocalCase{"d_pad_alone", {}, {kCommit, changed(kPoll, [](Local& l) { l.input = GameInput{0, 0x0F, 0, 0, 0, 0, 0, 0}; })},
                  false}));

TEST_F(InputSuggestions, FramesWrapAtTheEndOfTheFrameRange) {
    // A committed frame's extra frames move the frame an adapter block is suggested at.
    start(Config{.delay = 10});
    local(Local{.frame = 100, .is_poll = 0, .extra_frames = 255, .input = {}});
    Suggestion s = send(adapter(0, 1000, 40));
    ASSERT_EQ(s.present, 1);
    EXPECT_EQ(s.frame, 100 + 255 + 1 + 10);

    // Past the largest frame the current frame wraps to a negative one: below 78, nothing.
    start(Config{.delay = 10});
    local(Local{.frame = INT32_MAX, .is_poll = 0, .extra_frames = 255, .input = {}});
    EXPECT_TRUE(is_none(send(adapter(0, 1000, 40))));

    // A suggestion's frame wraps the same way.
    commit(100);
    s = poll(INT32_MAX - 3, stick(30));
    ASSERT_EQ(s.present, 1);
    EXPECT_EQ(s.frame, INT32_MIN + 6);
}

TEST_F(InputSuggestions, AdapterBlocksAreDecodedAtTheTimeOfTheirLocalFrame) {
    start();
    commit(99, {}, 1000);
    // The same time as the local poll: decoded at once.
    Suggestion s = send(adapter(0, 1000, 40));
    ASSERT_EQ(s.present, 1);
    EXPECT_EQ(s.input.stick_x, 40);
    EXPECT_EQ(s.frame, 102);  // the current frame (99 + 0 + 1) plus the delay

    // Older than the local poll: ignored.
    commit(100, {}, 2000);
    EXPECT_TRUE(is_none(send(adapter(0, 1500, 40))));
    // Later: it waits; a second later block replaces it; the local frame of that time decodes it,
    // in place of its own polled input.
    EXPECT_TRUE(is_none(send(adapter(0, 3000, -40))));
    EXPECT_TRUE(is_none(send(adapter(0, 3000, 70))));
    EXPECT_TRUE(is_none(poll(101, stick(0), 2500)));  // still earlier than the block: it waits on
    s = poll(102, stick(0), 3000);
    ASSERT_EQ(s.present, 1);
    EXPECT_EQ(s.input.stick_x, 70);
    EXPECT_EQ(s.frame, 104);
    // Taken: the next frame of that time does not see it again.
    EXPECT_TRUE(is_none(poll(103, stick(0), 3000)));
}

TEST_F(InputSuggestions, AdapterReportsOfTheWrongShapeGiveNothingAndChangeNothing) {
    start(Config{.source_port = 2});
    commit(99, {}, 1000);
    Report r = adapter(2, 1000, 40);
    EXPECT_TRUE(is_none(send(r, 9 * 2 + 9)));  // one byte short of the block
    EXPECT_TRUE(is_none(lib().glsrx_input_suggestions_on_adapter_report(nullptr, r.bytes.data(), 37)));
    EXPECT_TRUE(is_none(lib().glsrx_input_suggestions_on_adapter_report(r.times.data(), nullptr, 37)));
    // A later block behind a null pointer is not kept either.
    Report later = adapter(2, 5000, 40);
    EXPECT_TRUE(is_none(lib().glsrx_input_suggestions_on_adapter_report(later.times.data(), nullptr, 37)));
    EXPECT_TRUE(is_none(poll(100, stick(0), 5000)));
    // The whole block is there with exactly 9 * port + 10 bytes.
    r = adapter(2, 5000, 40);
    EXPECT_EQ(send(r, 9 * 2 + 10).present, 1);

    // There is no port 4: a fifth time and block placed where it would be read, holding exactly
    // what would make a suggestion, must not be looked at.
    start(Config{.source_port = 4});
    commit(99, {}, 1000);
    const std::array<std::uint64_t, 5> canary_times{0, 0, 0, 0, 1000};
    std::vector<std::uint8_t> canary(1 + 9 * 5 + 9, 0);
    std::uint8_t* block = canary.data() + 1 + 9 * 4;
    block[0] = 0x10;
    block[3] = 128 + 40;
    block[4] = block[5] = block[6] = 128;
    EXPECT_TRUE(is_none(lib().glsrx_input_suggestions_on_adapter_report(canary_times.data(), canary.data(), canary.size())));
}

// ---- remote side ----

PredictionInput given_input() { return PredictionInput{with_buttons(0x08, stick(-5, 5)), 0xC0FFEE}; }

std::array<PredictionInput, 7> predict(std::uint8_t index, std::int32_t frame, std::uint32_t copies_only = 0) {
    std::array<PredictionInput, 7> out;
    std::memset(out.data(), 0xAB, sizeof out);
    const PredictionInput given = given_input();
    lib().glsrx_input_suggestions_fill_predictions(index, frame, copies_only, &given, out.data(), sizeof out);
    return out;
}

bool is_copy(const PredictionInput& slot) {
    const PredictionInput given = given_input();
    return std::memcmp(&slot, &given, sizeof slot) == 0;
}

// Which slots hold the suggestion whose stick x is `x` (tag 0), as a text of slot numbers.
std::string slots_with(const std::array<PredictionInput, 7>& out, int x) {
    std::string s;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (!is_copy(out[k]) && out[k].input.stick_x == x && out[k].tag == 0) s += std::to_string(k + 1);
    }
    return s;
}

void suggest(std::uint8_t index, std::int32_t frame, std::uint32_t sequence, GameInput input) {
    lib().glsrx_input_suggestions_on_remote_suggestion(index, frame, sequence, &input);
}

void real(std::uint8_t index, std::int32_t frame, GameInput input = {}) {
    lib().glsrx_input_suggestions_on_remote_input(index, frame, &input);
}

TEST_F(InputSuggestions, PredictionsCarryTheBestSuggestionForward) {
    start();
    const std::int32_t f = 200;
    real(0, f);
    suggest(0, f + 3, 5, stick(33));
    auto out = predict(0, f);
    EXPECT_EQ(slots_with(out, 33), "34567");
    EXPECT_TRUE(is_copy(out[0]) && is_copy(out[1]));

    suggest(0, f + 5, 6, stick(55));
    out = predict(0, f);
    EXPECT_EQ(slots_with(out, 33), "34");
    EXPECT_EQ(slots_with(out, 55), "567");

    // An older sequence for a later frame does not win; an equal one for the same frame, stored
    // later, does.
    suggest(0, f + 6, 4, stick(66));
    suggest(0, f + 5, 6, stick(56));
    out = predict(0, f);
    EXPECT_EQ(slots_with(out, 56), "567");
}

TEST_F(InputSuggestions, SuggestionsAreKeptOnlyWithinTheWindowAfterTheLatestRealInput) {
    start();
    for (const int frame : {0, 1, 120, 121}) suggest(0, frame, 1, stick(frame % 100 + 1));
    EXPECT_EQ(slots_with(predict(0, -1), 1), "");   // frame 0
    EXPECT_EQ(slots_with(predict(0, 0), 2), "1234567");   // frame 1
    EXPECT_EQ(slots_with(predict(0, 119), 21), "1234567");  // frame 120
    EXPECT_EQ(slots_with(predict(0, 120), 22), "");  // frame 121

    real(0, 500);
    for (const int frame : {500, 501, 620, 621}) suggest(0, frame, 2, stick(frame % 100 + 1));
    EXPECT_EQ(slots_with(predict(0, 499), 1), "");
    EXPECT_EQ(slots_with(predict(0, 500), 2), "1234567");
    EXPECT_EQ(slots_with(predict(0, 619), 21), "1234567");
    EXPECT_EQ(slots_with(predict(0, 620), 22), "");

    // A real input prunes what it has passed.
    real(0, 619);
    EXPECT_EQ(slots_with(predict(0, 500), 2), "");
    EXPECT_EQ(slots_with(predict(0, 619), 21), "1234567");
}

struct CopyCase {
    const char* name;
    Config config;
    bool game;
    std::uint8_t index;
    std::uint32_t copies_only;
    bool copies;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class Copies : public InputSuggestions, public testing::WithParamInterface<CopyCase> {};

TEST_P(Copies, AreGivenWhenSuggestionsMayNotBeUsed) {
    const CopyCase& c = GetParam();
    start(c.config);
    for (std::uint8_t i = 0; i < 2; ++i) suggest(i, 10, 1, stick(10));
    if (!c.game) lib().glsrx_input_suggestions_end_game();
    const auto out = predict(c.index, 9, c.copies_only);
    for (const auto& slot : out) EXPECT_EQ(is_copy(slot), c.copies);
}

INSTANTIATE_TEST_SUITE_P(Cases, Copies,
                         testing::Values(CopyCase{"suggestions_used", Config{.remotes = 2}, true, 1, 0, false},
                                         CopyCase{"copies_only", Config{.remotes = 2}, true, 0, 1, true},
                                         CopyCase{"copies_only_2", Config{.remotes = 2}, true, 0, 2, true},
                                         CopyCase{"copies_only_low_byte_only", Config{.remotes = 2}, true, 0, 0x100, false},
                                         CopyCase{"feature_off", Config{.enabled = 0, .remotes = 2}, true, 0, 0, true},
                                         CopyCase{"no_game", Config{.remotes = 2}, false, 0, 0, true},
                                         CopyCase{"index_out_of_range", Config{.remotes = 2}, true, 2, 0, true}));

TEST_F(InputSuggestions, PredictionsNeedBothPointersAndRoomForSevenSlots) {
    start();
    suggest(0, 10, 1, stick(10));
    std::array<std::uint8_t, 90> out{};
    out.fill(0x5A);
    const PredictionInput given = given_input();
    lib().glsrx_input_suggestions_fill_predictions(0, 9, 0, &given, out.data(), 83);
    lib().glsrx_input_suggestions_fill_predictions(0, 9, 0, nullptr, out.data(), 90);
    lib().glsrx_input_suggestions_fill_predictions(0, 9, 0, &given, nullptr, 90);
    for (const auto b : out) ASSERT_EQ(b, 0x5A);
    lib().glsrx_input_suggestions_fill_predictions(0, 9, 0, &given, out.data(), 90);
    for (std::size_t i = 84; i < 90; ++i) EXPECT_EQ(out[i], 0x5A) << "exactly 84 bytes are written";
    EXPECT_EQ(static_cast<std::int8_t>(out[2]), 10);
}

// ---- scores ----

// Suggestion for `frame` with A pressed, then the real input without it: 600 added (less the decay).
void wrong_button(std::uint8_t index, std::int32_t frame) {
    suggest(index, frame, static_cast<std::uint32_t>(frame), with_buttons(0x01));
    real(index, frame);
}

// A player whose score is 2996 after its first real input at 1 and five wrong buttons at 2 to 6.
void score_2996(std::uint8_t index) {
    real(index, 1);
    for (int f = 2; f <= 6; ++f) wrong_button(index, f);
}

const std::string kIgnoring = "[InputSuggestions] Ignoring P";

TEST_F(InputSuggestions, APlayerWhoseSuggestionsKeepDisagreeingIsIgnoredOnce) {
    start(Config{.enabled = 0});  // scoring goes on with the feature off
    score_2996(0);
    EXPECT_EQ(messages_since(mark_).find(kIgnoring), std::string::npos);
    wrong_button(0, 7);  // 3595
    const auto all = log_records();
    ASSERT_EQ(all.size(), mark_ + 2);  // the start line, then the one error
    EXPECT_EQ(all.back().level, 2);
    EXPECT_NE(all.back().line.find("ERROR[GLISSO_EXT_ONLINE]: message=[InputSuggestions] Ignoring P2's suggestions for "
                                   "the rest of the game from frame 7: they kept disagreeing with their real inputs \n"),
              std::string::npos)
        << all.back().line;

    // Ignored: later suggestions are dropped and no second line comes.
    start(Config{});
    score_2996(0);
    wrong_button(0, 7);
    for (int f = 8; f < 20; ++f) wrong_button(0, f);
    suggest(0, 25, 100, stick(99));
    EXPECT_EQ(slots_with(predict(0, 24), 99), "");
    const std::string all_messages = messages_since(mark_);
    EXPECT_EQ(all_messages.find(kIgnoring, all_messages.find(kIgnoring) + 1),
              all_messages.rfind(kIgnoring));  // two games, one line each
    // Until it is reset.
    lib().glsrx_input_suggestions_reset_remote(0);
    suggest(0, 25, 100, stick(99));
    EXPECT_EQ(slots_with(predict(0, 24), 99), "1234567");
}

struct ScoreCase {
    const char* name;
    int clean_inputs;        // after the score of 2996, each takes one off
    bool duplicate_first;    // a real input for a frame already passed: no decay
    GameInput previous;      // the real input before the probe
    GameInput suggestion;    // for the probe's frame
    GameInput probe;         // the real input
    bool ignored;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class Score : public InputSuggestions, public testing::WithParamInterface<ScoreCase> {};

TEST_P(Score, ReachesTheLimitExactlyAsCounted) {
    const ScoreCase& c = GetParam();
    start(Config{.local_port = 1, .remotes = 3});
    score_2996(2);
    std::int32_t f = 7;
    for (int i = 0; i < c.clean_inputs - 1; ++i) real(2, f++);
    real(2, f++, c.previous);
    if (c.duplicate_first) real(2, f - 1, c.previous);
    suggest(2, f, 1, c.suggestion);
    const std::size_t before = log_records().size();
    real(2, f, c.probe);
    const std::string m = messages_since(before);
    EXPECT_EQ(m.find("[InputSuggestions] Ignoring P4's") != std::string::npos, c.ignored) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Score,
    testing::Values(
        // 2996 - 594 = 2402; the probe takes one off and adds 600: 3001.
        ScoreCase{"wrong_button_to_3001", 594, false, {}, with_buttons(0x02), {}, true},
        ScoreCase{"wrong_button_to_3000", 595, false, {}, with_buttons(0x02), {}, false},
        ScoreCase{"no_decay_for_a_passed_frame", 594, true, {}, with_buttons(0x02), {}, true},
        // A button the real input changed too is not the suggestion's fault.
        ScoreCase{"changed_button_is_not_wrong", 594, false, {}, with_buttons(0x02), with_buttons(0x02), false},
        // Buttons as before but sticks farther off than the previous input: 200. 2996 - 194 = 2802.
        ScoreCase{"stale_suggestion_to_3001", 194, false, stick(0), stick(-50), stick(40), true},
        ScoreCase{"stale_suggestion_to_3000", 195, false, stick(0), stick(-50), stick(40), false},
        ScoreCase{"equally_far_is_no_fault", 194, false, stick(0), stick(80), stick(40), false}));

TEST_F(InputSuggestions, RemotePortsSkipTheLocalPlayer) {
    start(Config{.local_port = 1, .remotes = 3});
    for (std::uint8_t i = 0; i < 3; ++i) {
        score_2996(i);
        wrong_button(i, 7);
    }
    const std::string m = messages_since(mark_);
    EXPECT_NE(m.find("Ignoring P1's"), std::string::npos) << m;
    EXPECT_NE(m.find("Ignoring P3's"), std::string::npos) << m;
    EXPECT_NE(m.find("Ignoring P4's"), std::string::npos) << m;
    EXPECT_EQ(m.find("Ignoring P2's"), std::string::npos) << m;
}

TEST_F(InputSuggestions, NullInputsAndUnknownPlayersChangeNothing) {
    start(Config{.remotes = 1});
    lib().glsrx_input_suggestions_on_remote_suggestion(0, 5, 1, nullptr);
    lib().glsrx_input_suggestions_on_remote_input(0, 5, nullptr);
    suggest(1, 5, 1, stick(50));
    real(1, 5);
    lib().glsrx_input_suggestions_reset_remote(1);
    EXPECT_EQ(slots_with(predict(0, 4), 50), "");
    // Player 0 saw no real input: its window still starts after frame 0.
    suggest(0, 5, 1, stick(50));
    EXPECT_EQ(slots_with(predict(0, 4), 50), "1234567");
}

}  // namespace
}  // namespace fakehost
