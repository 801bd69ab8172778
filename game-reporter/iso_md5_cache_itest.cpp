// The `iso-cache` file: written and read back by the real `gzip`, the record forms it accepts, the
// files it refuses without harm, and two devices storing at once.

#include "game-reporter/iso_md5_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game-reporter/iso_md5_test_support.h"

namespace game_reporter::iso_md5_cache {
namespace {

using namespace game_reporter::test;

// Two different 32-digit lower-hex digests, so tests can tell a replaced entry from a kept one.
const std::string kDigestA = "0123456789abcdef0123456789abcdef";
const std::string kDigestB = "fedcba9876543210fedcba9876543210";

// Each test gets a fresh temporary folder holding a 100-byte image with its mtime fixed at
// 1600000000 seconds, so stored entries have a known time and size.
class IsoCacheFile : public ::testing::Test {
protected:
    IsoCacheFile() {
        write_random_file(image_, 100, 1);
        set_mtime(image_, 1600000000);
    }
    std::filesystem::path path(const std::string& name) const { return std::filesystem::path(dir_.path()) / name; }

    fakehost::TempDir dir_;
    // Members are initialized in declaration order, so dir_ exists before path() builds these two.
    std::filesystem::path cache_ = path("iso-cache");
    std::filesystem::path image_ = path("image.iso");
};

// Checks the exact compact JSON text, and checks that the compressed body equals a raw deflate at
// level 6. The -15 in Python asks for raw deflate with no wrapper.
TEST_F(IsoCacheFile, StoreWritesCompactJsonAtGzipLevelSix) {
    store(cache_, image_.string(), kDigestA);
    const std::string json = R"({"entries":{")" + image_.string() + R"(":{"mtime_secs":1600000000,"size":100,"hash":")" + kDigestA + R"("}}})";
    EXPECT_EQ(gunzip_file(cache_), json);
    // Level 6 of zlib: the deflate body after the 10-byte header equals Python's zlib at level 6.
    const auto bytes = common::testing::read_file_text(cache_);
    const auto reference = fakehost::run_program(
        {fakehost::kPython, "-c",
         "import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, -15); "
         "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())"},
        json);
    ASSERT_EQ(reference.exit_code, 0) << reference.stderr_text;
    ASSERT_GT(bytes.size(), 18U);
    // A gzip file is a 10-byte header, the deflate body and an 8-byte trailer holding the CRC-32
    // and length, so substr(10, size - 18) isolates the body.
    EXPECT_EQ(bytes.substr(10, bytes.size() - 18), reference.stdout_text);
    // No iso-cache.tmp sibling may be left behind after a successful store.
    EXPECT_FALSE(std::filesystem::exists(path("iso-cache.tmp")));
}

// One document mixes an object record with reordered and unknown keys, the extreme i64 and u64
// values, an array record, and a hash that is not 32 digits, and load accepts all of them. The
// second write uses the one-element array form of the whole document.
TEST_F(IsoCacheFile, ReadsObjectAndArrayFormsWrittenByGzip) {
    write_gzip_file(cache_, R"({"note":[1,{"x":null}],"entries":{)"
                            R"("/a.iso":{"hash":")" + kDigestA + R"(","size":18446744073709551615,"mtime_secs":-9223372036854775808,"extra":{"k":[]}},)"
                            R"("/b.iso":[-1,0,")" + kDigestB + R"("],)"
                            R"("/c.iso":[5,7,"short"]}})");
    const auto cache = load(cache_);
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->entries.size(), 3U);
    EXPECT_EQ(cache->entries.at("/a.iso").mtime_secs, INT64_MIN);
    EXPECT_EQ(cache->entries.at("/a.iso").size, UINT64_MAX);
    EXPECT_EQ(cache->entries.at("/a.iso").hash, kDigestA);
    EXPECT_EQ(cache->entries.at("/b.iso").mtime_secs, -1);
    EXPECT_EQ(cache->entries.at("/b.iso").hash, kDigestB);
    EXPECT_EQ(cache->entries.at("/c.iso").hash, "short");

    write_gzip_file(cache_, R"([{"/d.iso":{"mtime_secs":1,"size":2,"hash":"h"}}])");
    const auto array_form = load(cache_);
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->entries.at("/d.iso").size, 2U);
}

