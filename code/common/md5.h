#pragma once

#include <cstddef>
#include <cstdint>

// MD5 message digest (RFC 1321): init, any number of updates, final.

constexpr int MD5_DIGEST_LEN = 16;
constexpr int MD5_HEX_LEN = 32;  // lowercase hexadecimal text, without its terminator

struct md5_ctx_t {
    uint32_t state[4];   // A, B, C, D
    uint64_t count;      // bytes fed so far
    uint8_t buffer[64];  // bytes of the block not yet complete
};

void md5_init(md5_ctx_t *ctx);
void md5_update(md5_ctx_t *ctx, const void *data, size_t len);
// Pads, writes the 16-byte digest and leaves ctx reset to a fresh start.
void md5_final(md5_ctx_t *ctx, uint8_t digest[MD5_DIGEST_LEN]);
// The digest as 32 lowercase hexadecimal characters and a terminating zero (33 bytes).
void md5_hex(const uint8_t digest[MD5_DIGEST_LEN], char out[MD5_HEX_LEN + 1]);
// Digest text of len bytes at data, in one step (33 bytes at out).
void md5_text(const void *data, size_t len, char out[MD5_HEX_LEN + 1]);
