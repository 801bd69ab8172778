#include "ffi/game_file.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "hsd/kept_buffers.h"
#include "dolphin/log.h"

namespace ffi {
namespace {

GameFileResult unchanged() { return GameFileResult{nullptr, 0, kGameFileUnchanged}; }
GameFileResult failed() { return GameFileResult{nullptr, 0, kGameFileFailed}; }

GameFileResult resolve_parsed(const std::string& file_name, std::size_t len, hsd::Archive&& archive,
                              std::chrono::steady_clock::time_point started, void* reader_ctx,
                              GlsrxDiscReader reader) {
    const std::size_t links = collect_link_symbols(archive).size();
    if (links == 0) return unchanged();

    std::vector<std::string> names_read;
    auto linked = hsd::resolve_links(std::move(archive), read_disc_file(reader, reader_ctx, names_read));
    if (!linked) {
        const std::string error = linked.error().display();
        logging::error(logging::GLISSO_EXT_ONLINE, logging::message("Could not resolve links in {}: {}", file_name, error));
        return failed();
    }
    for (const std::string& note : linked->notes)
        logging::warn(logging::GLISSO_EXT_ONLINE, logging::message("{}: {}", file_name, note));

    // Written straight into the buffer the emulator gets: the linked archive and the file are the
    // only two copies at the peak. A buffer of megabytes is storage the process kept from an
    // earlier file or a mapping of its own, as the archive's arrays are (hsd/kept_buffers.h):
    // freed from the heap, it would raise glibc's thresholds for the whole process and stay
    // resident in the calling thread's arena. glsrx_gamefile_free gives it back by its length,
    // which is the size it was given.
    struct Buffer {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        ~Buffer() { hsd::kept::free_file_bytes(data, size); }
    } buffer;
    const auto written = linked->archive.write_to([&](std::size_t size) {
        hsd::kept::free_file_bytes(std::exchange(buffer.data, nullptr), buffer.size);  // asked for once
        buffer.data = hsd::kept::take_file_bytes(size);
        buffer.size = size;
        return buffer.data;
    });
    if (!written) {
        const std::string error = written.error().display();
        logging::error(logging::GLISSO_EXT_ONLINE,
                       logging::message("Could not serialize resolved {}: {}", file_name, error));
        return failed();
    }
    const std::size_t out = written->size();
    const std::string elapsed = elapsed_text(std::chrono::steady_clock::now() - started);
    const std::string files = names_text(names_read);
    logging::info(logging::GLISSO_EXT_ONLINE,
                  logging::message("Resolved {} link(s) in {} from {} in {}: {} bytes in, {} bytes out", links,
                                   file_name, files, elapsed, len, out));
    return GameFileResult{std::exchange(buffer.data, nullptr), out, kGameFileLinked};
}

}  // namespace

GameFileResult resolve_game_file(const std::string& file_name, const std::uint8_t* data, std::size_t len,
                                 void* reader_ctx, GlsrxDiscReader reader) {
    if (!data || len < 32 || (data[16] | data[17] | data[18] | data[19]) == 0) return unchanged();
    const auto started = std::chrono::steady_clock::now();
    const hsd::kept::Call call;
    // A crafted file may ask for more memory than there is; that is its failure, not the
    // emulator's end.
    try {
        auto archive = hsd::Archive::parse(std::span(data, len));
        if (!archive) {
            const std::string error = archive.error().display();
            logging::warn(logging::GLISSO_EXT_ONLINE,
                          logging::message("{} is not a parseable archive, serving it as is: {}", file_name, error));
            return unchanged();
        }
        return resolve_parsed(file_name, len, std::move(*archive), started, reader_ctx, reader);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        logging::error(logging::GLISSO_EXT_ONLINE, logging::message("Could not resolve links in {}: {}", file_name, what));
        return failed();
    }
}

void free_game_file(GameFileResult result) {
    if (result.len != 0) hsd::kept::free_file_bytes(result.data, result.len);
}

std::vector<std::string> collect_link_symbols(const hsd::Archive& archive) {
    std::vector<std::string> names;
    for (const auto& reference : archive.references)
        if (hsd::is_link_symbol(reference.name)) names.push_back(reference.name);
    return names;
}

hsd::DiscReader read_disc_file(GlsrxDiscReader reader, void* reader_ctx, std::vector<std::string>& names_read) {
    return [reader, reader_ctx, &names_read](const std::string& name) -> std::expected<hsd::DiscFile, std::string> {
        if (!reader) return std::unexpected("no disc reader was provided");
        if (name.find('\0') != std::string::npos) return std::unexpected("file name contains a NUL byte");
        const std::uint8_t* bytes = nullptr;
        std::size_t length = 0;
        if (reader(reader_ctx, name.c_str(), &bytes, &length) == 0 || !bytes)
            return std::unexpected("not found on the disc");
        names_read.push_back(name);
        // An archive's size field has 32 bits, so a longer file cannot parse; it is refused before
        // its bytes are copied.
        if (length > hsd::Archive::kMaxFileSize)
            return std::unexpected(fmt::format("the file is {} bytes, more than an archive can be", length));
        return hsd::copy_disc_file(std::span(bytes, length));
    };
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    __extension__ typedef unsigned __int128 Wide;
    const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    // The unit is chosen before rounding (999.96µs is "1000.0µs"); a half rounds up.
    const auto [unit, name] = ns >= 1'000'000'000 ? std::pair<std::uint64_t, const char*>{1'000'000'000, "s"}
                              : ns >= 1'000'000   ? std::pair<std::uint64_t, const char*>{1'000'000, "ms"}
                              : ns >= 1'000       ? std::pair<std::uint64_t, const char*>{1'000, "µs"}
                                                  : std::pair<std::uint64_t, const char*>{1, "ns"};
    const auto tenths = static_cast<std::uint64_t>((Wide{ns} * 10 + unit / 2) / unit);
    return fmt::format("{}.{}{}", tenths / 10, tenths % 10, name);
}

std::string names_text(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += common::debug_quote(names[i]);
    }
    text += "]";
    return text;
}

}  // namespace ffi