// Each bad file must load as nothing and miss on lookup, and then a store must overwrite it with
// exactly one fresh entry.
TEST_F(IsoCacheFile, UnreadableCachesAreEmptyAndTheNextStoreReplacesThem) {
    const std::string entry = R"({"mtime_secs":1600000000,"size":100,"hash":")" + kDigestB + R"("})";
    const std::string good = R"({"entries":{")" + image_.string() + R"(":)" + entry + "}}";
    struct Case {
        std::string name;
        std::string json;  // gzip'ed by the tool unless `raw` is set
        bool raw = false;
    };
    const Case cases[] = {
        {"plain JSON", good, true},
        {"zlib, not gzip", "", true},
        {"cut short", "", true},
        {"bytes after the stream", "", true},
        {"not JSON", "{entries"},
        {"two values", good + " {}"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"repeated key in an entry", R"({"entries":{"/x":{"mtime_secs":1,"size":2,"size":2,"hash":"h"}}})"},
        {"repeated path", R"({"entries":{"/x":[1,2,"h"],"/x":[1,2,"h"]}})"},
        {"repeated entries", R"({"entries":{},"entries":{}})"},
        {"missing hash", R"({"entries":{"/x":{"mtime_secs":1,"size":2}}})"},
        {"missing entries", R"({"other":{}})"},
        {"negative size", R"({"entries":{"/x":[1,-2,"h"]}})"},
        {"time beyond i64", R"({"entries":{"/x":[9223372036854775808,2,"h"]}})"},
        {"fractional size", R"({"entries":{"/x":{"mtime_secs":1,"size":2.5,"hash":"h"}}})"},
        {"hash not a string", R"({"entries":{"/x":[1,2,3]}})"},
        {"entry array too long", R"({"entries":{"/x":[1,2,"h",4]}})"},
        {"entry array too short", R"({"entries":{"/x":[1,2]}})"},
        {"entries an array", R"({"entries":[]})"},
        {"document a string", R"("entries")"},
        {"document array of two", R"([{},{}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These three cases build their bytes here instead of gzipping c.json.
        if (c.name == "zlib, not gzip") {
            const auto z = fakehost::run_program({fakehost::kPython, "-c",
                                                  "import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 6))"},
                                                 good);
            common::testing::write_file_text(cache_, z.stdout_text);
        } else if (c.name == "cut short" || c.name == "bytes after the stream") {
            write_gzip_file(cache_, good);
            const std::string bytes = common::testing::read_file_text(cache_);
            // Dropping the last 5 bytes cuts into the 8-byte trailer, so inflate never reaches the
            // stream end. Appending junk leaves input after the end.
            common::testing::write_file_text(cache_, c.name == "cut short" ? bytes.substr(0, bytes.size() - 5) : bytes + "junk");
        } else if (c.raw) {
            common::testing::write_file_text(cache_, c.json);
        } else {
            write_gzip_file(cache_, c.json);
        }
        EXPECT_FALSE(load(cache_));
        EXPECT_FALSE(lookup(cache_, image_.string()));
        store(cache_, image_.string(), kDigestA);
        EXPECT_EQ(gunzip_file(cache_),
                  R"({"entries":{")" + image_.string() + R"(":{"mtime_secs":1600000000,"size":100,"hash":")" + kDigestA + R"("}}})");
        // Removed so that the next case starts with no file.
        std::filesystem::remove(cache_);
    }
}

TEST_F(IsoCacheFile, AnInflatedSizeBeyondTheLimitIsRefused) {
    // 17 MiB of blanks inside valid JSON: a few KiB of gzip.
    write_gzip_file(cache_, R"({"entries":{}})" + std::string(std::size_t{17} << 20, ' '));
    EXPECT_LT(std::filesystem::file_size(cache_), 100000U);
    EXPECT_FALSE(load(cache_));
    // decode is called directly to see which check refused the file.
    const auto refused = decode(common::testing::read_file_text(cache_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the cache inflates beyond its size limit") << "stopped while inflating, not after";
    // The limit lies between this 1 MiB document, which loads, and the 17 MiB one above, which
    // does not.
    write_gzip_file(cache_, R"({"entries":{}})" + std::string(std::size_t{1} << 20, ' '));
    EXPECT_TRUE(load(cache_));
}

// Only the path text, the whole-second time and the size matter. Nanoseconds are ignored, a
// one-second change or one more byte is a miss, and a deleted image both misses and blocks a
// store.
TEST_F(IsoCacheFile, LookupNeedsTheSameTimeAndSize) {
    store(cache_, image_.string(), kDigestA);
    EXPECT_EQ(lookup(cache_, image_.string()), kDigestA);
    EXPECT_FALSE(lookup(cache_, path("other.iso").string()));
    EXPECT_FALSE(lookup(cache_, "./" + image_.string())) << "the path text is the key, not the file";
    set_mtime(image_, 1600000000, 999999999);
    EXPECT_EQ(lookup(cache_, image_.string()), kDigestA) << "whole seconds";
    set_mtime(image_, 1600000001);
    EXPECT_FALSE(lookup(cache_, image_.string()));
    set_mtime(image_, 1600000000);
    // Rewriting the image changes its mtime, so the time is set back to test the size change
    // alone.
    write_random_file(image_, 101, 1);
    set_mtime(image_, 1600000000);
    EXPECT_FALSE(lookup(cache_, image_.string()));
    std::filesystem::remove(image_);
    EXPECT_FALSE(lookup(cache_, image_.string()));
    store(cache_, image_.string(), kDigestB);  // no image: nothing recorded
    // The earlier digest is still there, which shows that the store without an image left the file
    // alone.
    EXPECT_EQ(load(cache_)->entries.at(image_.string()).hash, kDigestA);
}

TEST_F(IsoCacheFile, TimesBefore1970CountWholeSecondsTowardIt) {
    struct Case {
        std::int64_t seconds;
        long nanoseconds;
        std::int64_t mtime_secs;
    };
    // Each case is seconds, nanoseconds and the expected value. For example, -1 s plus 1 ns is
    // -0.999999999 s, which moves toward 1970 to 0.
    for (const Case& c : {Case{-2, 500000000, -1}, Case{-2, 0, -2}, Case{-1, 1, 0}, Case{0, 999999999, 0}, Case{7, 5, 7}}) {
        set_mtime(image_, c.seconds, c.nanoseconds);
        const auto meta = image_metadata(image_);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->mtime_secs, c.mtime_secs) << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

TEST_F(IsoCacheFile, StoreKeepsOtherEntriesAndReplacesItsOwn) {
    // The other entry uses the array form with a negative time; after the store it must survive
    // with the same values.
    write_gzip_file(cache_, R"({"entries":{"/elsewhere.iso":[-5,1,"kept"],")" + image_.string() + R"(":[1,1,"old"]}})");
    store(cache_, image_.string(), kDigestA);
    const auto cache = load(cache_);
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->entries.size(), 2U);
    EXPECT_EQ(cache->entries.at("/elsewhere.iso").hash, "kept");
    EXPECT_EQ(cache->entries.at("/elsewhere.iso").mtime_secs, -5);
    EXPECT_EQ(cache->entries.at(image_.string()).hash, kDigestA);
    EXPECT_EQ(cache->entries.at(image_.string()).mtime_secs, 1600000000);
}

TEST_F(IsoCacheFile, AFailedWriteCostsAWarning) {
    // A regular file where the folder should be makes the write fail.
    common::testing::write_file_text(path("not-a-folder"), "x");
    LogWatch log;
    store(path("not-a-folder") / "iso-cache", image_.string(), kDigestA);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("WARN[GLISSO_EXT_ONLINE]: message=Failed to write ISO MD5 cache error=\"")) << lines[0];
}

TEST_F(IsoCacheFile, AFifoInPlaceOfTheCacheIsNotWaitedOn) {
    // A FIFO with no writer would block an ordinary read.
    ASSERT_EQ(::mkfifo(cache_.c_str(), 0600), 0);
    EXPECT_FALSE(load(cache_));
    store(cache_, image_.string(), kDigestA);  // replaces the FIFO with a file
    EXPECT_EQ(lookup(cache_, image_.string()), kDigestA);
}

// Devices of one process storing different images at the same time: every entry survives, and a
// reader meanwhile always finds a whole cache.
TEST_F(IsoCacheFile, DevicesStoringAtOnceLoseNoEntry) {
    constexpr int kDevices = 8;
    std::vector<std::filesystem::path> images;
    for (int i = 0; i < kDevices; ++i) {
        images.push_back(path("image-" + std::to_string(i) + ".iso"));
        // Image i has i bytes, so the sizes differ and the first image is empty.
        write_random_file(images.back(), static_cast<std::uint64_t>(i), 0);
    }
    store(cache_, image_.string(), kDigestA);
    // go releases all device threads together so their stores overlap, and done stops the reader.
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> broken{0};
    // The reader takes no lock, so any failed load here would mean it saw a partly written file.
    std::thread reader([&] {
        while (!done)
            if (!load(cache_)) ++broken;
    });
    std::vector<std::thread> devices;
    for (int i = 0; i < kDevices; ++i)
        devices.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < 5; ++round) store(cache_, images[static_cast<std::size_t>(i)].string(), kDigestB);
        });
    go = true;
    for (auto& d : devices) d.join();
    done = true;
    reader.join();
    EXPECT_EQ(broken, 0);
    const auto cache = load(cache_);
    ASSERT_TRUE(cache);
    // The kDevices images plus the image_ entry stored before the threads started.
    EXPECT_EQ(cache->entries.size(), static_cast<std::size_t>(kDevices + 1));
    for (const auto& image : images) EXPECT_EQ(cache->entries.count(image.string()), 1U) << image;
}

}  // namespace
}  // namespace game_reporter::iso_md5_cache
