// The disc-image check on synthetic images in real files; expected digests come from sha1sum.

#include "launcher/src/disc/iso_check.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "common/testing/process.h"
#include "launcher/src/commands/command_test_support.h"

namespace launcher {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Runs a program; fails the test when it does not exit 0.
std::string run(const std::vector<std::string>& argv) {
    // EXPECT rather than ASSERT, so a failing program is reported but its output is still returned
    // and the test goes on.
    const auto result = common::testing::run_process(argv);
    EXPECT_EQ(result.exit_status, 0) << argv[0];
    return result.out;
}

// sha1sum prints the lower-case hex digest, then the file name. The first 40 characters are
// therefore the digest alone, in the same form as the table rows.
std::string sha1sum(const std::filesystem::path& path) { return run({"/usr/bin/sha1sum", path.string()}).substr(0, 40); }

// 8 header bytes (game code, region, maker, disc, revision) followed by `body`.
std::string image(std::string_view code_and_region, unsigned char revision, std::string_view body = "") {
    // The header is built as the 4-character code and region, the maker "01", a zero disc byte and
    // the revision byte. For example, image("GALE", 2) is G A L E 0 1 \0 \x02, exactly 8 bytes,
    // followed by the body.
    std::string bytes(code_and_region);
    bytes += "01";
    // push_back is used here because appending a literal that contains a NUL with += would stop at
    // the NUL.
    bytes.push_back('\0');
    // The revision is a raw byte. The expectations below show that the label appends it in decimal
    // after "1.0", so 12 gives "1.012" and 255 gives "1.0255".
    bytes.push_back(static_cast<char>(revision));
    return bytes + std::string(body);
}

// Bytes read by this process so far (read(2) and friends), from /proc/self/io.
long long bytes_read_so_far() {
    // rchar counts the bytes that read-like calls returned to this process, whether or not the
    // disk was touched. This is why holes in sparse files still count.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    // Each line is "key: value", so the key keeps its colon. The function returns -1 when the file
    // cannot be read or has no rchar line.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    // The bytes vary with position, so a hash that skipped or reordered a piece would change. For
    // example, i = 1 gives 7919 >> 3 = 989, which the char cast keeps as 989 − 3·256 = 221.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919u) >> 3);
    return body;
}

// Each test gets a fresh scratch directory, so file names may repeat across tests.
class IsoCheckFiles : public ::testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(IsoCheckFiles, HeaderRulesAndDigestTable) {
    // With the 8-byte header the file holds 3·1048576 + 12353 bytes. It takes four reads of
    // ISO_READ_PIECE, and the last read is partial.
    const std::string good = image("GALE", 2, body_of(3 * ISO_READ_PIECE + 12345));  // spans several pieces
    // hack and other share good's header and differ only in body. hack's digest has a row in the
    // table; other's does not.
    const std::string hack = image("GALE", 2, "a modified game");
    const std::string other = image("GALE", 2, "nobody knows this one");
    write_file(dir / "good.iso", good);
    write_file(dir / "hack.iso", hack);
    // The digests come from an outside tool, so the check's own hashing is compared against an
    // independent one.
    const std::string good_sha = sha1sum(dir / "good.iso");
    const std::string hack_sha = sha1sum(dir / "hack.iso");
    // The upper-case copy goes into the first row to show that the comparison ignores ASCII case.
    std::string upper = good_sha;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // Rows are searched in order and compared ignoring case: the upper-case first row wins.
    const KnownIso table[] = {
        {upper, IsoValidity::Valid, "Test 1.02"},
        {good_sha, IsoValidity::Invalid, "shadowed row"},
        {hack_sha, IsoValidity::Invalid, "Test hack"},
    };

