// The web interface's TLS identity: made once, private, kept across starts, its fingerprint as a
// technician reads it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "tls_cert.h"

namespace {

struct tls_dir_test : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/boxweb-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const char *f : {TLS_KEY_FILE, TLS_CERT_FILE}) unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    mode_t mode(const char *file) {
        struct stat st {};
        EXPECT_EQ(stat((dir + "/" + file).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(tls_dir_test, MadeOnceKeptPrivateAndReadBack) {
    std::string why, cert;
    EXPECT_FALSE(tls_load_cert(dir, cert, why));  // nothing made yet, and asking makes nothing
    std::string key1, cert1, key2, cert2;
    ASSERT_TRUE(tls_load_or_make(dir, key1, cert1, why)) << why;
    EXPECT_EQ(mode(TLS_KEY_FILE), 0600u);
    EXPECT_EQ(mode(TLS_CERT_FILE), 0644u);
    EXPECT_NE(key1.find("PRIVATE KEY-----"), std::string::npos);
    const std::string fp = tls_fingerprint(cert1);
    EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
    // The next start takes the same identity: the fingerprint a technician noted stays true.
    ASSERT_TRUE(tls_load_or_make(dir, key2, cert2, why)) << why;
    EXPECT_EQ(key2, key1);
    EXPECT_EQ(tls_fingerprint(cert2), fp);
    ASSERT_TRUE(tls_load_cert(dir, cert, why));
    EXPECT_EQ(tls_fingerprint(cert), fp);
}

TEST_F(tls_dir_test, ABrokenCertificateIsAnErrorNotAQuietNewIdentity) {
    std::string why, key, cert;
    ASSERT_TRUE(tls_load_or_make(dir, key, cert, why)) << why;
    std::ofstream(dir + "/" + TLS_CERT_FILE) << "-----BEGIN CERTIFICATE-----\nnot one\n";
    EXPECT_FALSE(tls_load_or_make(dir, key, cert, why));
    EXPECT_NE(why.find("holds no certificate"), std::string::npos) << why;
    EXPECT_EQ(tls_fingerprint(""), "");
    // A key without its certificate: both made afresh.
    unlink((dir + "/" + TLS_CERT_FILE).c_str());
    ASSERT_TRUE(tls_load_or_make(dir, key, cert, why)) << why;
    EXPECT_FALSE(tls_fingerprint(cert).empty());
}

}  // namespace
