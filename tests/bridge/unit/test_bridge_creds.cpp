// Device credentials, the per-source bound on failed logins, the clip folder's pruning and the
// discovery messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge_creds.h"
#include "bridge_discovery.h"
#include "bridge_http.h"
#include "bridge_verify.h"

namespace {

std::string temp_dir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
    // caller gets a copy as a string, or an empty string when no folder could be made.
    char tmpl[] = "/tmp/bridge-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The pool's finished jobs until there are n (each announced on wake).
void collect(verify_pool &pool, int wake, size_t n, std::vector<verify_job_t> &done) {
    // An eventfd adds up its wakes, so one read may stand for several finished jobs; the loop
    // therefore counts the jobs taken, not the wakes. A failed ASSERT leaves only this function,
    // so callers that go on to use the jobs rely on their own checks.
    for (int waits = 0; done.size() < n && waits < 1000; waits++) {
        pollfd p{wake, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        uint64_t count;
        ASSERT_EQ(read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
        for (verify_job_t &j : pool.take()) done.push_back(j);
    }
}

TEST(BridgeCredentials, AddedDevicesLogInWithTheirPasswordOnly) {
    // sodium_init returns 0 the first time and 1 when another test has already run it; only a
    // negative value is a failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    const std::string dir = temp_dir();
    const std::string file = dir + "/devices";
    std::string why;
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-01", "first", why), 0) << why;
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-02", "second", why), 0) << why;
    ASSERT_EQ(credentials_add(file, "00-00-00-00-00-01", "renewed", why), 0) << why;  // replaces the line
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone,
    // as the file holds password hashes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = slurp(file);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find("renewed"), std::string::npos);
    // The other device's line must survive the rewrite that renewed the first one.
    EXPECT_NE(text.find("00-00-00-00-00-02 $argon2id$"), std::string::npos);
    credentials c;
    ASSERT_TRUE(c.load(file, why)) << why;
    EXPECT_EQ(c.size(), 2u);
    using v = credentials::verdict;
    EXPECT_EQ(c.check("00-00-00-00-00-01", "renewed"), v::ok);
    EXPECT_EQ(c.check("00-00-00-00-00-01", "renewed"), v::ok);  // the verified digest
    // A successful check has gone before, so these show that a remembered password does not let
    // through the replaced one, a longer one or another device's.
    EXPECT_EQ(c.check("00-00-00-00-00-01", "first"), v::wrong_password);
    EXPECT_EQ(c.check("00-00-00-00-00-01", "renewedX"), v::wrong_password);
    EXPECT_EQ(c.check("00-00-00-00-00-02", "renewed"), v::wrong_password);
    EXPECT_EQ(c.check("00-00-00-00-00-03", "second"), v::unknown_device);
    EXPECT_EQ(c.check("00-00-00-00-00-02", ""), v::wrong_password);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BridgeCredentials, RefusesBadNamesAndBadFiles) {
    std::string why;
    // A blank or tab would split the line in the devices file. In MQTT topics, where the name is
    // used too, a slash separates levels, and + and # are wildcards.
    for (const char *bad : {"", "a b", "a]", "[a", "a/b", ".a", "a+b", "a#", "tab\tname"})
        EXPECT_EQ(credentials_add("/nonexistent-dir/devices", bad, "pw", why), 1) << bad;
    const std::string dir = temp_dir();
    { std::ofstream(dir + "/devices") << "# comment\n\nonly-a-name\n"; }
    credentials c;
    EXPECT_FALSE(c.load(dir + "/devices", why));
    // Comment and blank lines count: the name without a hash stands on the third line, and the
    // message must say so.
    EXPECT_NE(why.find(":3:"), std::string::npos) << why;
    EXPECT_FALSE(c.load(dir + "/missing", why));
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BridgeCredentials, HashesVerifiedOffTheLoopThenRemembered) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/devices";
    std::string why;
    ASSERT_EQ(credentials_add(file, "d1", "right", why), 0) << why;
    credentials c;
    ASSERT_TRUE(c.load(file, why)) << why;
    std::string hash;
    // quick() never gives a verdict on a password it has not seen verified; it hands out the
    // stored hash for a worker to check.
    ASSERT_EQ(c.quick("d1", "right", hash), credentials::verdict::needs_hash);
    std::string stand_in;
    EXPECT_EQ(c.quick("d9", "right", stand_in), credentials::verdict::unknown_device);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(stand_in.rfind("$argon2id$", 0), 0u);  // an unknown device costs a hash too
    // The descriptor is made before the pool and closed after the inner block has destroyed it, so
    // the workers never signal a closed one.
    const int wake = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    std::vector<verify_job_t> done;
    {
        verify_pool pool(2, wake);
        pool.submit({5, 1, "a", "d1", hash, "right"});
        pool.submit({6, 2, "a", "d1", hash, "wrong"});
        // A malformed hash must still come back as a finished job with ok false; if it were
        // dropped, collect() would wait in vain for the third.
        pool.submit({7, 3, "a", "d1", "not a hash", "right"});
        collect(pool, wake, 3, done);
    }
    close(wake);
    ASSERT_EQ(done.size(), 3u);
    // Two workers may finish in either order, so results are told apart by serial, not by
    // position.
    for (const verify_job_t &j : done) EXPECT_EQ(j.ok, j.serial == 1) << j.serial;
    c.remember("d1", "right");
    EXPECT_EQ(c.quick("d1", "right", hash), credentials::verdict::ok);
    // A mismatch with the remembered password is no refusal yet: it goes back to the full hash
    // check.
    EXPECT_EQ(c.quick("d1", "wrong", hash), credentials::verdict::needs_hash);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BridgeAttempts, BoundPerSourceWithinTheWindow) {
    attempt_bound a(3, std::chrono::seconds(60));
    const auto t0 = attempt_bound::clock::now();
    // Times are passed in, so a minute's window is tested without waiting. Two failures stay under
    // the bound of three.
    for (int i = 0; i < 2; i++) a.failed("10.0.0.1", t0);
    EXPECT_FALSE(a.blocked("10.0.0.1", t0));
    a.failed("10.0.0.1", t0 + std::chrono::seconds(59));
    EXPECT_TRUE(a.blocked("10.0.0.1", t0 + std::chrono::seconds(59)));
    EXPECT_FALSE(a.blocked("10.0.0.2", t0 + std::chrono::seconds(59)));
    // The failure at second 59 does not prolong the block: at second 60 the two from t0 have
    // lapsed.
    EXPECT_FALSE(a.blocked("10.0.0.1", t0 + std::chrono::seconds(60)));  // window over
}

TEST(BridgeAttempts, AttemptsInFlightCountAndEachDeviceHasItsOwn) {
    attempt_bound a(3, std::chrono::seconds(60));
    const auto t0 = attempt_bound::clock::now();
    for (int i = 0; i < 3; i++) a.begin("10.0.0.1 d1", t0);
    EXPECT_TRUE(a.blocked("10.0.0.1 d1", t0));  // three being checked: no fourth
    EXPECT_FALSE(a.blocked("10.0.0.1 d2", t0));
    // A success frees its place and leaves no failure behind: three in flight become two.
    a.end("10.0.0.1 d1", true, t0);
    EXPECT_FALSE(a.blocked("10.0.0.1 d1", t0));
    a.end("10.0.0.1 d1", false, t0);
    a.end("10.0.0.1 d1", false, t0);
    // The two failed attempts moved from in flight to failed, still two in all; this third one
    // reaches the bound.
    a.failed("10.0.0.1 d1", t0);
    EXPECT_TRUE(a.blocked("10.0.0.1 d1", t0 + std::chrono::seconds(59)));
    EXPECT_FALSE(a.blocked("10.0.0.1 d1", t0 + std::chrono::seconds(60)));
}

TEST(BridgeVerify, EachSourceHasItsShareAndSourcesTakeTurns) {
    ASSERT_GE(sodium_init(), 0);
    const int wake = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    {
        verify_pool idle(0, wake);  // nothing taken: the queue as submitted
        size_t taken = 0;
        // Five more than the share are offered, and exactly those five must be refused.
        for (size_t i = 0; i < VERIFY_PER_SOURCE_MAX + 5; i++)
            taken += idle.submit({1, i, "burst", "d", "h", "p"}) ? 1 : 0;
        EXPECT_EQ(taken, VERIFY_PER_SOURCE_MAX);
        EXPECT_TRUE(idle.submit({2, 0, "other", "d", "h", "p"}));
    }
    // Real hashes, one worker: the other source waits behind one or two of the burst's jobs,
    // not behind all of them.
    char hash[crypto_pwhash_STRBYTES];
    // The arguments are the password's length, two passes and 8 MiB of memory, a low cost that
    // keeps eleven checks short.
    ASSERT_EQ(crypto_pwhash_str(hash, "pw", 2, 2, 8u << 20), 0);
    std::vector<verify_job_t> done;
    {
        verify_pool pool(1, wake);
        for (uint64_t i = 0; i < 10; i++) ASSERT_TRUE(pool.submit({1, i, "burst", "d", hash, "x"}));
        ASSERT_TRUE(pool.submit({2, 1000, "other", "d", hash, "pw"}));
        collect(pool, wake, 11, done);
    }
    close(wake);
    const auto other =
        std::find_if(done.begin(), done.end(), [](const verify_job_t &j) { return j.serial == 1000; });
    ASSERT_NE(other, done.end());
    EXPECT_TRUE(other->ok);
    // At most two burst jobs may finish first: one the worker had already begun, and one whose
    // turn came before the other source's.
    EXPECT_LE(other - done.begin(), 2);
}

TEST(BridgeClips, PruneKeepsTheNewest) {
    const std::string dir = temp_dir();
    for (int i = 0; i < 5; i++) {
        const std::string p = dir + "/c" + std::to_string(i);
        std::ofstream(p) << i;
        // Access and modification time are set to 1000 to 1004 seconds, so the age order does not
        // depend on how fast the files were made. The stream is closed by then and cannot touch
        // the time again.
        const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    // This file is the newest of all, yet must be neither removed nor counted: were it one of the
    // two kept, c3 would go.
    std::ofstream(dir + "/.upload-x") << "partial";
    prune_folder(dir, 2);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(access((dir + "/c" + std::to_string(i)).c_str(), F_OK) == 0, i >= 3) << i;
    EXPECT_EQ(access((dir + "/.upload-x").c_str(), F_OK), 0);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BridgeDiscovery, TopicsAndTheSwitchCommands) {
    const auto msgs = discovery_messages("homeassistant", "boxes", "00-00-00-00-00-01", "1.1.1.1");
    ASSERT_FALSE(msgs.empty());
    bool saw_switch = false;
    for (const auto &m : msgs) {
        EXPECT_EQ(m.topic.rfind("homeassistant/", 0), 0u) << m.topic;
        EXPECT_NE(m.payload.find("\"availability_topic\":\"boxes/00-00-00-00-00-01/online\""),
                  std::string::npos);
        if (m.topic == "homeassistant/switch/00-00-00-00-00-01/dc12_1/config") {
            saw_switch = true;
            // The command is JSON text inside a JSON string, so its own quotes appear escaped in
            // the payload.
            EXPECT_NE(
                m.payload.find(
                    R"("payload_on":"{\"id\":123,\"request\":\"ha\",\"fields\":\"type:1,index:0,value:1\"}")"),
                std::string::npos)
                << m.payload;
        }
    }
    // Without this flag the test would pass even if no message had the switch's topic.
    EXPECT_TRUE(saw_switch);
    // Home Assistant takes only letters, digits, dashes and underscores in a discovery topic's
    // node, so the dot may not reach it.
    const auto odd = discovery_messages("ha", "p", "a.b:c", "");
    EXPECT_EQ(odd[0].topic.find("a.b"), std::string::npos) << odd[0].topic;
}

}  // namespace