    struct Case {
        std::string name;
        std::string bytes;
        IsoCheck expected;
    };
    // The expected IsoCheck leaves read_error at its default. This makes short and empty files
    // notMelee with no read error. The literal "GALE01\0" ends at its embedded NUL, so short.iso
    // holds 6 bytes. "lower.iso" shows that the game code is compared with case. "rev255" has no
    // extension at all. "image.gcz.iso" shows that only the last extension counts.
    const Case cases[] = {
        {"good.iso", good, {IsoValidity::Valid, "Test 1.02"}},
        {"good.gcm", good, {IsoValidity::Valid, "Test 1.02"}},
        {"good.gcz", good, {IsoValidity::Valid, "Test 1.02"}},
        {"good.CISO", good, {IsoValidity::Valid, "Test 1.02"}},
        {"hack.iso", hack, {IsoValidity::Invalid, "Test hack"}},
        {"other.iso", other, {IsoValidity::Unknown, std::nullopt}},
        // Compressed names skip the header: their digest alone decides.
        {"image.GCZ", "not a GameCube header at all", {IsoValidity::Unknown, std::nullopt}},
        {"image.gcz", "", {IsoValidity::Unknown, std::nullopt}},
        {"short.iso", "GALE01\0", {IsoValidity::NotMelee, std::nullopt}},
        {"empty.iso", "", {IsoValidity::NotMelee, std::nullopt}},
        {"gbl.iso", image("GBLE", 2, "x"), {IsoValidity::NotMelee, std::nullopt}},
        {"lower.iso", image("galE", 2), {IsoValidity::NotMelee, std::nullopt}},
        {"rev0.iso", image("GALE", 0), {IsoValidity::Invalid, "NTSC-U 1.00"}},
        {"rev1.iso", image("GALP", 1), {IsoValidity::Invalid, "PAL 1.01"}},
        {"ntscj.iso", image("GALJ", 0), {IsoValidity::Invalid, "NTSC-J 1.00"}},
        {"korea.iso", image("GALK", 5), {IsoValidity::Invalid, "Melee 1.05"}},
        {"rev12.iso", image("GALE", 12), {IsoValidity::Invalid, "NTSC-U 1.012"}},
        {"rev255", image("GALE", 255), {IsoValidity::Invalid, "NTSC-U 1.0255"}},
        {".gcz", image("GALE", 0), {IsoValidity::Invalid, "NTSC-U 1.00"}},  // a leading dot is no extension
        {"image.gcz.iso", image("GALE", 1), {IsoValidity::Invalid, "NTSC-U 1.01"}},
    };
    // Each case rewrites its file before the check. good.iso and hack.iso get back the same bytes
    // they were hashed from.
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        const auto result = check_iso_file(dir / c.name, table);
        // ASSERT stops the loop before *result is read from a failed check, and it prints the OS
        // text.
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        // The defaulted operator== compares all three members, so a stray read_error also fails.
        EXPECT_EQ(*result, c.expected) << c.name;
    }
}

// ordered_json keeps insertion order, so "validity" comes before "name". A missing name is dumped
// as null, and there is no "readError" key when none was set.
TEST_F(IsoCheckFiles, AnswerJsonKeepsKeyOrder) {
    EXPECT_EQ(iso_check_json({IsoValidity::Valid, "NTSC-U 1.02"}).dump(), R"({"validity":"valid","name":"NTSC-U 1.02"})");
    EXPECT_EQ(iso_check_json({IsoValidity::NotMelee, std::nullopt}).dump(), R"({"validity":"notMelee","name":null})");
    EXPECT_EQ(iso_check_json({IsoValidity::Invalid, "PAL"}).dump(), R"({"validity":"invalid","name":"PAL"})");
    EXPECT_EQ(iso_check_json({IsoValidity::Unknown, std::nullopt}).dump(), R"({"validity":"unknown","name":null})");
}

// Failures read as the system's error text followed by "(os error N)", with errno as N.
TEST_F(IsoCheckFiles, AnythingButARegularFileFailsWithTheOsText) {
    // The directory and the FIFO are named .iso to show that the extension does not spare them the
    // regular-file test.
    std::filesystem::create_directories(dir / "folder.iso");
    ASSERT_EQ(::mkfifo((dir / "pipe.iso").c_str(), 0600), 0);
    // A directory gives EISDIR. A FIFO and a character device both give EINVAL, so the check
    // refuses them before any read. The missing-folder .gcz case shows that compressed names are
    // examined on disk too.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir / "missing.iso", "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {dir / "folder.iso", "Is a directory (os error 21)"},
        {dir / "pipe.iso", "Invalid argument (os error 22)"},  // no writer: must not wait for one
        {"/dev/zero", "Invalid argument (os error 22)"},       // endless: must not be hashed
        {dir / "missing" / "x.gcz", "No such file or directory (os error 2)"},
    };
    for (const auto& [path, text] : cases) {
        const auto result = check_iso_file(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().text(), text) << path;
    }
}

