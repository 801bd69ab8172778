#pragma once
// Streaming SHA-1 through OpenSSL's EVP interface (it uses the CPU's SHA instructions). One object
// is reused for many digests: `reset` starts the next one without a new context.

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace hsd {

using Digest = std::array<std::uint8_t, 20>;

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void reset();
    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Digest finish();

    [[nodiscard]] static Digest of(std::span<const std::uint8_t> bytes);

private:
    evp_md_ctx_st* ctx_;
};

}  // namespace hsd
