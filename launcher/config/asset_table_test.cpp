// The asset table: lookup and fallback as the shell serves it, the stored streams, the policy's
// script hashes, and the packer's reading of HTML documents.

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/shell/read_file.h"

#include "launcher/config/asset_table.h"
#include "launcher/config/packer/asset_pack.h"

namespace launcher {
namespace {

using testing_shell::read_file;

// Runs a shell command, collects all of its standard output, and expects exit status 0.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// A table packed in the test from files given as text.
class FixtureTable {
public:
    // Compresses each file with the packer's brotli_compress. The fixture keeps owning copies of
    // paths, streams, hashes and documents, because EmbeddedAssets holds only views and spans into
    // them.
    explicit FixtureTable(std::vector<std::pair<std::string, std::string>> files, std::vector<std::string> hashes,
                          std::vector<std::pair<std::string, std::vector<std::string>>> documents) {
        for (auto& [path, bytes] : files) {
            paths_.push_back(path);
            const auto stream = assets::brotli_compress(bytes);
            streams_.emplace_back(stream.begin(), stream.end());
        }
        // Views are taken only after each owning vector has stopped growing. Reallocating a vector
        // of short strings moves their characters, which would leave earlier views pointing at
        // freed memory.
        for (std::size_t i = 0; i < paths_.size(); ++i) packed_.push_back({paths_[i], streams_[i]});
        hashes_ = std::move(hashes);
        for (const auto& h : hashes_) hash_views_.push_back(h);
        documents_ = std::move(documents);
        for (auto& [path, list] : documents_) {
            document_views_.emplace_back(list.begin(), list.end());
        }
        for (std::size_t i = 0; i < documents_.size(); ++i)
            packed_documents_.push_back({documents_[i].first, document_views_[i]});
        // data_ points into this object's own members, so the fixture must stay alive and in place
        // while any table built from it is in use.
        data_ = {packed_, hash_views_, packed_documents_, "fixture"};
    }
    [[nodiscard]] const EmbeddedAssets& data() const { return data_; }

private:
    std::vector<std::string> paths_;
    std::vector<std::vector<unsigned char>> streams_;
    std::vector<PackedAsset> packed_;
    std::vector<std::string> hashes_;
    std::vector<std::string_view> hash_views_;
    std::vector<std::pair<std::string, std::vector<std::string>>> documents_;
    std::vector<std::vector<std::string_view>> document_views_;
    std::vector<PackedDocument> packed_documents_;
    EmbeddedAssets data_;
};

TEST(AssetTable, LookupAndFallback) {
    std::string noise(5000, '\0');
    std::mt19937 random(7);
    // The seed 7 makes the noise repeatable. Random bytes give brotli nothing to shrink, so this
    // entry's stored stream is longer than its content.
    for (auto& c : noise) c = static_cast<char>(random());  // compresses to more than its size
    FixtureTable fixture({{"/index.html", "<!doctype html>page"},
                          {"/about.html", "about"},
                          {"/docs/index.html", "docs"},
                          {"/assets/index-AbCd1234.js", "console.log(1)"},
                          {"/style.css", "body{}"},
                          {"/rank-badges/gold.png", noise}},
                         {"'sha256-global'"}, {{"/index.html", {"'sha256-own'"}}});
    AssetTable table(fixture.data());
    const std::string policy = "default-src 'self'";
    struct Case {
        std::string request, entry, type;
    };
    // The expected mapping: the root and the empty request give the index document, and a path
    // without an extension gets ".html". A folder, with or without a trailing slash, gets its
    // index.html, and query and fragment are ignored. Any path that matches no entry exactly,
    // including one that differs only in case, falls back to "/index.html".
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/index", "/index.html", "text/html; charset=utf-8"},
        {"/about", "/about.html", "text/html; charset=utf-8"},
        {"/about/", "/about.html", "text/html; charset=utf-8"},
        {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
        {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
        {"/style.css?v=2#top", "/style.css", "text/css; charset=utf-8"},
        {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js", "text/javascript; charset=utf-8"},
        {"/ASSETS/index-AbCd1234.js", "/index.html", "text/html; charset=utf-8"},
        {"/no/such/folder/file.js", "/index.html", "text/html; charset=utf-8"},
        {"/rank-badges/wood.png", "/index.html", "text/html; charset=utf-8"},
        {"/rank-badges/gold.png", "/rank-badges/gold.png", "image/png"},
    };
    for (const auto& c : cases) {
        auto response = shell::serve_asset(table, policy, c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->path, c.entry) << c.request;
        EXPECT_EQ(response->content_type, c.type) << c.request;
        EXPECT_EQ(response->body, table.get(c.entry)) << c.request;
        // Only HTML responses carry a policy: the configured one plus script-src with 'self' and
        // the global hash. "/index.html" alone also gets its own hash, and other content types
        // carry no policy.
        if (c.entry.ends_with(".html")) {
            const auto expected = c.entry == "/index.html"
                                      ? "default-src 'self'; script-src 'self' 'sha256-global' 'sha256-own'"
                                      : "default-src 'self'; script-src 'self' 'sha256-global'";
            EXPECT_EQ(response->content_security_policy, expected) << c.request;
        } else {
            EXPECT_FALSE(response->content_security_policy) << c.request;
        }
    }
    EXPECT_EQ(table.get("/rank-badges/gold.png"), noise);
    // The noise file is the last one given to the fixture, so it is the table's last entry.
    EXPECT_GT(table.entries().back().stream.size(), noise.size());
    // get itself does no fallback or case folding, and every path needs its leading slash.
    EXPECT_FALSE(table.get("/Index.html"));
    EXPECT_FALSE(table.get("index.html"));

    FixtureTable empty({}, {}, {});
    AssetTable none(empty.data());
    // With no entries there is no index document to fall back to, so nothing is served, not even
    // for the root.
    EXPECT_FALSE(shell::serve_asset(none, policy, "/"));
}

TEST(AssetTable, BrokenStreamsDoNotDecode) {
    const auto good = assets::brotli_compress("hello, world");
    // Dropping the last two bytes leaves the decoder wanting more input, and appending a zero byte
    // lets it finish with input left over; both must give none.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
    std::vector<unsigned char> trailing(good.begin(), good.end());
    trailing.push_back(0);
    EXPECT_EQ(brotli_decompress(std::vector<unsigned char>(good.begin(), good.end())), "hello, world");
    EXPECT_FALSE(brotli_decompress(truncated));
    EXPECT_FALSE(brotli_decompress(trailing));
}

// The table built into this program against the page build it was packed from.
TEST(EmbeddedAssets, StreamsDecodeWithTheBrotliToolAndThePolicyHashesTheScript) {
    AssetTable table(embedded_asset_data());
    const std::filesystem::path dist(std::string(embedded_asset_data().source_folder));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist))
        if (entry.is_regular_file()) ++files;
    // Every regular file under the page build must have exactly one entry.
    ASSERT_EQ(table.entries().size(), files);
    ASSERT_TRUE(table.get("/index.html"));

    // The process id keeps concurrent runs from sharing a scratch folder.
    const auto scratch = std::filesystem::temp_directory_path() / ("assets-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    for (const auto& asset : table.entries()) {
        const auto stream_file = scratch / "stream.br";
        std::ofstream(stream_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(asset.stream.data()), static_cast<std::streamsize>(asset.stream.size()));
        // Entry paths begin with '/', which is dropped so the path joins onto the build folder.
        const auto original = read_file(dist / std::string(asset.path.substr(1)));
        // The stream must also decode with the command-line brotli tool, which shows it is
        // standard brotli and not just readable by this decoder.
        EXPECT_EQ(run("brotli -d -c " + stream_file.string()), original) << asset.path;
        EXPECT_EQ(table.get(asset.path), original) << asset.path;
    }
    std::filesystem::remove_all(scratch);

    // Every script the page document loads is vouched for by its hash, as openssl computes it.
    const auto document = *table.get("/index.html");
    const auto scripts = assets::script_sources(document);
    ASSERT_FALSE(scripts.empty());
    std::vector<std::string> expected;
    for (const auto& src : scripts) {
        const auto digest = run("openssl dgst -sha256 -binary " + (dist / src.substr(1)).string() + " | base64 -w0");
        expected.push_back("'sha256-" + digest + "'");
        // A SHA-256 digest is 32 bytes, or 44 Base64 characters. With "'sha256-" and the closing
        // quote, each source is 53 characters.
        EXPECT_EQ(expected.back().size(), 53u);
    }
    // The document has no inline scripts, so its list is the global one alone, in the order its
    // script elements appear.
    EXPECT_EQ(table.script_hashes("/index.html"), expected);
    EXPECT_TRUE(assets::inline_scripts(document).empty());
}

TEST(AssetPack, ReadsScriptElements) {
    struct Case {
        std::string html;
        std::vector<std::string> sources, inline_code;
    };
    // The cases cover tag and attribute names in any case, an attribute that only ends in "src"
    // (data-src), and an unquoted value that ends at whitespace.
    const std::vector<Case> cases = {
        {R"(<script type="module" crossorigin src="/assets/index-BSaHp4nm.js"></script>)", {"/assets/index-BSaHp4nm.js"}, {}},
        {R"(<SCRIPT SRC='/a.js'></SCRIPT><script>x()</script>)", {"/a.js"}, {"x()"}},
        {R"(<script data-src="no">y()</script><script src=/b.js defer></script>)", {"/b.js"}, {"y()"}},
        {R"(<p>no scripts</p>)", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assets::script_sources(c.html), c.sources) << c.html;
        EXPECT_EQ(assets::inline_scripts(c.html), c.inline_code) << c.html;
    }
}

TEST(AssetPack, PacksAFolderWithTheHashesOfItsDocuments) {
    const auto dir = std::filesystem::temp_directory_path() / ("pack-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "assets");
    std::ofstream(dir / "index.html") << R"(<script type="module" src="/assets/app.js"></script><script>boot()</script>)";
    std::ofstream(dir / "other.html") << R"(<script src="https://elsewhere.example/x.js"></script>)";
    std::ofstream(dir / "assets/app.js") << "app()";
    auto table = assets::pack_folder(dir);
    // The folder can be removed as soon as pack_folder returns, because the result holds its own
    // bytes.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(table) << table.error().text();
    // Files are sorted by path, so "/assets/app.js" comes before "/index.html" and "/other.html".
    ASSERT_EQ(table->files.size(), 3u);
    EXPECT_EQ(table->files[0].path, "/assets/app.js");
    EXPECT_EQ(table->files[1].path, "/index.html");
    // other.html's script is not in the folder, so it gets no hash. Only the local app.js is
    // vouched for, and only once.
    EXPECT_EQ(table->script_hashes, std::vector<std::string>{assets::sha256_source("app()")});
    ASSERT_EQ(table->document_hashes.size(), 2u);
    // Every HTML document gets an entry, empty when it has no inline code; index.html sorts first.
    EXPECT_EQ(table->document_hashes[0].second, std::vector<std::string>{assets::sha256_source("boot()")});
    EXPECT_TRUE(table->document_hashes[1].second.empty());
    // The SHA-256 of empty input, written as a policy source.
    EXPECT_EQ(assets::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_FALSE(assets::pack_folder("/nonexistent/folder"));
}

}  // namespace
}  // namespace launcher
