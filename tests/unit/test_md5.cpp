// MD5: the RFC 1321 test suite, padding boundaries against coreutils, piecewise feeding.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "md5.h"

namespace {

// The local buffer has one byte beyond MD5_HEX_LEN for the terminator, which the conversion to
// std::string on return needs to find the end.
std::string md5_of(const std::string &data) {
    char hex[MD5_HEX_LEN + 1];
    md5_text(data.data(), data.size(), hex);
    return hex;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char *input;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite) EXPECT_EQ(md5_of(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, MillionAs) {
    // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding has to fill a block of its
    // own.
    EXPECT_EQ(md5_of(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

// Every split of the input into two updates gives the one-shot digest, also across blocks.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
    std::string data;
    // The cast wraps values modulo 256 (i = 37 gives 262, stored as 6). As 7 is odd, all 200 bytes
    // differ, so a lost or moved byte changes the input.
    for (int i = 0; i < 200; i++) data += static_cast<char>(i * 7 + 3);
    std::string whole = md5_of(data);
    // Both ends are included: at cut 0 the first update is empty, at cut 200 the second.
    for (size_t cut = 0; cut <= data.size(); cut++) {
        md5_ctx_t ctx;
        md5_init(&ctx);
        md5_update(&ctx, data.data(), cut);
        md5_update(&ctx, data.data() + cut, data.size() - cut);
        uint8_t digest[MD5_DIGEST_LEN];
        md5_final(&ctx, digest);
        char hex[MD5_HEX_LEN + 1];
        md5_hex(digest, hex);
        ASSERT_EQ(hex, whole) << "split at " << cut;
    }
}

// Lengths around the padding boundaries (55, 56, 63, 64, 119, 120 ...) against md5sum.
TEST(Md5, PaddingBoundariesMatchCoreutils) {
    FILE *probe = popen("md5sum --version >/dev/null 2>&1 && echo yes", "r");
    char yes[8] = {0};
    if (probe) {
        if (!fgets(yes, sizeof(yes), probe)) yes[0] = 0;
        pclose(probe);
    }
    if (yes[0] != 'y') GTEST_SKIP() << "md5sum not available";
    // With 55 bytes, the 0x80 marker and the 8-byte length just fill one block (55 + 1 + 8 = 64);
    // 56 bytes need a second. The same step recurs at 119 and 120.
    for (int len = 0; len <= 130; len++) {
        std::string data(static_cast<size_t>(len), 'x');
        for (int i = 0; i < len; i++) data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        // The data is only lowercase letters, so the single quotes cannot be broken, and printf
        // '%s' adds no newline that would alter the digest.
        std::string cmd = "printf '%s' '" + data + "' | md5sum";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[64] = {0};
        ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
        pclose(p);
        // md5sum prints a file name after the digest, so just the first 32 characters are
        // compared.
        EXPECT_EQ(md5_of(data), std::string(line, 32)) << "length " << len;
    }
}

}  // namespace
