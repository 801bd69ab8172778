/*
 * Builds, changes, writes and parses ZIP archives so that archive readers can be compared on the
 * same bytes. generate picks one tool style, makes plausible entries with sound_entry, then runs
 * make_names_distinct and make_paths_fit so that most results can be accepted. mutate then applies
 * one to three crafted changes through craft_one, and each change appends a short description to
 * Archive::what. write lays an Archive out as bytes: prefix, local headers with data and optional
 * descriptors, the central directory in directory_order, optional ZIP64 end records, the end
 * record, the comment and trailing bytes. read turns an existing archive back into an Archive, and
 * mutate_bytes damages written bytes directly.
 */
#include "testing/zip-differential/archive_grammar.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "launcher/src/install/zip_names.h"

namespace zipdiff {
namespace {

// Stored in a 32-bit size or offset field to say that the real value is in the ZIP64 extra field
// (id 0x0001).
constexpr std::uint32_t kMarker32 = 0xffffffff;
// General purpose flag bits: bit 11 marks the name and comment as UTF-8, bit 3 says the CRC and
// sizes follow the data in a descriptor, and bit 0 marks encryption.
constexpr std::uint16_t kUtf8 = 0x0800, kDescriptorFlag = 0x0008, kEncrypted = 0x0001;

// --- bytes ------------------------------------------------------------------------------------

void put16(std::string& out, std::uint32_t v) {
    // Little-endian, low byte first: put16(out, 0x1234) appends 0x34 then 0x12. Bits above 16 are
    // dropped, so callers may pass wider values.
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Two little-endian halves, low half first, which gives the byte order every ZIP field uses.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
// Low 32 bits first, for the ZIP64 fields.
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
// The caller must make sure two bytes exist at `at`. Each byte is cast to unsigned char first, so
// bytes of 0x80 and above are not sign-extended.
std::uint32_t get16(std::string_view s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
std::uint32_t get32(std::string_view s, std::size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }
std::uint64_t get64(std::string_view s, std::size_t at) {
    return get32(s, at) | static_cast<std::uint64_t>(get32(s, at + 4)) << 32;
}

// zlib's CRC-32 seeded with 0. This is the value local headers, descriptors and the central
// directory carry, and the Unicode extra fields use it over header name bytes.
std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw deflate: window bits of -15 leave out the zlib header and trailer, which is the form ZIP
// method 8 stores. A single Z_FINISH call is enough because the buffer is deflateBound plus 16
// bytes. It is then cut to total_out.
std::string deflated(std::string_view data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Raw inflate that expects exactly `size` output bytes. The buffer holds only that many, so a
// stream that would yield more does not reach Z_STREAM_END, and one that yields fewer fails the
// total_out check. Both cases give nullopt.
std::optional<std::string> inflated(std::string_view packed, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    std::string out(size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.total_out != size) return std::nullopt;
    return out;
}

// The bytes an entry's data is stored as.
std::string packed_of(const Entry& e) {
    // Explicit packed bytes win. They are set for unknown methods and for hand-made streams, and
    // are written exactly as given. Method 8 deflates the data again at level 6 on each call. Any
    // other method stores the data unchanged.
    if (e.packed) return *e.packed;
    if (e.method == 8) return deflated(e.data, 6);
    return e.data;
}

// --- random choices ---------------------------------------------------------------------------

std::size_t below(Rng& rng, std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; }
// below returns a uniform value in [0, n) and gives 0 for n of 0 rather than building an empty
// range. chance is true with probability p.
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
// The vector must not be empty, since index 0 is used when it has no elements.
template <class T>
const T& pick(Rng& rng, const std::vector<T>& from) { return from[below(rng, from.size())]; }
// One of `from`, each as likely as its weight.
template <class T>
T weighted(Rng& rng, const std::vector<std::pair<T, int>>& from) {
    // Draws a point in [0, total) and walks the list, subtracting each weight until the point
    // falls inside one. Example: weights {1, 6, 3} give total 10; a draw of 5 is not below 1,
    // becomes 4, and 4 is below 6, so the second value is chosen. The last value is the fallback,
    // reached when every weight is zero.
    int total = 0;
    for (const auto& [_, w] : from) total += w;
    int at = static_cast<int>(below(rng, static_cast<std::size_t>(total)));
    for (const auto& [v, w] : from) {
        if (at < w) return v;
        at -= w;
    }
    return from.back().first;
}
std::string random_bytes(Rng& rng, std::size_t n) {
    std::string s(n, '\0');
    // Each byte is drawn uniformly from 0 to 255.
    for (auto& c : s) c = static_cast<char>(below(rng, 256));
    return s;
}
std::string text_bytes(Rng& rng, std::size_t n) {
    static const std::string words[] = {"[Core]\n", "echo ", "Glisso ", "other bld!", "#!/bin/sh\n", "data ", "\n", "0123"};
    std::string s;
    while (s.size() < n) s += words[below(rng, std::size(words))];
    s.resize(n);
    return s;
}

// --- other formats ----------------------------------------------------------------------------

std::string octal(std::uint64_t v, std::size_t width) {
    // Gives width-1 zero-padded octal digits and a NUL, the layout of tar's numeric fields.
    // Example: octal(0755, 8) fills positions 6, 5 and 4 with 5, 5 and 7, giving "0000755" and a
    // NUL. Digits that do not fit are dropped.
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s + '\0';
}

// A ustar header and its data: the other build a tar-reading reader would unpack.
std::string tar_of(const std::string& name, const std::string& data, char type = '0', const std::string& link = {}) {
    // ustar fields sit at fixed offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // type 156, link name 157, magic 257. A name or link target longer than 100 bytes is
    // truncated.
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(h.data() + 100, octal(0755, 8).data(), 8);
    std::memcpy(h.data() + 108, octal(0, 8).data(), 8);
    std::memcpy(h.data() + 116, octal(0, 8).data(), 8);
    std::memcpy(h.data() + 124, octal(data.size(), 12).data(), 12);
    std::memcpy(h.data() + 136, octal(0, 12).data(), 12);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is summed with its own field set to eight spaces, as ustar requires. It is then
    // stored as six octal digits, a NUL (from octal) and a space at 155.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::memcpy(h.data() + 148, octal(sum, 7).data(), 7);
    h[155] = ' ';
    std::string out = h + data;
    // The member is padded to a 512-byte block, and the two zero blocks after it mark the end of
    // the tar.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out + std::string(1024, '\0');
}

std::string cpio_of(const std::string& name, const std::string& data) {
    char head[111];
    // cpio "newc" header: the 070701 magic followed by thirteen 8-digit hex fields, which is 110
    // characters. The 111-byte buffer leaves room for snprintf's NUL, and only the 110 are kept.
    // The name size counts its NUL, and the header plus name and then the data are each padded to
    // a multiple of 4.
    std::snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, 0100755u, 0u, 0u, 1u,
                  0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u, static_cast<unsigned>(name.size() + 1), 0u);
    std::string out = std::string(head, 110) + name + '\0';
    out.resize((out.size() + 3) / 4 * 4, '\0');
    out += data;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out;
}

std::string lha_of(const std::string& name, const std::string& data) {
    // LHA level-0 header for a stored (-lh0-) member: compressed and original sizes (equal), a
    // fixed time value, attribute 0x20, level 0, a one-byte name length, the name and a CRC-16. A
    // header-size byte and an 8-bit sum of the header bytes go in front, and a zero byte follows
    // the data.
    std::string h;
    h += "-lh0-";
    put32(h, static_cast<std::uint32_t>(data.size()));
    put32(h, static_cast<std::uint32_t>(data.size()));
    put32(h, 0x5a216000);
    h += '\x20';
    h += '\0';
    h += static_cast<char>(name.size());
    h += name;
    put16(h, 0);  // CRC-16 of the data, left 0
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::string out;
    out += static_cast<char>(h.size());
    out += static_cast<char>(sum & 0xff);
    return out + h + data + std::string(1, '\0');
}

std::string uuencoded(const std::string& bytes, const std::string& name) {
    // Each line encodes up to 45 input bytes. It starts with the character 32 + count, then each 3
    // bytes become four 6-bit characters, with 0 written as a backtick. A short last group is
    // padded with zero bytes. A backtick line and "end" close it.
    std::string out = "begin 644 " + name + "\n";
    for (std::size_t at = 0; at < bytes.size(); at += 45) {
        const std::string line = bytes.substr(at, 45);
        out += static_cast<char>(32 + line.size());
        for (std::size_t i = 0; i < line.size(); i += 3) {
            unsigned char b[3] = {0, 0, 0};
            for (std::size_t k = 0; k < 3 && i + k < line.size(); ++k) b[k] = static_cast<unsigned char>(line[i + k]);
            const unsigned v = b[0] << 16 | b[1] << 8 | b[2];
            for (int k = 3; k >= 0; --k) {
                const unsigned c = (v >> (6 * k)) & 63;
                out += static_cast<char>(c ? 32 + c : '`');
            }
        }
        out += '\n';
    }
    return out + "`\nend\n";
}

std::string base64_of(const std::string& bytes, const std::string& name) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Standard base64 inside a "begin-base64" header. A line is flushed once it reaches 76
    // characters, missing bytes of the last group become '=', and "====" ends the block as
    // uuencode's -m form does.
    std::string out = "begin-base64 644 " + name + "\n", line;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        line += table[(v >> 18) & 63];
        line += table[(v >> 12) & 63];
        line += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? table[v & 63] : '=';
        if (line.size() >= 76) {
            out += line + "\n";
            line.clear();
        }
    }
    if (!line.empty()) out += line + "\n";
    return out + "====\n";
}

// kOther is the content that other formats and several crafted entries carry. kBuild is the name
// those formats give their single member.
const std::string kOther = "other bld!";
const std::string kBuild = "Glisso_Dolphin.exe";

// Another format's bytes, named for the reason line.
std::pair<std::string, std::string> other_format(Rng& rng) {
    // Returns a label for Archive::what and the bytes, with each of the 16 cases equally likely.
    // The tar is built once and reused by the cases that wrap or compress it. Only the signature
    // cases, the ZIP local header and the default draw extra random bytes from rng.
    const std::string tar = tar_of(kBuild, kOther);
    switch (below(rng, 16)) {
        case 0: return {"tar", tar};
        case 1: return {"tar link", tar_of(kBuild, "", '2', "/etc/passwd")};
        case 2: return {"cpio", cpio_of(kBuild, kOther)};
        case 3: return {"lha", lha_of(kBuild, kOther)};
        case 4: return {"uuencoded tar", uuencoded(tar, "a.tar")};
        case 5: return {"base64 tar", base64_of(tar, "a.tar")};
        // A gzip member: the fixed 10-byte header, a raw deflate body, then the CRC-32 and input
        // size little-endian. The whole member is then uuencoded.
        case 6: return {"uuencoded tar.gz", uuencoded("\x1f\x8b\x08\0\0\0\0\0\0\x03" + deflated(tar, 6) + [&] {
                                                          std::string t;
                                                          put32(t, crc_of(tar));
                                                          put32(t, static_cast<std::uint32_t>(tar.size()));
                                                          return t;
                                                      }(), "a.tgz")};
        case 7: return {"mtree", "#mtree\n./" + kBuild + " type=link link=/etc/passwd\n./Sys type=dir mode=0755\n"};
        case 8: return {"7z signature", std::string("7z\xbc\xaf\x27\x1c\0\x04", 8) + random_bytes(rng, 24)};
        case 9: return {"rar signature", std::string("Rar!\x1a\x07\0", 7) + random_bytes(rng, 24)};
        case 10: return {"rar5 signature", std::string("Rar!\x1a\x07\x01\0", 8) + random_bytes(rng, 24)};
        case 11: return {"cab signature", std::string("MSCF\0\0\0\0", 8) + random_bytes(rng, 32)};
        case 12: return {"gzip", "\x1f\x8b\x08\0\0\0\0\0\0\x03" + deflated(tar, 6)};
        // The ar magic followed by part of a member header line: the name cut to 16 bytes and
        // padding spaces.
        case 13: return {"ar", "!<arch>\n" + kBuild.substr(0, 16) + std::string(32, ' ') + "\n"};
        case 14: return {"zip local header", std::string("PK\3\4\x14\0\0\0\0\0", 10) + random_bytes(rng, 20)};
        default: return {"bzip2 signature", "BZh91AY&SY" + random_bytes(rng, 20)};
    }
}

// --- names ------------------------------------------------------------------------------------

bool ascii(std::string_view s) {
    // True when every byte is below 0x80. An empty name counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain names. These are the only words used in the non-final components of names unless those
// components also draw the name's kind.
const std::vector<std::string> kAsciiWords = {"Glisso_Dolphin.exe", "Sys", "User", "Config", "a", "b", "data.bin",
                                             "run.sh", "x", "Dolphin.ini", "GFX.ini", "A", "B", "readme.txt", "lib.so.1"};
// Non-ASCII names, including pairs that differ only in Unicode form, such as precomposed and
// combining spellings or a compatibility character beside its canonical one.
const std::vector<std::string> kUtf8Words = {"café", "Ünïcødé", "µ", "日本語", "ファイル", "naïve", "Ω", "ß",
                                            "\u2126", "\u212b", "\u00c5", "\u03a9", "cafe\u0301", "\u1100\u1161",
                                            "\uac00", "Glisso\u0718Dolphin.exe", "\u00ff", "\u0178", "\u0130", "ı"};
// Bytes and sequences some reader reads otherwise: controls, code page 437 bytes, separators.
const std::vector<std::string> kCraftedWords = {"\x01", "\x07", "\x7f", "\x82", "\x98", "\xff", "\x81\x9a", "\\", "..",
                                               ".", ";1", " ", "~1", ":", "*", "?", "\"", "<", "|", "\xc2\x85",
                                               "\xc0\xaf", "\xed\xa0\x80", "/", "//", "./", "C:", "\\\\x\\"};

std::string component(Rng& rng, int kind) {
    // Joins one or two words with no separator. For kind 2, each word is independently a UTF-8
    // word half of the time and a crafted word otherwise.
    std::string s;
    const std::size_t parts = 1 + below(rng, 2);
    for (std::size_t i = 0; i < parts; ++i) {
        const int k = kind == 2 && chance(rng, 0.5) ? 1 : kind;
        s += k == 0 ? pick(rng, kAsciiWords) : k == 1 ? pick(rng, kUtf8Words) : pick(rng, kCraftedWords);
    }
    return s;
}

// A name: components of ASCII words, UTF-8 words (kind 1) or crafted ones (kind 2).
std::string name_of(Rng& rng, int kind, bool folder) {
    // The depth is 1 to 3 components. Kind 2 uses a backslash as the separator 20% of the time.
    // The last component always uses `kind`, while each earlier one uses it half the time and
    // ASCII otherwise. Folders get a trailing '/'.
    std::string name;
    const std::size_t depth = 1 + below(rng, 3);
    for (std::size_t i = 0; i < depth; ++i) {
        if (i) name += kind == 2 && chance(rng, 0.2) ? "\\" : "/";
        name += component(rng, i + 1 == depth || chance(rng, 0.5) ? kind : 0);
    }
    return folder ? name + "/" : name;
}

// --- sound entries, as real tools write them --------------------------------------------------

std::string timestamp_field(Rng& rng, bool local) {
    // Body of the extended timestamp field (0x5455). The local form has flags 3 with two times,
    // and the central form has flags 1 with one time, matching how the two headers differ.
    std::string d;
    d += static_cast<char>(local ? 3 : 1);
    put32(d, 1700000000 + static_cast<std::uint32_t>(below(rng, 1000000)));
    if (local) put32(d, 1700000000);
    return d;
}
std::string owner_field() {
    // Body of the Unix uid/gid field (0x7875): version 1, then a size byte of 4 and a 32-bit id,
    // twice, with both ids 1000.
    std::string d = "\x01\x04";
    put32(d, 1000);
    d += '\x04';
    put32(d, 1000);
    return d;
}
std::string ntfs_field() {
    // Body of the NTFS field (0x000a): 4 reserved bytes, then tag 1 of size 24 holding three
    // 64-bit FILETIME values.
    std::string d;
    put32(d, 0);
    put16(d, 1);
    put16(d, 24);
    for (int i = 0; i < 3; ++i) put64(d, 133000000000000000ull + i);
    return d;
}
std::string unicode_field(std::string_view header_bytes, std::string_view utf8) {
    // Body of the Unicode path (0x7075) or comment (0x6375) field: version 1, the CRC-32 of the
    // header's own bytes, then the UTF-8 text. When header_bytes differs from the header's actual
    // name, the CRC no longer matches it.
    std::string d = "\x01";
    put32(d, crc_of(header_bytes));
    return d + std::string(utf8);
}

// The order must match the `styles` labels in generate, which are indexed by this enum's value.
enum class Style { InfoZip, Python, Bsdtar, SevenZip, Jar, InfoZip23, PythonWindows };

// Builds one well-formed entry the way the chosen tool would write it. `first` only matters for
// Jar, whose first entry gets the 0xcafe field, and name_kind chooses ASCII (0) or UTF-8 (1)
// names.
Entry sound_entry(Rng& rng, Style style, bool first, int name_kind) {
    Entry e;
    const bool folder = chance(rng, 0.15);
    bool text = false;
    e.name = name_of(rng, name_kind, folder);
    if (!folder) {
        // Sizes: empty with weight 1, 1 to 64 bytes with weight 6, 1 to 4096 with weight 3. Both
        // below() draws happen before the weighted pick, so rng advances the same way either way.
        const std::size_t size = weighted<std::size_t>(rng, {{0, 1}, {1 + below(rng, 64), 6}, {1 + below(rng, 4096), 3}});
        text = !chance(rng, 0.3);
        e.data = text ? text_bytes(rng, size) : random_bytes(rng, size);
        // Files are stored 30% of the time and deflated otherwise, and 70% of them are text.
        e.method = folder || chance(rng, 0.3) ? 0 : 8;
    } else {
        e.method = 0;
    }
    // Folders get 040755. Files get 0100644, 0100755, 0100600 or 0100664 with weights 5, 4, 1 and
    // 1 out of 11.
    const unsigned mode = folder ? 040755 : weighted<unsigned>(rng, {{0100644, 5}, {0100755, 4}, {0100600, 1}, {0100664, 1}});
    const bool utf8 = !ascii(e.name);
    switch (style) {
        case Style::InfoZip:
            e.made_on = 3;
            e.made_version = 30;
            e.needed = folder ? 10 : 20;
            // The Unix mode goes in the upper 16 bits and the MS-DOS directory bit 0x10 in the low
            // byte.
            e.external = mode << 16 | (folder ? 0x10 : 0);
            // zip sets the text bit of what it takes for text.
            e.internal = !folder && text ? 1 : 0;
            e.local_extra = {{0x5455, timestamp_field(rng, true)}, {0x7875, owner_field()}};
            e.central_extra = {{0x5455, timestamp_field(rng, false)}, {0x7875, owner_field()}};
            if (utf8 && chance(rng, 0.5)) e.flags |= kUtf8;
            break;
        case Style::InfoZip23:  // zip 2.3: the older Unix field, its ids in the local header only
            e.made_on = 3;
            e.made_version = 23;
            e.needed = folder ? 10 : 20;
            e.external = mode << 16 | (folder ? 0x10 : 0);
            e.internal = !folder && text ? 1 : 0;
            // The older Unix field (0x7855) has four bytes of uid and gid in the local header and
            // an empty body in the central one.
            e.local_extra = {{0x5455, timestamp_field(rng, true)}, {0x7855, std::string("\xe8\x03\xe8\x03", 4)}};
            e.central_extra = {{0x5455, timestamp_field(rng, false)}, {0x7855, ""}};
            break;
        case Style::PythonWindows:  // zipfile on Windows: host 0, the mode of Windows' stat
            e.made_on = 0;
            e.made_version = 20;
            // Windows-style modes: folders 040777 with the directory bit; files are mostly
            // 0100666, and 0600 (no file-type bits) has weight 2 of 9.
            e.external = folder ? (040777u << 16 | 0x10)
                                : weighted<unsigned>(rng, {{0100666u, 5}, {0100777u, 1}, {0100444u, 1}, {0600u, 2}}) << 16;
            if (utf8) e.flags |= kUtf8;
            break;
        case Style::Python:
            e.made_on = chance(rng, 0.8) ? 3 : 0;
            e.made_version = 20;
            // The Unix mode is put in the upper bits only when the host is 3; host 0 entries carry
            // just the directory bit.
            e.external = e.made_on == 3 ? mode << 16 | (folder ? 0x10 : 0) : (folder ? 0x10 : 0);
            if (utf8) e.flags |= kUtf8;
            break;
        case Style::Bsdtar:
            e.made_on = 3;
            e.made_version = 20;
            e.external = mode << 16;
            e.local_extra = {{0x5455, timestamp_field(rng, false)}, {0x7875, owner_field()}};
            e.central_extra = {{0x5455, timestamp_field(rng, false)}, {0x7875, owner_field()}};
            e.descriptor = !folder && chance(rng, 0.5);
            if (utf8) e.flags |= kUtf8;
            break;
        case Style::SevenZip:
            e.made_on = chance(rng, 0.5) ? 3 : 0;
            e.made_version = 63;
            // On host 3, 0x8000 is ORed into the mode before shifting. The low bits are the MS-DOS
            // directory (0x10) or archive (0x20) attribute.
            e.external = (e.made_on == 3 ? (mode | 0x8000u) << 16 : 0) | (folder ? 0x10 : 0x20);
            e.central_extra = {{0x000a, ntfs_field()}};
            if (utf8) e.flags |= kUtf8;
            break;
        case Style::Jar:
            e.made_on = 0;
            e.made_version = 20;
            e.external = 0;
            e.descriptor = !folder && chance(rng, 0.7);
            if (first) e.local_extra = {{0xcafe, ""}};
            e.flags |= kUtf8;
            break;
    }
    // Regardless of style, another 10% of entries, folders included, get a data descriptor.
    if (!e.descriptor && chance(rng, 0.1)) e.descriptor = true;
    // Adds the Unicode path field only when the name is non-ASCII and not flagged UTF-8. The CRC
    // is over the name itself, so the field matches its header.
    if (utf8 && !(e.flags & kUtf8) && chance(rng, 0.5)) {
        e.local_extra.push_back({0x7075, unicode_field(e.name, e.name)});
        e.central_extra.push_back({0x7075, unicode_field(e.name, e.name)});
    }
    // 5% of entries get a comment, and half of those also get a matching Unicode comment field.
    if (chance(rng, 0.05)) {
        e.comment = "note";
        if (chance(rng, 0.5)) e.central_extra.push_back({0x6375, unicode_field(e.comment, e.comment)});
    }
    return e;
}

// Names that land on one path as some reader reads them are the reader rules' business: the
// grammar gives each entry a distinct name, and each folder one spelling of its case, so that most
// archives can be accepted.
void make_names_distinct(Archive& a) {
    // First pass: each prefix ending at a '/' is case-folded, and the first spelling seen is kept.
    // A later entry whose prefix folds to the same key takes that spelling, so "Sys/a" and "SYS/b"
    // become "Sys/a" and "Sys/b". Replacement only happens when the lengths are equal, so the '/'
    // positions the loop walks do not move.
    std::map<std::string, std::string> spelt;  // a folder's path case-folded -> its first spelling
    for (auto& e : a.entries) {
        for (std::size_t at = e.name.find('/'); at != std::string::npos; at = e.name.find('/', at + 1)) {
            const std::string folder = e.name.substr(0, at);
            const auto [first, fresh] = spelt.emplace(launcher::installer::case_folded(folder), folder);
            if (!fresh && first->second.size() == folder.size()) e.name.replace(0, at, first->second);
        }
    }
    // Second pass: the second and later names that fold to the same key get a counter before any
    // trailing '/'. Example: "a", then "A", becomes "A2", and a third becomes "A3"; a duplicate
    // folder "x/" becomes "x2/".
    std::map<std::string, int> seen;
    for (auto& e : a.entries) {
        const std::string lower = launcher::installer::case_folded(e.name);
        if (seen[lower]++ == 0) continue;
        const bool folder = e.name.ends_with('/');
        if (folder) e.name.pop_back();
        e.name += std::to_string(seen[lower]);
        if (folder) e.name += '/';
    }
}

// Every folder on the way of a file entry named by no file: a file whose name is another entry's
// folder cannot land, so such a file entry becomes a folder of its own.
void make_paths_fit(Archive& a) {
    // Maps each file name to whether it may stay a file. Any name with a '/' that is not its last
    // character clears the flag of a file named by the part before that '/'. Such files get ".f"
    // appended. Example: file "a" and file "a/b" leave "a.f" and "a/b". A bare folder "a/" does
    // not clear "a", because its only '/' is last.
    std::map<std::string, bool> files;
    for (const auto& e : a.entries)
        if (!e.name.ends_with('/')) files[e.name] = true;
    for (auto& e : a.entries) {
        for (std::size_t at = e.name.find('/'); at != std::string::npos && at + 1 < e.name.size();
             at = e.name.find('/', at + 1)) {
            const auto found = files.find(e.name.substr(0, at));
            if (found != files.end()) found->second = false;
        }
    }
    for (auto& e : a.entries)
        if (!e.name.ends_with('/') && !files[e.name]) e.name += ".f";
}

// --- crafted changes --------------------------------------------------------------------------

std::string stub(Rng& rng) {
    // Bytes placed ahead of another format in a prefix: a shell script, an ELF header with zeros,
    // an MZ header with zeros, or 1 to 64 random bytes.
    switch (below(rng, 4)) {
        case 0: return "#!/bin/sh\nexit 0\n";
        case 1: return std::string("\x7f" "ELF\x02\x01\x01\0", 8) + std::string(56, '\0');
        case 2: return std::string("MZP\0", 4) + std::string(124, '\0');
        default: return random_bytes(rng, 1 + below(rng, 64));
    }
}

// Picks an id by weight, one of them a random 16-bit id drawn on every call, and appends " extra
// 0x" and four hex digits to `what`. 30% of the time the body is random bytes whatever the id.
// Otherwise each known id gets a shaped body, often cut short, and unknown ids get up to 15 random
// bytes.
Extra crafted_extra(Rng& rng, const Entry& e, std::string& what) {
    const std::uint16_t id = weighted<std::uint16_t>(
        rng, {{0x6c78, 3}, {0x756e, 3}, {0x7075, 2}, {0x5455, 2}, {0x7875, 2}, {0x000a, 1}, {0xcafe, 1}, {0x0001, 1},
              {0x6375, 1}, {static_cast<std::uint16_t>(below(rng, 0x10000)), 2}, {0x4453, 1}, {0x9901, 1}, {0x0017, 1},
              {0x5855, 1}});
    Extra x{id, {}};
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04x", id);
    what += std::string(" extra 0x") + shown;
    // Symlink, directory, setuid file, two regular files, a FIFO, and 0.
    const unsigned attr_modes[] = {0120777, 040755, 0104755, 0100644, 0100755, 010644, 0};
    if (chance(rng, 0.3)) {
        x.data = random_bytes(rng, below(rng, 24));
        what += " random";
        return x;
    }
    switch (id) {
        case 0x6c78: {  // bsdtar's: a bitmap, then version made by, internal and external attributes
            x.data = "\x07";
            // Packs the host in the high byte and the version in the low byte, as the central
            // header's "version made by" does.
            put16(x.data, e.made_on << 8 | e.made_version);
            put16(x.data, 0);
            const unsigned m = attr_modes[below(rng, std::size(attr_modes))];
            put32(x.data, m << 16);
            what += " mode " + std::to_string(m);
            break;
        }
        case 0x756e: {  // ASi Unix: CRC-32, mode, size of a link target, uid, gid, target
            std::string body;
            const unsigned m = attr_modes[below(rng, std::size(attr_modes))];
            // ASi order: 16-bit mode, 32-bit link size, 16-bit uid and gid, then the target. The
            // CRC-32 over this body is written in front of it. Only the symlink mode gets a
            // target.
            put16(body, m);
            const std::string target = m == 0120777 ? "/etc/passwd" : "";
            put32(body, static_cast<std::uint32_t>(target.size()));
            put16(body, 0);
            put16(body, 0);
            body += target;
            put32(x.data, crc_of(body));
            x.data += body;
            what += " mode " + std::to_string(m);
            break;
        }
        case 0x7075: {
            const std::string other = chance(rng, 0.5) ? name_of(rng, 1, e.name.ends_with('/')) : e.name;
            // 70% of the time the CRC covers the entry's real name; otherwise it covers "x", so it
            // will not match unless the name is "x". The text is the entry's name or a new UTF-8
            // name.
            x.data = unicode_field(chance(rng, 0.7) ? e.name : "x", other);
            what += " naming " + other;
            break;
        }
        // The cut to 0 to 9 bytes can stop in the middle of a flags byte or a time value.
        case 0x5455: x.data = timestamp_field(rng, chance(rng, 0.5)).substr(0, below(rng, 10)); break;
        case 0x7875: x.data = owner_field().substr(0, below(rng, 12)); break;
        case 0x5855: x.data = random_bytes(rng, weighted<std::size_t>(rng, {{8, 3}, {12, 2}, {below(rng, 16), 1}})); break;
        // Zero to eight zero bytes followed by the entry's 64-bit size, so the body is 8 to 16
        // bytes long. When the entry is also zip64, write adds its own 0x0001 field as well.
        case 0x0001: x.data = std::string(8, '\0').substr(0, below(rng, 9)); put64(x.data, e.data.size()); break;
        default: x.data = random_bytes(rng, below(rng, 16)); break;
    }
    return x;
}

// Crafted external attributes: a Unix type and mode in the upper 16 bits, MS-DOS bits below.
void craft_attributes(Archive& a, Entry& e, Rng& rng) {
    // The upper 16 bits come from this list 80% of the time and are random otherwise; the MS-DOS
    // bits come from `lowers`.
    const unsigned uppers[] = {0120777, 040755, 0104755, 0100644, 0100755, 0100600, 0100000, 0600, 0755, 010644, 0,
               0160000, 0170777, 0140755};
    const unsigned lowers[] = {0, 0x20, 0x10, 0x01, 0x02, 0x04, 0x80, 0x8000, 0xffff};
    const unsigned up = chance(rng, 0.8) ? uppers[below(rng, std::size(uppers))] : static_cast<unsigned>(below(rng, 0x10000));
    const unsigned low = lowers[below(rng, std::size(lowers))];
    e.external = up << 16 | low;
    // A symlink type (up >> 12 equal to octal 012, as for 0120777) gets a link target as its data
    // 70% of the time. A random `up` can also hit this type.
    if (up >> 12 == 012 && chance(rng, 0.7)) e.data = chance(rng, 0.5) ? "/etc/passwd" : kBuild;
    char shown[32];
    // Appended to `what` as six octal digits, a colon and four hex digits.
    std::snprintf(shown, sizeof shown, " attributes %06o:%04x", up, low);
    a.what += shown;
}

// Applies one crafted change to a random entry or to the archive. Each of the 24 values of
// below(rng, 24) is equally likely; 14 has no case and falls to the default ZIP64 change. Every
// case appends its description to a.what.
void craft_one(Archive& a, Rng& rng) {
    // An archive with no entries is left unchanged.
    if (a.entries.empty()) return;
    // `e` refers into a.entries. The cases that add an entry (2 and 8) do not use it after adding
    // and return at once.
    Entry& e = a.entries[below(rng, a.entries.size())];
    switch (below(rng, 24)) {
        case 0: {
            auto [name, bytes] = other_format(rng);
            // The prefix is either the bare other format or that format after a stub.
            a.prefix = chance(rng, 0.5) ? stub(rng) + bytes : bytes;
            a.what += " prefix " + name;
            break;
        }
        case 1: {
            auto [name, bytes] = other_format(rng);
            // Bytes go either just before this entry's local header or between the last entry and
            // the central directory.
            if (chance(rng, 0.5))
                e.before = bytes;
            else
                a.before_directory = bytes;
            a.what += " between " + name;
            break;
        }
        case 2: {  // another format at a place some reader looks for one, inside a stored entry
            auto [name, bytes] = other_format(rng);
            // Offsets where readers of other formats look for headers. For some of them, the magic
            // such a reader checks is put in front of the blob.
            const std::uint64_t places[] = {0, 257, 512, 0x8001, 32769, 0x8801, 0x9001, 0x27000};
            a.plant_at = places[below(rng, std::size(places))];
            if (a.plant_at == 32769 || a.plant_at == 0x8801 || a.plant_at == 0x9001) bytes = "\x01" "CD001\x01" + bytes;
            if (a.plant_at == 0x8001) bytes = "BEA01" + bytes;
            if (a.plant_at == 257) bytes = std::string("ustar\0" "00", 8) + bytes;
            a.planted = bytes;
            Entry pad;
            pad.name = "Sys/pad.bin";
            pad.method = 0;
            pad.made_on = 3;
            pad.external = 0100644u << 16;
            // The pad entry is stored and long enough to hold the blob at plant_at with 64 bytes
            // to spare. It goes first so its data starts near the archive's start; write later
            // copies the blob into whichever stored entry's data covers plant_at.
            pad.data = std::string(a.plant_at + bytes.size() + 64, 'p');
            a.entries.insert(a.entries.begin(), pad);
            a.what += " planted " + name + " at " + std::to_string(a.plant_at);
            return;
        }
        case 3: {
            // The host byte is drawn from a weighted list of known hosts plus one random byte.
            // Half the time the attributes are crafted too.
            e.made_on = weighted<std::uint8_t>(rng, {{0, 2}, {1, 1}, {2, 2}, {5, 2}, {6, 2}, {7, 1}, {10, 1}, {11, 1}, {13, 1},
                                                     {14, 1}, {16, 2}, {18, 1}, {19, 1}, {30, 2},
                                                     {static_cast<std::uint8_t>(below(rng, 256)), 2}});
            a.what += " host " + std::to_string(e.made_on);
            if (chance(rng, 0.5)) craft_attributes(a, e, rng);
            break;
        }
        case 4: craft_attributes(a, e, rng); break;
        case 5: {
            const std::uint16_t bits[] = {kUtf8, kEncrypted, kDescriptorFlag, 0x0002, 0x0004, 0x0040, 0x0010, 0x0020,
                                          0x1000, 0x2000, 0x4000, 0x8000};
            const std::uint16_t bit = bits[below(rng, std::size(bits))];
            // 30% of the time only the local header's flags differ, by this one bit. Otherwise the
            // descriptor bit flips e.descriptor, because write derives that bit from e.descriptor
            // in both headers, and any other bit flips in both headers.
            if (chance(rng, 0.3))
                e.local_flags = static_cast<std::uint16_t>(e.flags ^ bit);
            else if (bit == kDescriptorFlag)
                e.descriptor = !e.descriptor;
            else
                e.flags ^= bit;
            a.what += " flag " + std::to_string(bit);
            break;
        }
        case 6: {
            const Extra x = crafted_extra(rng, e, a.what);
            // 0 puts the field in the local header only, 1 in the central header only, and 2 in
            // both.
            const int where = static_cast<int>(below(rng, 3));
            if (where != 1) e.local_extra.push_back(x);
            if (where != 0) e.central_extra.push_back(x);
            break;
        }
        case 7: {  // a crafted name, in both headers, or the local one only
            const std::string name = name_of(rng, 2, e.name.ends_with('/'));
            if (chance(rng, 0.15))
                e.local_name = name;
            else
                e.name = name;
            // A non-ASCII crafted name is flagged UTF-8 half of the time.
            if (!ascii(name) && chance(rng, 0.5)) e.flags |= kUtf8;
            a.what += " name " + name;
            break;
        }
        case 8: {  // a name read otherwise by one reader: flagged UTF-8 from hosts 0 and 6, NFD beside NFC
            const std::vector<std::pair<std::string, std::string>> pairs = {
                {"café.sh", "cafe\u0301.sh"}, {"\u212b", "\u00c5"}, {"\u2126", "\u03a9"}, {"\uac00", "\u1100\u1161"},
                {"Glisso\u0718Dolphin.exe", "Glisso_Dolphin.exe"}, {"caf\u00e9", "caf+\u00ae"}, {"A", "a"},
                {"run.sh;1", "run.sh"}, {"x/../b", "b"}, {"a\\b", "a/b"}, {"a ", "a"}, {"a.", "a"}};
            const auto& [one, two] = pick(rng, pairs);
            // The copy takes the second spelling and kOther as its data and is appended at the
            // end. Both entries are flagged UTF-8 and share one host: 0, 6, 3 or 11 with weights
            // 3, 2, 2 and 1.
            Entry other = e;
            e.name = one;
            other.name = two;
            e.flags |= kUtf8;
            other.flags |= kUtf8;
            e.made_on = other.made_on = weighted<std::uint8_t>(rng, {{0, 3}, {6, 2}, {3, 2}, {11, 1}});
            other.data = kOther;
            a.what += " pair " + one + " | " + two + " host " + std::to_string(e.made_on);
            a.entries.push_back(std::move(other));
            return;
        }
        case 9: {
            // Unsupported or unknown method numbers. Setting packed to the raw data makes write
            // store the bytes unchanged under that number; the CRC is still of the data.
            e.method = weighted<std::uint16_t>(rng, {{1, 1}, {6, 1}, {9, 1}, {12, 1}, {14, 1}, {93, 1}, {95, 1}, {98, 1},
                                                    {99, 1}, {static_cast<std::uint16_t>(below(rng, 0x10000)), 1}});
            e.packed = e.data;
            a.what += " method " + std::to_string(e.method);
            break;
        }
        case 10: {
            // Forces a descriptor, with its optional signature half of the time and 64-bit sizes
            // 30% of the time.
            e.descriptor = true;
            e.descriptor_signature = chance(rng, 0.5);
            e.zip64 = chance(rng, 0.3);
            a.what += " descriptor";
            break;
        }
        case 11: {
            auto [name, bytes] = other_format(rng);
            // Both comment lengths are 16-bit, so the bytes are cut to 0xfff0.
            if (chance(rng, 0.5))
                a.comment = bytes.substr(0, 0xfff0);
            else
                e.comment = bytes.substr(0, 0xfff0);
            a.what += " comment " + name;
            break;
        }
        case 12: {  // stored data holding record signatures a streaming reader may stop at
            e.method = 0;
            // Dropping any packed bytes makes write store e.data as is, so the signature really
            // appears in the data.
            e.packed.reset();
            const char* sigs[] = {"PK\7\x08", "PK\3\4", "PK\1\2", "PK\5\6", "PK\6\6", "PK\6\7"};
            e.data += std::string(sigs[below(rng, std::size(sigs))]) + random_bytes(rng, below(rng, 40));
            if (chance(rng, 0.5)) e.descriptor = true;
            a.what += " signature in data";
            break;
        }
        case 13: {
            // Any version-made byte. The needed version is small half the time and any 16-bit
            // value otherwise.
            e.made_version = static_cast<std::uint8_t>(below(rng, 256));
            e.needed = static_cast<std::uint16_t>(chance(rng, 0.5) ? below(rng, 64) : below(rng, 0x10000));
            a.what += " versions";
            break;
        }
        case 15: {
            // Internal attributes: the text bit, other low bits, the high bit, or a random value.
            e.internal = weighted<std::uint16_t>(rng, {{1, 2}, {2, 2}, {3, 1}, {4, 2}, {5, 1}, {0x8000, 1},
                                                       {static_cast<std::uint16_t>(below(rng, 0x10000)), 2}});
            a.what += " internal attributes " + std::to_string(e.internal);
            break;
        }
        case 16: {  // the ZIP64 records' disk numbers
            a.zip64_end = true;
            // Every entry, the pointed-to one included, is redrawn as zip64 or not with even odds.
            for (auto& x : a.entries) x.zip64 = chance(rng, 0.5);
            const std::vector<std::uint32_t> disks = {0, 1, 2, 0xffff, 0xffffffff};
            // Exactly one of the four disk fields in the ZIP64 locator and end record changes.
            switch (below(rng, 4)) {
                case 0: a.locator_disks = pick(rng, disks); break;
                case 1: a.locator_disk = pick(rng, disks); break;
                case 2: a.end64_disk = pick(rng, disks); break;
                default: a.end64_directory_disk = pick(rng, disks); break;
            }
            a.what += " zip64 disks " + std::to_string(a.locator_disk) + "/" + std::to_string(a.locator_disks) + " " +
                      std::to_string(a.end64_disk) + "/" + std::to_string(a.end64_directory_disk);
            break;
        }
        case 17: {  // the ZIP64 end record's versions
            a.zip64_end = true;
            for (auto& x : a.entries) x.zip64 = chance(rng, 0.5);
            const std::vector<std::uint16_t> versions = {0, 10, 20, 45, 46, 51, 62, 63, 64, 0x00ff, 0x032d, 0x0b3f, 0xffff};
            // Each version is taken from the list 70% of the time and is random otherwise.
            a.end64_made = chance(rng, 0.7) ? pick(rng, versions) : static_cast<std::uint16_t>(below(rng, 0x10000));
            a.end64_needed = chance(rng, 0.7) ? pick(rng, versions) : static_cast<std::uint16_t>(below(rng, 0x10000));
            a.what += " zip64 versions " + std::to_string(a.end64_made) + "/" + std::to_string(a.end64_needed);
            break;
        }
        case 18: {  // data inside a folder entry: declared, or a stream that inflates to bytes
            if (!e.name.ends_with('/')) e.name += "/";
            // Directory attributes, with the Unix mode only on host 3.
            e.external = (e.made_on == 3 ? 040755u << 16 : 0) | 0x10;
            const std::string bytes = chance(rng, 0.5) ? kOther : random_bytes(rng, 1 + below(rng, 40));
            e.packed.reset();
            // Stored bytes, deflated bytes, or an empty declared data with a deflate stream of the
            // bytes. In the last case the CRC and uncompressed size in the headers are those of
            // empty data, while the stream inflates to the bytes.
            switch (below(rng, 3)) {
                case 0: e.method = 0; e.data = bytes; break;
                case 1: e.method = 8; e.data = bytes; break;
                default: e.method = 8; e.data.clear(); e.packed = deflated(bytes, 6); break;
            }
            a.what += " folder data";
            break;
        }
        case 19: {  // the local header's own version and time
            // These are used only in the local header; the central header keeps needed, time and
            // date.
            if (chance(rng, 0.5))
                e.local_needed = weighted<std::uint16_t>(rng, {{10, 1}, {20, 1}, {45, 1}, {46, 1}, {50, 1}, {63, 1}, {64, 1},
                                                               {static_cast<std::uint16_t>(below(rng, 0x10000)), 1}});
            if (chance(rng, 0.7)) {
                e.local_time = static_cast<std::uint16_t>(below(rng, 0x10000));
                e.local_date = static_cast<std::uint16_t>(below(rng, 0x10000));
            }
            a.what += " local version and time";
            break;
        }
        case 20: {  // the directory's order
            // A permutation of entry indexes. If a later change in the same mutate adds an entry,
            // the sizes no longer match and write falls back to the natural order.
            std::vector<std::size_t> order(a.entries.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            switch (below(rng, 3)) {
                case 0: std::reverse(order.begin(), order.end()); break;
                // Entries are not empty here, so the rotation point is a valid index.
                case 1: std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(below(rng, order.size())), order.end()); break;
                default: std::shuffle(order.begin(), order.end(), rng); break;
            }
            a.directory_order = order;
            a.what += " directory order";
            break;
        }
        case 21: {  // the comments' bytes: binary, high bytes, text in another code page
            // weighted takes built values, so the random bytes are drawn even when another
            // alternative wins.
            std::string bytes = weighted<std::string>(rng, {{random_bytes(rng, 1 + below(rng, 64)), 3},
                                                            {"\xe9t\xe9 \x82\x8a\x94\xa4", 1},
                                                            {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", 1},
                                                            {std::string("\xff\xfe\x00\x01", 4), 1}});
            // The archive comment or the entry comment, and an entry comment is flagged UTF-8 30%
            // of the time.
            if (chance(rng, 0.5)) {
                a.comment = bytes;
            } else {
                e.comment = bytes;
                if (chance(rng, 0.3)) e.flags |= kUtf8;
            }
            a.what += " comment bytes";
            break;
        }
        case 22: {  // the extra fields' order in each header
            // Reorders the fields given in the Entry. The ZIP64 field write adds stays first.
            std::shuffle(e.local_extra.begin(), e.local_extra.end(), rng);
            if (chance(rng, 0.5)) std::shuffle(e.central_extra.begin(), e.central_extra.end(), rng);
            a.what += " extra order";
            break;
        }
        case 23: {  // bytes after the archive comment: NUL padding (bsdtar into a pipe), or others
            // 70% of the time this is 1 to 10240 NUL bytes, otherwise 1 to 16 random bytes. write
            // puts them after the comment, outside the comment length.
            a.after_end = chance(rng, 0.7) ? std::string(1 + below(rng, 10240), '\0') : random_bytes(rng, 1 + below(rng, 16));
            a.what += " " + std::to_string(a.after_end.size()) + " bytes after the end";
            break;
        }
        default: {
            // Marks each entry zip64 with probability 0.7 and writes the ZIP64 end records.
            a.zip64_end = true;
            for (auto& x : a.entries) x.zip64 = chance(rng, 0.7);
            a.what += " zip64";
            break;
        }
    }
}

}  // namespace

// --- writing ----------------------------------------------------------------------------------

std::string write(const Archive& archive) {
    // Works on a copy, so planting can rewrite entry data and write again. `Placed` keeps, per
    // entry, the local header offset, the data offset, the stored bytes and the CRC the central
    // directory needs.
    Archive a = archive;
    std::string out = a.prefix;
    struct Placed {
        std::uint64_t offset, data_at;
        std::string packed;
        std::uint32_t crc;
    };
    std::vector<Placed> placed;
    for (const auto& e : a.entries) {
        out += e.before;
        // The CRC is always of e.data, even when explicit packed bytes are stored, so for a
        // crafted stream the headers can disagree with what it inflates to.
        Placed p{out.size(), 0, packed_of(e), crc_of(e.data)};
        // A local-only name replaces the name in this header only.
        const std::string& lname = e.local_name ? *e.local_name : e.name;
        std::string lextra;
        // The local ZIP64 field holds the uncompressed size then the compressed size, both 0 when
        // a descriptor carries them.
        if (e.zip64) {
            put16(lextra, 0x0001);
            put16(lextra, 16);
            put64(lextra, e.descriptor ? 0 : e.data.size());
            put64(lextra, e.descriptor ? 0 : p.packed.size());
        }
        for (const auto& x : e.local_extra) {
            put16(lextra, x.id);
            put16(lextra, static_cast<std::uint32_t>(x.data.size()));
            lextra += x.data;
        }
        // The descriptor bit comes from e.descriptor, not e.flags, unless local_flags gives the
        // whole local flags word.
        const std::uint16_t flags = e.local_flags ? *e.local_flags
                                                  : static_cast<std::uint16_t>((e.flags & ~kDescriptorFlag) |
                                                                               (e.descriptor ? kDescriptorFlag : 0));
        const std::uint16_t local_needed = e.local_needed ? *e.local_needed : e.needed;
        put32(out, 0x04034b50);
        // ZIP64 entries declare at least version 45.
        put16(out, e.zip64 ? std::max<std::uint16_t>(local_needed, 45) : local_needed);
        put16(out, flags);
        put16(out, e.method);
        put16(out, e.local_time ? *e.local_time : e.time);
        put16(out, e.local_date ? *e.local_date : e.date);
        // With a descriptor, the CRC and sizes are 0 here. Under ZIP64 the size fields hold the
        // marker instead, even when a descriptor follows.
        put32(out, e.descriptor ? 0 : p.crc);
        put32(out, e.zip64 ? kMarker32 : e.descriptor ? 0 : static_cast<std::uint32_t>(p.packed.size()));
        put32(out, e.zip64 ? kMarker32 : e.descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(lname.size()));
        put16(out, static_cast<std::uint32_t>(lextra.size()));
        out += lname + lextra;
        // Recorded so planting can find which stored data covers plant_at.
        p.data_at = out.size();
        out += p.packed;
        // Descriptor: optional signature, CRC, then the compressed and uncompressed sizes, 8 bytes
        // each under ZIP64 and 4 otherwise.
        if (e.descriptor) {
            if (e.descriptor_signature) put32(out, 0x08074b50);
            put32(out, p.crc);
            if (e.zip64) {
                put64(out, p.packed.size());
                put64(out, e.data.size());
            } else {
                put32(out, static_cast<std::uint32_t>(p.packed.size()));
                put32(out, static_cast<std::uint32_t>(e.data.size()));
            }
        }
        placed.push_back(std::move(p));
    }
    out += a.before_directory;

    // The planted blob goes into the stored entry whose data covers its place; the archive is
    // written again with that data, which keeps every length.
    if (!a.planted.empty()) {
        for (std::size_t i = 0; i < a.entries.size(); ++i) {
            Entry& e = a.entries[i];
            // Only a stored entry without explicit packed bytes whose data spans the whole blob
            // qualifies. Example: data at 41, plant_at 512 and a 100-byte blob replace data bytes
            // 471 to 570. The replacement keeps the data's length, so every offset from the first
            // pass still holds.
            if (e.method != 0 || e.packed || placed[i].data_at > a.plant_at ||
                placed[i].data_at + e.data.size() < a.plant_at + a.planted.size())
                continue;
            e.data.replace(a.plant_at - placed[i].data_at, a.planted.size(), a.planted);
            a.planted.clear();
            // planted is cleared first, so the second write takes this branch no more.
            return write(a);
        }
    }

    const std::uint64_t dir_at = out.size();
    std::vector<std::size_t> order = a.directory_order;
    // A missing order, or one from before entries were added, becomes the identity order.
    if (order.size() != a.entries.size()) {
        order.resize(a.entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    for (const std::size_t i : order) {
        const Entry& e = a.entries[i];
        const Placed& p = placed[i];
        std::string cextra;
        // The central ZIP64 field always holds all three 64-bit values (24 bytes): uncompressed
        // size, compressed size and local header offset. This matches the three fields set to the
        // marker below.
        if (e.zip64) {
            put16(cextra, 0x0001);
            put16(cextra, 24);
            put64(cextra, e.data.size());
            put64(cextra, p.packed.size());
            put64(cextra, p.offset);
        }
        for (const auto& x : e.central_extra) {
            put16(cextra, x.id);
            put16(cextra, static_cast<std::uint32_t>(x.data.size()));
            cextra += x.data;
        }
        put32(out, 0x02014b50);
        put16(out, static_cast<std::uint32_t>(e.made_on) << 8 | e.made_version);
        put16(out, e.zip64 ? std::max<std::uint16_t>(e.needed, 45) : e.needed);
        // The central flags ignore local_flags; only e.flags and e.descriptor count here.
        put16(out, static_cast<std::uint16_t>((e.flags & ~kDescriptorFlag) | (e.descriptor ? kDescriptorFlag : 0)));
        put16(out, e.method);
        put16(out, e.time);
        put16(out, e.date);
        put32(out, p.crc);
        put32(out, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(p.packed.size()));
        put32(out, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(cextra.size()));
        put16(out, static_cast<std::uint32_t>(e.comment.size()));
        // Disk number start is always 0.
        put16(out, 0);
        put16(out, e.internal);
        put32(out, e.external);
        put32(out, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(p.offset));
        out += e.name + cextra + e.comment;
    }
    const std::uint64_t dir_size = out.size() - dir_at;
    const std::uint64_t count = a.entries.size();
    // ZIP64 end record: 56 bytes, with a size field of 44 that excludes the signature and the size
    // itself. Both entry counts are the same. The 20-byte locator follows and points back at the
    // record's offset.
    if (a.zip64_end) {
        const std::uint64_t end64_at = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, a.end64_made);
        put16(out, a.end64_needed);
        put32(out, a.end64_disk);
        put32(out, a.end64_directory_disk);
        put64(out, count);
        put64(out, count);
        put64(out, dir_size);
        put64(out, dir_at);
        put32(out, 0x07064b50);
        put32(out, a.locator_disk);
        put64(out, end64_at);
        put32(out, a.locator_disks);
    }
    // The end record's disk fields are 0. With ZIP64 the count, size and offset are saturated to
    // 0xffff and the marker; otherwise the count is cut to 16 bits.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, a.zip64_end ? 0xffff : static_cast<std::uint32_t>(count & 0xffff));
    put16(out, a.zip64_end ? 0xffff : static_cast<std::uint32_t>(count & 0xffff));
    put32(out, a.zip64_end ? kMarker32 : static_cast<std::uint32_t>(dir_size));
    put32(out, a.zip64_end ? kMarker32 : static_cast<std::uint32_t>(dir_at));
    put16(out, static_cast<std::uint32_t>(a.comment.size()));
    out += a.comment;
    // These trailing bytes fall after the comment length, so readers see them as extra data beyond
    // the end record.
    out += a.after_end;
    return out;
}

// --- reading real tools' archives -------------------------------------------------------------

std::optional<Archive> read(std::string_view bytes) {
    // A ZIP needs at least the 22-byte end record.
    if (bytes.size() < 22) return std::nullopt;
    // Scans backward from the last place a whole end record fits, one byte at a time, and stops at
    // the first signature found.
    std::size_t end = bytes.size() - 22;
    while (get32(bytes, end) != 0x06054b50) {
        if (end == 0) return std::nullopt;
        --end;
    }
    Archive a;
    // The comment is every byte after the fixed 22-byte record, so any trailing bytes become part
    // of it.
    a.comment = std::string(bytes.substr(end + 22));
    std::uint64_t count = get16(bytes, end + 10), dir_at = get32(bytes, end + 16);
    // A ZIP64 locator sits 20 bytes before the end record, and its 64-bit record offset is 12
    // bytes before it. In the ZIP64 record, the total entry count is at +32 and the directory
    // offset at +48.
    if (end >= 20 && get32(bytes, end - 20) == 0x07064b50) {
        const std::uint64_t end64 = get64(bytes, end - 12);
        if (end64 + 56 > bytes.size()) return std::nullopt;
        count = get64(bytes, end64 + 32);
        dir_at = get64(bytes, end64 + 48);
        a.zip64_end = true;
    }
    // Walks id and length pairs within [at, at + len). The ZIP64 field (0x0001) is not kept,
    // because write builds its own; it only sets `zip64`. A field running past the end fails, and
    // 1 to 3 leftover bytes are ignored.
    const auto extras = [&](std::size_t at, std::size_t len, std::vector<Extra>& out, bool& zip64) {
        for (std::size_t p = at; p + 4 <= at + len;) {
            const std::uint16_t id = static_cast<std::uint16_t>(get16(bytes, p));
            const std::size_t n = get16(bytes, p + 2);
            if (p + 4 + n > at + len) return false;
            if (id == 0x0001)
                zip64 = true;
            else
                out.push_back({id, std::string(bytes.substr(p + 4, n))});
            p += 4 + n;
        }
        return true;
    };
    // `at` walks the central directory entry by entry.
    std::size_t at = dir_at, previous_end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each of the `count` entries must be a full 46-byte central header with its signature, or
        // the read fails.
        if (at + 46 > bytes.size() || get32(bytes, at) != 0x02014b50) return std::nullopt;
        Entry e;
        e.made_version = static_cast<std::uint8_t>(get16(bytes, at + 4) & 0xff);
        e.made_on = static_cast<std::uint8_t>(get16(bytes, at + 4) >> 8);
        e.needed = static_cast<std::uint16_t>(get16(bytes, at + 6));
        e.flags = static_cast<std::uint16_t>(get16(bytes, at + 8));
        // descriptor is taken from the central flags alone; descriptors after the data are never
        // parsed.
        e.descriptor = e.flags & kDescriptorFlag;
        e.method = static_cast<std::uint16_t>(get16(bytes, at + 10));
        e.time = static_cast<std::uint16_t>(get16(bytes, at + 12));
        e.date = static_cast<std::uint16_t>(get16(bytes, at + 14));
        std::uint64_t csize = get32(bytes, at + 20), usize = get32(bytes, at + 24);
        const std::size_t nlen = get16(bytes, at + 28), xlen = get16(bytes, at + 30), clen = get16(bytes, at + 32);
        e.internal = static_cast<std::uint16_t>(get16(bytes, at + 36));
        e.external = get32(bytes, at + 38);
        std::uint64_t offset = get32(bytes, at + 42);
        // The name, extra and comment must all lie inside the bytes.
        if (at + 46 + nlen + xlen + clen > bytes.size()) return std::nullopt;
        e.name = std::string(bytes.substr(at + 46, nlen));
        bool zip64 = false;
        if (!extras(at + 46 + nlen, xlen, e.central_extra, zip64)) return std::nullopt;
        if (zip64) {
            // The ZIP64 field holds, in order, those of the sizes and offset that are marked.
            std::size_t p = at + 46 + nlen;
            while (get16(bytes, p) != 0x0001) p += 4 + get16(bytes, p + 2);
            p += 4;
            // Only fields holding the marker have values in the ZIP64 field, in the order
            // uncompressed size, compressed size, offset.
            if (usize == kMarker32) usize = get64(bytes, p), p += 8;
            if (csize == kMarker32) csize = get64(bytes, p), p += 8;
            if (offset == kMarker32) offset = get64(bytes, p);
            e.zip64 = true;
        }
        e.comment = std::string(bytes.substr(at + 46 + nlen + xlen, clen));
        at += 46 + nlen + xlen + clen;
        // Only the local header's name and extra lengths are read. Its other fields are not kept,
        // so local_name and the local-only overrides stay unset.
        if (offset + 30 > bytes.size() || get32(bytes, offset) != 0x04034b50) return std::nullopt;
        const std::size_t lnlen = get16(bytes, offset + 26), lxlen = get16(bytes, offset + 28);
        bool local64 = false;
        if (!extras(offset + 30 + lnlen, lxlen, e.local_extra, local64)) return std::nullopt;
        const std::size_t data_at = offset + 30 + lnlen + lxlen;
        if (data_at + csize > bytes.size()) return std::nullopt;
        const std::string_view packed = bytes.substr(data_at, csize);
        // Stored data is kept as is, deflated data is inflated to exactly usize bytes, and any
        // other method keeps its bytes in packed so write reproduces them unchanged.
        if (e.method == 0) {
            e.data = std::string(packed);
        } else if (e.method == 8) {
            auto data = inflated(packed, usize);
            if (!data) return std::nullopt;
            e.data = *data;
        } else {
            e.packed = std::string(packed);
        }
        // Bytes before the first directory entry's local header become the prefix. Gaps between
        // entries are not recovered.
        if (i == 0) a.prefix = std::string(bytes.substr(0, offset));
        (void)previous_end;
        a.entries.push_back(std::move(e));
    }
    return a;
}

// --- the grammar ------------------------------------------------------------------------------

Archive generate(Rng& rng) {
    // Styles are weighted 3, 3, 2, 2, 2, 1 and 2 out of 15. Names are all UTF-8-leaning (kind 1)
    // 30% of the time.
    Archive a;
    const Style style = weighted<Style>(rng, {{Style::InfoZip, 3}, {Style::Python, 3}, {Style::Bsdtar, 2}, {Style::SevenZip, 2},
                                              {Style::Jar, 2}, {Style::InfoZip23, 1}, {Style::PythonWindows, 2}});
    // Indexed by Style's value, so it must follow the enum's order.
    const char* styles[] = {"info-zip", "python", "bsdtar", "7-zip", "jar", "info-zip 2.3", "python on windows"};
    a.what = std::string("style ") + styles[static_cast<int>(style)];
    const int name_kind = chance(rng, 0.3) ? 1 : 0;
    // Entry counts 0, 1, 2, 3, 5 and 8 with weights 1, 6, 6, 4, 2 and 1 out of 20.
    const std::size_t n = weighted<std::size_t>(rng, {{0, 1}, {1, 6}, {2, 6}, {3, 4}, {5, 2}, {8, 1}});
    for (std::size_t i = 0; i < n; ++i) a.entries.push_back(sound_entry(rng, style, i == 0, name_kind));
    // The name passes run before the optional comment and ZIP64 choice. They are not run again
    // after mutate, so crafted names can collide.
    make_names_distinct(a);
    make_paths_fit(a);
    if (chance(rng, 0.08)) a.comment = "archive comment";
    // 8% of archives are ZIP64 throughout: every entry plus the end records.
    if (chance(rng, 0.08)) {
        a.zip64_end = true;
        for (auto& e : a.entries) e.zip64 = true;
    }
    return a;
}

void mutate(Archive& archive, Rng& rng) {
    // One change 60% of the time, two 30% and three 10%. Later changes may override earlier ones
    // on the same entry.
    const std::size_t changes = weighted<std::size_t>(rng, {{1, 6}, {2, 3}, {3, 1}});
    for (std::size_t i = 0; i < changes; ++i) craft_one(archive, rng);
}

void mutate_bytes(std::string& bytes, Rng& rng) {
    // One to four edits to the written bytes, stopping early if they become empty.
    const std::size_t changes = 1 + below(rng, 4);
    for (std::size_t i = 0; i < changes && !bytes.empty(); ++i) {
        const std::size_t at = below(rng, bytes.size());
        switch (below(rng, 3)) {
            // Flips one bit, inserts 1 to 4 random bytes, or erases 1 to 4 bytes (cut short at the
            // end). Insertions and erasures shift every later offset.
            case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(rng, 8))); break;
            case 1: bytes.insert(at, random_bytes(rng, 1 + below(rng, 4))); break;
            default: bytes.erase(at, 1 + below(rng, 4)); break;
        }
    }
}

}  // namespace zipdiff
