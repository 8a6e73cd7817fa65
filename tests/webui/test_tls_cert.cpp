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
#include <vector>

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
    ASSERT_TRUE(tls_load_or_make(dir, {}, key1, cert1, why)) << why;
    EXPECT_EQ(mode(TLS_KEY_FILE), 0600u);
    EXPECT_EQ(mode(TLS_CERT_FILE), 0644u);
    EXPECT_NE(key1.find("PRIVATE KEY-----"), std::string::npos);
    const std::string fp = tls_fingerprint(cert1);
    EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
    // The next start takes the same identity: the fingerprint a technician noted stays true.
    ASSERT_TRUE(tls_load_or_make(dir, {}, key2, cert2, why)) << why;
    EXPECT_EQ(key2, key1);
    EXPECT_EQ(tls_fingerprint(cert2), fp);
    ASSERT_TRUE(tls_load_cert(dir, cert, why));
    EXPECT_EQ(tls_fingerprint(cert), fp);
}

TEST_F(tls_dir_test, ABrokenCertificateIsAnErrorNotAQuietNewIdentity) {
    std::string why, key, cert;
    ASSERT_TRUE(tls_load_or_make(dir, {}, key, cert, why)) << why;
    std::ofstream(dir + "/" + TLS_CERT_FILE) << "-----BEGIN CERTIFICATE-----\nnot one\n";
    EXPECT_FALSE(tls_load_or_make(dir, {}, key, cert, why));
    EXPECT_NE(why.find("holds no certificate"), std::string::npos) << why;
    EXPECT_EQ(tls_fingerprint(""), "");
    // A key without its certificate: both made afresh.
    unlink((dir + "/" + TLS_CERT_FILE).c_str());
    ASSERT_TRUE(tls_load_or_make(dir, {}, key, cert, why)) << why;
    EXPECT_FALSE(tls_fingerprint(cert).empty());
}

// The certificate names the box's addresses and host names; when they change it is made
// afresh for the same key, so that only the certificate's fingerprint changes.
TEST_F(tls_dir_test, NamesTheBoxAndFollowsItsAddressesWithTheSameKey) {
    std::string why, key1, cert1, key2, cert2, key3, cert3;
    ASSERT_TRUE(tls_load_or_make(dir, {"192.168.1.10", "box.site.test"}, key1, cert1, why)) << why;
    EXPECT_EQ(tls_cert_names(cert1), (std::vector<std::string>{"192.168.1.10", "box.site.test"}));
    ASSERT_TRUE(tls_load_or_make(dir, {"box.site.test", "192.168.1.10"}, key2, cert2, why)) << why;
    EXPECT_EQ(cert2, cert1);  // the same names in another order: kept
    ASSERT_TRUE(tls_load_or_make(dir, {"192.168.1.10", "10.0.0.2", "box.site.test"}, key3, cert3, why))
        << why;
    EXPECT_EQ(tls_cert_names(cert3), (std::vector<std::string>{"10.0.0.2", "192.168.1.10", "box.site.test"}));
    EXPECT_EQ(key3, key1);
    EXPECT_NE(tls_fingerprint(cert3), tls_fingerprint(cert1));
    std::string on_disk;
    ASSERT_TRUE(tls_load_cert(dir, on_disk, why));
    EXPECT_EQ(on_disk, cert3);
}

TEST(tls_state_dir, MadePrivateWhenItsParentIsThereElseSaysWhatToDo) {
    char tmpl[] = "/tmp/boxweb-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string parent = tmpl, dir = parent + "/boxweb", deeper = parent + "/lib/boxweb";
    std::string why;
    ASSERT_TRUE(tls_state_dir(dir, why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(tls_state_dir(dir, why)) << why;
    EXPECT_FALSE(tls_state_dir(deeper, why));
    EXPECT_EQ(why, "no state directory " + deeper + " and no " + parent + "/lib: make it (mkdir -m 0700 " +
                       deeper + ", owned by the user boxweb), or name another with --state-dir");
    rmdir(dir.c_str());
    rmdir(parent.c_str());
}

}  // namespace
