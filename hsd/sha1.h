#pragma once
// Streaming SHA-1 through OpenSSL's SHA-1 functions (they use the CPU's SHA instructions). The
// structural hash takes one digest per struct, of some 100 bytes: OpenSSL's EVP interface costs
// more per digest there (a provider call on every start) than the blocks themselves, so this
// holds the plain SHA-1 state by value and restarts it in place. One object is reused for many
// digests: `reset` starts the next one.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>

namespace hsd {

using Digest = std::array<std::uint8_t, 20>;

class Sha1 {
public:
    Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void reset();
    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Digest finish();

    [[nodiscard]] static Digest of(std::span<const std::uint8_t> bytes);

    // Ends the digest like `update(buffer.first(length))` and `finish`. For many short digests: when
    // every update so far was of whole 64-byte blocks and `buffer` has `kPaddingRoom` bytes to spare
    // behind the message's last `length` bytes, SHA-1's padding goes there and the rest of the
    // message passes through the block function in one call, where an update and `finish` would
    // each enter it, and copy through the context's buffer, on their own. `buffer`'s bytes past
    // `length` are overwritten.
    static constexpr std::size_t kPaddingRoom = 72;
    [[nodiscard]] Digest finish_gathered(std::span<std::uint8_t> buffer, std::size_t length);

private:
    // The digest held in the chaining state, once the padding has gone through.
    [[nodiscard]] Digest state_digest() const;

    SHA_CTX ctx_;
};

}  // namespace hsd
