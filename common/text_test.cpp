/*
 * Checks the UTF-8 helpers, debug quoting and error text. Random byte strings are sent to Python
 * 3's codec in a child process as hex lines. The lossy form comes back as hex, one line per sample
 * in the same order, and is compared as text. Fixed tables cover the validity edge cases and the
 * escapes of debug_quote. The random test needs /usr/bin/python3.
 */
#include "common/text.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/testing/process.h"

namespace common {
namespace {

// Two lowercase digits per byte, the form of Python's bytes.hex(), so results compare as text; it
// also serves as the failure message, since the bytes may not print.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Python's codec is the oracle: strict decoding for validity, errors="replace" for the lossy form
// (both follow Unicode's maximal-subpart rule).
TEST(Utf8, AgreesWithPythonOnRandomBytes) {
    // Bytes at the edges of the decoder's table: leads with a narrowed second-byte range (E0, ED,
    // F0, F4), leads never valid (C0, C1, F5, FF) and the limits of those narrowed ranges (8F, 90,
    // 9F, A0).
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // A fixed seed, so a failure recurs with the same samples.
    std::mt19937 random(12345);
    std::vector<std::string> samples;
    for (int i = 0; i < 4000; ++i) {
        // Lengths 0 to 9; an empty sample gives an empty hex line, which Python still reads,
        // because [:-1] drops only the piece after the last newline.
        std::string s(random() % 10, '\0');
        for (char& c : s) c = static_cast<char>(interesting[random() % sizeof interesting]);
        samples.push_back(s);
    }
    std::string input;
    for (const auto& s : samples) input += hex(s) + "\n";
    const auto python = testing::run_process({"/usr/bin/python3", "-c", R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    try:
        b.decode("utf-8"); valid = "1"
    except UnicodeDecodeError:
        valid = "0"
    print(valid, b.decode("utf-8", "replace").encode("utf-8").hex())
)"},
                                             input);
    ASSERT_EQ(python.exit_status, 0);
    std::size_t pos = 0;
    for (const auto& s : samples) {
        const std::size_t end = python.out.find('\n', pos);
        // Fewer output lines than samples stops the test instead of reading past the end.
        ASSERT_NE(end, std::string::npos);
        const std::string line = python.out.substr(pos, end - pos);
        pos = end + 1;
        // A line is the flag, a space, then hex; "1 " for an empty sample gives "" here.
        const std::string expected_lossy = line.substr(2);
        EXPECT_EQ(is_valid_utf8(s), line[0] == '1') << hex(s);
        EXPECT_EQ(hex(lossy_utf8(s)), expected_lossy) << hex(s);
    }
}

TEST(Utf8, ValidityTable) {
    const struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xAE", true},  // é 日 🎮
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xC0\xAF", false},                             // overlong '/'
        {"\xE0\x80\xAF", false},                         // overlong
        {"\xED\xA0\x80", false},                         // surrogate U+D800
        {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
        {"\xE6\x97", false},                             // truncated
        {"\x80", false},                                 // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << hex(c.bytes);
}

TEST(DebugQuote, EscapesLikeTheLogLinesShowThem) {
    const struct {
        std::string_view text;
        std::string_view quoted;
    } cases[] = {
        {"", R"("")"},
        {"C:\\Launcher\\practice", R"("C:\\Launcher\\practice")"},
        {"/home/u/practice", R"("/home/u/practice")"},
        {"say \"hi\" it's", R"("say \"hi\" it's")"},
        {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{a0}\u{200b}\u{feff}")"},  // NBSP, ZWSP, BOM
        {"\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9 e\xCC\x81", "\"\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9 e\xCC\x81\""},
        {"a\xFF" "b", R"("a\xFFb")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << hex(c.text);
    EXPECT_EQ(debug_option(std::nullopt), "None");
    EXPECT_EQ(debug_option(std::string("C:\\x")), R"(Some("C:\\x"))");
}

// The expected strings assume Linux errno numbers and the C library's message text.
TEST(OsErrorText, NamesTheMessageAndTheCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::from_errno(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_TRUE(Error::from_errno(ENOENT).is_not_found());
}

}  // namespace
}  // namespace common