// Root reads any file, so the check runs in a child that has given up root for an unprivileged
// user; the failure's text comes back through a pipe.
TEST_F(IsoCheckFiles, UnreadableFileFailsWithTheOsText) {
    // perms::none removes read access for everyone, including the owner.
    write_file(dir / "locked.iso", image("GALE", 2));
    std::filesystem::permissions(dir / "locked.iso", std::filesystem::perms::none);
    // The unprivileged user must be able to reach the file, not to read it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    // When there is no "nobody" entry, ids 65534 are used.
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    int text_pipe[2];
    // O_CLOEXEC keeps the pipe's ends out of any program that the check might start.
    ASSERT_EQ(::pipe2(text_pipe, O_CLOEXEC), 0);
    // The child ends only through _exit, so the test framework's exit handlers and buffers are not
    // run twice.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order is needed: supplementary groups and the gid must be dropped while still root,
        // because after setuid they could no longer change. A child that is not root skips the
        // drop, because it could not read the file anyway. Exit code 2 marks a failed drop.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
        const auto result = check_iso_file(dir / "locked.iso");
        const std::string text = result ? std::string("no failure") : result.error().text();
        // A partial write counts as not sent and gives exit code 3.
        const bool sent = ::write(text_pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(text_pipe[1]);
    // The parent has closed its write end, so read returns 0 once the child exits. Without that
    // close the loop would wait forever.
    std::string text;
    char buffer[256];
    // The loop reads until end of file, retries when interrupted and stops on any other error.
    for (ssize_t n; (n = ::read(text_pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(text_pipe[0]);
    int status = 0;
    // The child is reaped, retrying if interrupted, so status holds its real exit.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit 0 means the child both dropped root (or never had it) and sent its whole text.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop root or send its text";
    EXPECT_EQ(text, "Permission denied (os error 13)");
}

TEST_F(IsoCheckFiles, FullSizeSparseImageIsHashedWhole) {
    const auto path = dir / "full.iso";
    write_file(path, image("GALE", 2));
    // truncate extends the file with a hole that reads as zeros. It costs no disk space, but the
    // check must still hash every byte.
    run({"/usr/bin/truncate", "-s", "1459978240", path.string()});
    const std::string digest = sha1sum(path);
    // The only row is the digest of the whole file. A hash of just the written 8 bytes would miss
    // it.
    const KnownIso table[] = {{digest, IsoValidity::Valid, "NTSC-U 1.02"}};
    const auto result = check_iso_file(path, table);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (IsoCheck{IsoValidity::Valid, "NTSC-U 1.02"}));
}

TEST_F(IsoCheckFiles, WrongRevisionIsJudgedFromTheHeaderAlone) {
    const auto path = dir / "big.iso";
    write_file(path, image("GALE", 0));
    // The 2 GiB sparse tail would cost many reads if the file were hashed.
    run({"/usr/bin/truncate", "-s", "2G", path.string()});
    const long long before = bytes_read_so_far();
    const auto result = check_iso_file(path);
    // The difference also includes the second read of /proc/self/io itself, which the 64 KiB
    // margin covers along with the header read.
    const long long read = bytes_read_so_far() - before;
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (IsoCheck{IsoValidity::Invalid, "NTSC-U 1.00"}));
    EXPECT_LT(read, 64 * 1024) << "bytes read from a 2 GiB image";
}

// The demo's stand-in image (written by the build for the README's run command) must get a
// newcomer without the game through setup: a Melee header, a digest in no row, so "Use it anyway".
TEST(DemoDisc, PassesTheHeaderCheckAndIsUnknown) {
    // GLISSO_BINARY_DIR is defined by the build. The image must already have been produced by it.
    const auto path = std::filesystem::path(GLISSO_BINARY_DIR) / "launcher" / "demo" / "stand-in-disc.iso";
    // ASSERT stops a missing build output here and shows its path, instead of an OS error from the
    // check.
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    const auto result = check_iso_file(path);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (IsoCheck{IsoValidity::Unknown, std::nullopt}));
}

// This pins the shipped table's shape: 40 lower-case hex digits per row, only the Valid or Invalid
// verdicts, 21 distinct digests, and 10 of them valid. Spot checks on rows 0, 12 and 20 catch
// reordering.
TEST(KnownIsos, ProductionTableHasTwentyOneDistinctDigests) {
    ASSERT_EQ(KNOWN_ISOS.size(), 21u);
    std::set<std::string_view> digests;
    int valid = 0;
    for (const KnownIso& row : KNOWN_ISOS) {
        EXPECT_EQ(row.sha1.size(), 40u) << row.label;
        EXPECT_TRUE(std::ranges::all_of(row.sha1, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            << row.label;
        EXPECT_TRUE(row.validity == IsoValidity::Valid || row.validity == IsoValidity::Invalid);
        valid += row.validity == IsoValidity::Valid;
        digests.insert(row.sha1);
    }
    EXPECT_EQ(digests.size(), 21u);
    EXPECT_EQ(valid, 10);
    EXPECT_EQ(KNOWN_ISOS[0].label, "NTSC-U 1.02");
    EXPECT_EQ(KNOWN_ISOS[12].sha1, "49fd53b0a5eb0da9215846cd653ccc4c3548ec69");
    EXPECT_EQ(KNOWN_ISOS[12].label, "20XX 4.07++ UCF");
    EXPECT_EQ(KNOWN_ISOS[20].label, "Taikenban (demo)");
}

}  // namespace
}  // namespace launcher
