/*
 * Tests the minisign parsers against the key file shipped in the source tree, and against
 * hand-made good and broken key and signature texts.
 */
#include "launcher/src/online/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace launcher::online {
namespace {

TEST(Minisign, ReadsTheShippedPublicKeyFile) {
    std::ifstream in(std::string(GLISSO_SOURCE_DIR) + "/launcher/config/updater_key.pub", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto key = parse_minisign_key_file(text.str());
    ASSERT_TRUE(key) << key.error();
    // The comment line names the key id the way key_id_text writes it.
    EXPECT_NE(text.str().find(key_id_text(key->key_id)), std::string::npos);
}

TEST(Minisign, RefusesMalformedFiles) {
    const std::string key_line = "RWQFNhWtu+vL1p0nMFBc0HBfnvEpfCe92sx23N6liqul+6yLF4s6dfL/";
    // Each text must be refused: the empty one has no lines, and the others fail on the comment
    // line, the Base64 decoding, the decoded length or the algorithm bytes.
    const std::string_view bad_keys[] = {
        "",
        "RWQFNhWtu+vL1p0nMFBc0HBfnvEpfCe92sx23N6liqul+6yLF4s6dfL/\n",        // no comment line
        "untrusted comment: k\nRWQFNhWtu+vL1p0nMFBc0HBfnvEpfCe92sx23N6liqul+6yLF4s6dfL\n",  // cut short
        "untrusted comment: k\nAAAFNhWtu+vL1p0nMFBc0HBfnvEpfCe92sx23N6liqul+6yLF4s6dfL/\n",  // not "Ed"
        "untrusted comment: k\n!!!\n",
    };
    for (auto text : bad_keys) EXPECT_FALSE(parse_minisign_key_file(text)) << text;
    // The same key with CRLF endings is accepted, because lines_of strips the carriage returns.
    EXPECT_TRUE(parse_minisign_key_file("untrusted comment: k\r\n" + key_line + "\r\n"));

    // Written by minisign 0.11 (prehashed form).
    const std::string sig_line =
        "RUQGQFJW9PHuVXg4w7AzoJyt5hMlaxYIVuGb28jKfhRpmPu1aWWq4IS8m5Nvzs0DRoxEMw9uP7pdowDPKnp9RT0mgIvM9fCDzQA=";
    const std::string global = "ubdmvqHEr/yTwzlm0gWXxuVH4KgdSTW01lNUYG5s9PXsgHDgifCb8KbYRqT3KkLMKmG9uJDUQ5cOrOEU5W4eBQ==";
    // A well-formed four-line file; the broken variants below reuse these lines and drop or damage
    // one part each.
    auto good = parse_minisign_signature("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n");
    ASSERT_TRUE(good) << good.error();
    // Prehashed means the decoded second algorithm byte was 'D'. The trusted comment keeps only
    // the text after its prefix.
    EXPECT_TRUE(good->prehashed);
    EXPECT_EQ(good->trusted_comment, "t");
    const std::string bad_sigs[] = {
        "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n",                 // no global signature
        "untrusted comment: s\n" + sig_line + "\ncomment: t\n" + global + "\n",         // not a trusted comment
        "untrusted comment: s\nRUQF\ntrusted comment: t\n" + global + "\n",             // cut short
        "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\nLz6n\n",           // global cut short
        "untrusted comment: s\nRXQ" + sig_line.substr(3) + "\ntrusted comment: t\n" + global + "\n",  // algorithm
    };
    for (const auto& text : bad_sigs) EXPECT_FALSE(parse_minisign_signature(text)) << text;
}

}  // namespace
}  // namespace launcher::online
