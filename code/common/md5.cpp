// MD5 message digest, RFC 1321.
#include "md5.h"

#include <cstring>

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation of each step, four per round.
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// c must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the amounts in
// S run from 4 to 23.
constexpr uint32_t rotl(uint32_t x, int c) {
    return (x << c) | (x >> (32 - c));
}

// Builds the word from single bytes, so neither the host's byte order nor the alignment of p
// matters: 01 02 03 04 gives 0x04030201.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One 64-byte block into the state.
void md5_transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        // Each round mixes b, c and d differently and reads all 16 words once, in its own order k:
        // round 1 starts at words 1, 6, 11 (i = 16, 17, 18), round 2 at 5, 8, 11.
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // Taken before the registers shift, because it needs the old a; additions wrap modulo
        // 2^32, as the algorithm requires.
        uint32_t sum = a + f + x[k] + T[i];
        a = d;
        d = c;
        c = b;
        b = b + rotl(sum, S[round][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_init(md5_ctx_t *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void md5_update(md5_ctx_t *ctx, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Fill level of the buffer, read before count grows; count alone records it.
    size_t have = static_cast<size_t>(ctx->count % 64);
    ctx->count += len;
    if (have) {
        size_t take = 64 - have < len ? 64 - have : len;
        memcpy(ctx->buffer + have, p, take);
        p += take;
        len -= take;
        // The block is still incomplete: its bytes wait in the buffer for the next call.
        if (have + take < 64) return;
        md5_transform(ctx->state, ctx->buffer);
    }
    // Whole blocks are hashed straight from the caller's memory, without passing through the
    // buffer.
    for (; len >= 64; p += 64, len -= 64) md5_transform(ctx->state, p);
    // The buffer holds nothing pending here, so the tail of at most 63 bytes goes to its start.
    if (len) memcpy(ctx->buffer, p, len);
}

void md5_final(md5_ctx_t *ctx, uint8_t digest[MD5_DIGEST_LEN]) {
    // A one bit, zeros up to 56 bytes mod 64, then the message length in bits (little-endian).
    uint64_t bits = ctx->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = static_cast<size_t>(ctx->count % 64);
    // Padding takes 1 to 64 bytes: have = 3 adds 53, while have = 60 adds 60 and spills into a
    // further block. This call raises count, which is why bits was computed first.
    md5_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t length[8];
    put_le32(length, static_cast<uint32_t>(bits));
    put_le32(length + 4, static_cast<uint32_t>(bits >> 32));
    // These 8 bytes complete the last block, so the state is final only after this call.
    md5_update(ctx, length, sizeof(length));
    for (int i = 0; i < 4; i++) put_le32(digest + 4 * i, ctx->state[i]);
    md5_init(ctx);
}

void md5_hex(const uint8_t digest[MD5_DIGEST_LEN], char out[MD5_HEX_LEN + 1]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LEN; i++) {
        // High nibble first: 0xa7 becomes "a7".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[MD5_HEX_LEN] = 0;
}

void md5_text(const void *data, size_t len, char out[MD5_HEX_LEN + 1]) {
    md5_ctx_t ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(&ctx, digest);
    md5_hex(digest, out);
}
