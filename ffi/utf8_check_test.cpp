// The UTF-8 check of incoming texts: where it stops and how long the bad sequence is.

#include "ffi/utf8_check.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "ffi/bridge.h"

namespace ffi {
namespace {

// Each case pairs the bytes with the expected debug text, or nothing when they are valid. The
// table covers faults at end of input as well as bad bytes, and each narrowed first-continuation
// range.
TEST(Utf8Check, FindsTheFirstFaultAndItsLength) {
    struct Case {
        std::string bytes;
        std::optional<std::string> debug;  // nothing: valid
    };
    for (const Case& c : {
             Case{"", std::nullopt},
             Case{"plain ascii", std::nullopt},
             Case{"é ü 日本 😀", std::nullopt},
             Case{"\xff", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
             Case{"ab\x80", "Utf8Error { valid_up_to: 2, error_len: Some(1) }"},
             Case{"ok\xe2\x82", "Utf8Error { valid_up_to: 2, error_len: None }"},
             Case{"ok\xe2\x82x", "Utf8Error { valid_up_to: 2, error_len: Some(2) }"},
             Case{"\xc0\xae", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},      // overlong
             Case{"\xe0\x80\x80", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // overlong
             Case{"\xed\xa0\x80", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // surrogate
             Case{"\xf4\x90\x80\x80", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // above U+10FFFF
             Case{"\xf0\x9f\x98", "Utf8Error { valid_up_to: 0, error_len: None }"},
             Case{"\xf0\x9f\x98x", "Utf8Error { valid_up_to: 0, error_len: Some(3) }"},
             Case{"\xf5", "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
             Case{"日\xe6\x9c", "Utf8Error { valid_up_to: 3, error_len: None }"},
         }) {
        const auto error = check_utf8(c.bytes);
        EXPECT_EQ(error.has_value(), c.debug.has_value()) << common::debug_quote(c.bytes);
        // The text is compared only when both sides report a fault, because a mismatch in presence
        // has already failed on the line above.
        if (error && c.debug) {
            EXPECT_EQ(debug_string(*error), *c.debug);
        }
        // Every case is also run through common::is_valid_utf8, so the two checks must agree.
        EXPECT_EQ(!error, common::is_valid_utf8(c.bytes)) << "agrees with the shared check";
    }
}

// text_out returns a copy that free_text_out must release once. Releasing null is accepted, and an
// empty text still gives a non-null empty copy.
TEST(TextsOut, CopyAndReleaseExactlyOnce) {
    char* text = text_out("connect#123");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "connect#123");
    free_text_out(text);  // the sanitizers see a wrong size or a second release
    free_text_out(nullptr);
    char* empty = text_out("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free_text_out(empty);
    // A text with an embedded NUL byte gives null instead of a copy.
    EXPECT_EQ(text_out(std::string("a\0b", 3)), nullptr);
}

}  // namespace
}  // namespace ffi
