// Firmware package check, file digest and URL of message 601.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "conf_opt.h"
#include "file_opt.h"
#include "history_opt.h"
#include "md5.h"
#include "socket_opt_update.h"
#include "test_core_box.h"

namespace {

namespace fs = std::filesystem;

// Covers a firmware update from the URL in the message to the records kept after installation:
// bounded download, package layout and digest, signature, version order and trial state. The
// fixture gives each test a fresh directory, and check() runs the installer there on a package
// that package() built, so a test can spoil one field at a time. The running version comes from
// conf_setting.sys_version or from a record at a fixed path. Such fixed-path files outlive the
// directory, so tests that depend on them clear them first.
std::string digest_of(const std::string &data) {
    char hex[MD5_HEX_LEN + 1];
    md5_text(data.data(), data.size(), hex);
    return hex;
}

// The length is passed explicitly, so the bytes are taken as binary and a zero among them would
// not end the string.
std::string magic(void) {
    return std::string(reinterpret_cast<const char *>(UPDATE_MAGIC), UPDATE_MAGIC_LEN);
}

// A package: magic, version field, checksum field (digest text plus 11 filler bytes), payload.
std::string package(const std::string &payload, const std::string &version = "2.0.1",
                    const std::string &digest = "", const std::string &head = magic()) {
    std::string v = version;
    // Pads a short version with zero bytes and cuts a long one. "0123456789abcdefXYZ" therefore
    // fills the field and leaves no terminator.
    v.resize(UPDATE_VERSION_LEN, '\0');
    // An empty digest asks for the correct one; any other text goes in as given, which is how the
    // mismatch rows are made.
    std::string c = digest.empty() ? digest_of(payload) : digest;
    c += std::string(11, '\x5a');
    c.resize(UPDATE_CHECKSUM_LEN, '\0');
    return head + v + c + payload;
}

class UpdatePackage : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        // When the base fixture skips the test, dir stays empty and TearDown has nothing to
        // remove.
        if (IsSkipped()) return;
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/update_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pkg = dir / "temp.zip";
        tmp = dir / "temp1.zip";
        app = dir / "app.zip";
        // Clears the whole field first, so no tail of a longer version from an earlier test
        // remains behind the new text.
        memset(conf_setting.sys_version, 0, sizeof(conf_setting.sys_version));
        strcpy(conf_setting.sys_version, "1.1.1.1");
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Inside the fixture these two names hide the POSIX read and write, so tests pass a path and a
    // string, not a descriptor.
    static void write(const fs::path &p, const std::string &bytes) { write_file(p, bytes); }
    static std::string read(const fs::path &p) { return read_file(p); }
    // Returns 1 when the payload was installed as app and 0 when the package was refused. tmp
    // holds the unpacked payload until it is renamed.
    int check() { return update_app_files(pkg.c_str(), tmp.c_str(), app.c_str()); }

    fs::path dir, pkg, tmp, app;
};

TEST_F(UpdatePackage, GoodPackageBecomesTheApp) {
    std::string payload;
    // Since 31 is odd, the bytes run through all 256 values, zero included; code that treated the
    // payload as text would lose data.
    for (int i = 0; i < 5000; i++) payload += static_cast<char>(i * 31);
    write(pkg, package(payload, "2.0.1"));
    ASSERT_EQ(check(), 1);
    EXPECT_EQ(read(app), payload);
    EXPECT_FALSE(fs::exists(tmp)) << "the payload was renamed, not copied";
    EXPECT_TRUE(fs::exists(pkg)) << "the download stays";
    EXPECT_STREQ(conf_setting.sys_version, "2.0.1");
}

TEST_F(UpdatePackage, EmptyPayloadIsAccepted) {
    write(pkg, package(""));
    // 75 bytes is the header alone, the smallest valid package. The refusal table cuts one at 74
    // to sit just below it.
    ASSERT_EQ(read(pkg).size(), 75u);
    ASSERT_EQ(check(), 1);
    ASSERT_TRUE(fs::exists(app));
    EXPECT_EQ(fs::file_size(app), 0u);
}

TEST_F(UpdatePackage, RefusedPackages) {
    std::string payload = "PK\x03\x04 application";
    std::string bad_magic = magic();
    bad_magic[15] = '\0';  // four 0xFF and a zero
    std::string upper = digest_of(payload);
    // The digest comparison is case-sensitive, so the right digest in capitals must fail.
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string good = package(payload);
    const struct {
        const char *name;
        std::string bytes;
        bool payload_left;  // temp1 stays when the digest check failed
    } cases[] = {
        {"wrong magic", package(payload, "2.0.1", "", bad_magic), false},
        {"uppercase digest", package(payload, "2.0.1", upper), true},
        {"digest of other data", package(payload, "2.0.1", digest_of("other")), true},
        {"short magic", good.substr(0, 10), false},
        {"short version", good.substr(0, 20), false},
        {"short checksum", good.substr(0, 74), false},
        {"empty file", "", false},
    };
    for (const auto &c : cases) {
        // Leftovers of the previous row would falsify the two existence checks below.
        fs::remove(tmp);
        fs::remove(app);
        write(pkg, c.bytes);
        EXPECT_EQ(check(), 0) << c.name;
        EXPECT_FALSE(fs::exists(app)) << c.name;
        // A bad magic or a cut header is refused before the payload file is created. The digest
        // can be judged only once the payload has been written, so those rows leave it behind.
        EXPECT_EQ(fs::exists(tmp), c.payload_left) << c.name;
    }
}

// A refused package leaves the version alone: a corrected copy of the same version must not
// look like a replay of the running one.
TEST_F(UpdatePackage, VersionIsTakenOnlyFromAPackageThatPassed) {
    // Without an install record the running version is taken from sys_version, here 1.1.1.1.
    fs::remove(UPDATE_VERSION_PATH);
    write(pkg, package("data", "1.2.3", digest_of("not the data")));
    EXPECT_EQ(check(), 0);
    EXPECT_STREQ(conf_setting.sys_version, "1.1.1.1");
    char running[UPDATE_VERSION_LEN];
    update_running_version(running);
    // Had the refused package left its version behind, 1.2.3 would now compare equal to itself and
    // the corrected copy would not count as newer.
    EXPECT_GT(update_version_compare("1.2.3", running), 0) << running;
    write(pkg, package("data", "1.2.3"));
    EXPECT_EQ(check(), 1);
    EXPECT_STREQ(conf_setting.sys_version, "1.2.3");

    // A version field without a zero byte is cut to fit.
    write(pkg, package("data", "0123456789abcdefXYZ"));
    EXPECT_EQ(check(), 1);
    // Fifteen characters are kept, which leaves room for the terminating zero.
    EXPECT_STREQ(conf_setting.sys_version, "0123456789abcde");
}

TEST_F(UpdatePackage, MissingPackageOrUncreatablePayload) {
    // No package has been written yet, so this call meets a missing file.
    EXPECT_EQ(check(), 0);
    write(pkg, package("data"));
    // The parent directory does not exist, so the payload file cannot be created even though the
    // package is good.
    fs::path nowhere = dir / "missing" / "temp1.zip";
    EXPECT_EQ(update_app_files(pkg.c_str(), nowhere.c_str(), app.c_str()), 0);
    EXPECT_FALSE(fs::exists(app));
}

TEST_F(UpdatePackage, FileDigestAcrossBlockSizes) {
    // The sizes lie on and next to multiples of 1024, where a block loop could drop or repeat a
    // byte, plus the empty file.
    for (size_t len : {0, 1, 1023, 1024, 1025, 2048, 4097}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; i++) data[i] = static_cast<char>(i * 13 + len);
        write(tmp, data);
        char out[MD5_HEX_LEN + 1] = {0};
        ASSERT_EQ(Compute_file_md5(const_cast<char *>(tmp.c_str()), out), 0);
        EXPECT_EQ(std::string(out), digest_of(data)) << len << " bytes";
    }
    // The prefilled text shows that a failed digest returns -1 without touching the caller's
    // buffer.
    char out[MD5_HEX_LEN + 1] = "untouched";
    fs::path missing = dir / "none";
    EXPECT_EQ(Compute_file_md5(const_cast<char *>(missing.c_str()), out), -1);
    EXPECT_STREQ(out, "untouched");
}

// A download by a stand-in wget: the URL is one argument after "--" (no shell, no text taken as an
// option), what it sends is written up to the bound and no further, and what is still running
// when the wait ends is stopped; a stopped download leaves no file.
TEST_F(UpdatePackage, DownloadIsBoundedInSizeAndTime) {
    // Starts like a wget option and holds a space, a semicolon and a command substitution. If a
    // shell ever parsed it, /tmp/owned would appear, which the last check rules out.
    const std::string url = "-ihttp://x/a b;touch /tmp/owned $(id)";
    const struct {
        const char *what;
        // What the script prints becomes the downloaded file. The first row prints each argument
        // on its own line, so the file shows "-O", "-", "--" and then the URL as one unbroken
        // argument.
        const char *script;  // the stand-in's body
        uint64_t max_bytes;
        int wait_ms;
        update_fetch_t result;
        std::string file;  // "-": removed
    } cases[] = {
        {"arguments", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done", 1000, 5000, update_fetch_t::ended,
         "-O\n-\n--\n" + url + "\n"},
        {"the bound exactly", "head -c 64 /dev/zero", 64, 5000, update_fetch_t::ended, std::string(64, '\0')},
        {"a byte past the bound", "head -c 65 /dev/zero", 64, 5000, update_fetch_t::too_large, "-"},
        {"endless", "exec cat /dev/zero", 64, 5000, update_fetch_t::too_large, "-"},
        {"still running at the wait's end", "printf abc; exec sleep 30", 1000, 300, update_fetch_t::too_slow,
         "-"},
        {"a failed download keeps what came", "printf part; exit 8", 1000, 5000, update_fetch_t::ended,
         "part"},
    };
    const fs::path out = dir / "out";
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(dir / "wget", std::string("#!/bin/sh\n") + c.script + "\n");
        fs::permissions(dir / "wget", fs::perms::owner_all);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(update_download(url.c_str(), out.c_str(), c.max_bytes, c.wait_ms), c.result);
        const auto took = std::chrono::steady_clock::now() - t0;
        // One second is allowed for stopping the child. The row with a 300 ms wait has to end
        // between 300 and 1300 ms although its script sleeps for 30 seconds.
        EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms) + std::chrono::seconds(1));
        if (c.result == update_fetch_t::too_slow) {
            EXPECT_GE(took, std::chrono::milliseconds(c.wait_ms));
        }
        EXPECT_EQ(fs::exists(out) ? read(out) : "-", c.file);
        errno = 0;
        // With WNOHANG a running child would give 0 and an unreaped one its process id. Only -1
        // with ECHILD proves that no child is left, and errno is cleared first so that an old
        // value cannot pass.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the stand-in is reaped";
        EXPECT_EQ(errno, ECHILD);
    }
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(fs::exists("/tmp/owned"));
}

// Leading blanks are skipped and the URL ends at the next blank. Shell characters pass through
// unchanged, since the download hands the URL over as a single argument.
TEST(UpdateUrl, FirstTokenCutToFit) {
    std::string long_url = "http://10.20.0.5:8088/" + std::string(300, 'p');
    const struct {
        std::string payload;
        std::string url;
    } cases[] = {
        {"http://10.20.0.5:8088/app.pkg", "http://10.20.0.5:8088/app.pkg"},
        {" \t\r\nhttp://cloud/a.pkg trailing words", "http://cloud/a.pkg"},
        {"", ""},
        {"   ", ""},
        {long_url, long_url.substr(0, UPDATE_URL_MAX)},
        {"http://a/b;reboot$(id)`x`", "http://a/b;reboot$(id)`x`"},
    };
    for (const auto &c : cases) {
        char out[UPDATE_URL_MAX + 1];
        // The fill holds no zero byte, so the string ends in the right place only if update_url
        // writes the terminator itself, even for an empty payload.
        memset(out, 'Z', sizeof(out));
        std::string payload = c.payload;
        update_url(payload.data(), out, sizeof(out));
        EXPECT_EQ(std::string(out), c.url) << '"' << c.payload << '"';
    }
    char small[8];
    update_url("http://longer-than-eight", small, sizeof(small));
    EXPECT_STREQ(small, "http://");
}

// ---- signed updates

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST_F(UpdatePackage, SignatureVerifiesOverTheWholePackage) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES],
        other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    crypto_sign_keypair(other_pk, other_sk);
    auto sign = [&](const std::string &data) {
        uint8_t sig[crypto_sign_BYTES];
        // No length is asked for, because a detached signature always has crypto_sign_BYTES bytes,
        // which is 64.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t *>(data.data()), data.size(), sk);
        return std::string(reinterpret_cast<char *>(sig), sizeof(sig));
    };
    const std::string good = package("payload bytes");
    std::string flipped = good;
    // Byte 20 lies in the 75-byte header, not in the payload, so this row shows that the signature
    // covers the header too.
    flipped[20] ^= 1;
    const struct {
        const char *what;
        std::string pkg;
        std::string sig;  // "-": no signature file
        const uint8_t *key;
        int result;
    } cases[] = {
        {"good", good, sign(good), pk, 0},
        {"empty package", "", sign(""), pk, 0},
        {"other key", good, sign(good), other_pk, -1},
        {"package changed after signing", flipped, sign(good), pk, -1},
        {"signature cut short", good, sign(good).substr(0, 63), pk, -1},
        {"signature with a byte more", good, sign(good) + "x", pk, -1},
        {"no signature", good, "-", pk, -1},
    };
    const fs::path sig = dir / "temp.zip.sig";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(pkg, c.pkg);
        // Without this the row that has no signature would find the one from the row before.
        fs::remove(sig);
        if (c.sig != "-") write(sig, c.sig);
        EXPECT_EQ(update_signature_check(pkg.c_str(), sig.c_str(), c.key), c.result);
    }
}

// The result has three values: 1 for a key that was read, 0 when none is configured (no file, no
// such line or an empty value), and -1 for a malformed one. A wrong key is thus kept apart from a
// missing one.
TEST_F(UpdatePackage, PublicKeyFromTheProvisioningFile) {
    // 64 hex digits stand for 32 key bytes. The failing rows use 63 digits, 63 digits and a "g",
    // and 65 digits.
    const std::string key(64, 'a');
    const struct {
        std::string file;  // "-": no provisioning file
        int result;
    } cases[] = {
        {"-", 0},
        {"server_ip=10.20.0.5\n", 0},
        {"update_pubkey=\n", 0},
        {"update_pubkey=" + key + "\n", 1},
        {"update_pubkey=" + key.substr(0, 63) + "\n", -1},
        {"update_pubkey=" + key.substr(0, 63) + "g\n", -1},
        {"update_pubkey=" + key + "a\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove(CONF_PROVISION_LOCAL_PATH);
        if (c.file != "-") write(CONF_PROVISION_LOCAL_PATH, c.file);
        uint8_t got[UPDATE_PUBKEY_LEN] = {0};
        EXPECT_EQ(update_pubkey(got), c.result);
        if (c.result == 1) {
            EXPECT_EQ(hex(got, sizeof(got)), key);
        }
    }
    // The file sits at a fixed path outside dir, so TearDown would not remove it.
    fs::remove(CONF_PROVISION_LOCAL_PATH);
}

// Runs of digits compare as numbers, so 1.10 is above 1.9 and 1.02 equals 1.2, while a version
// that stops earlier ranks lower. The fourteen-digit row would overflow a 32-bit integer.
TEST(UpdateVersion, ComparedPartByPart) {
    const struct {
        const char *a, *b;
        int order;
    } cases[] = {
        {"2.0.1", "1.1.1.1", 1},
        {"1.1.1.1", "1.1.1.1", 0},
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.02", "1.2", 0},
        {"1.2", "1.2.1", -1},
        {"2", "10", -1},
        {"1.0.0b", "1.0.0a", 1},
        {"", "1.1.1.1", -1},
        {"", "", 0},
        {"v2", "v10", -1},
        {"1.1.1.1", "1.1.1.10", -1},
        {"99999999999999", "9", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(update_version_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must give exactly the negated result, so each row also tests the
        // opposite order.
        EXPECT_EQ(update_version_compare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// The running version is the one recorded at the last install, else the reported one.
TEST_F(UpdatePackage, RunningVersionFromTheRecordOfTheLastInstall) {
    char got[UPDATE_VERSION_LEN];
    fs::remove(UPDATE_VERSION_PATH);
    update_running_version(got);
    EXPECT_STREQ(got, "1.1.1.1");
    for (const auto &[record, running] : {std::pair<std::string, std::string>{"2.0.1\n", "2.0.1"},
                                          {"3.0\r\n", "3.0"},
                                          {"0123456789abcdefXYZ\n", "0123456789abcde"},
                                          {"\n", "1.1.1.1"},
                                          {"", "1.1.1.1"}}) {
        write(UPDATE_VERSION_PATH, record);
        update_running_version(got);
        EXPECT_EQ(std::string(got), running) << record;
    }
    fs::remove(UPDATE_VERSION_PATH);
}

// The bound of a download: the package and its payload fit beside a small reserve, counting the
// space of the last package and payload, which are written over.
TEST_F(UpdatePackage, PackageBoundIsWhatThePackageAndItsPayloadNeed) {
    constexpr uint64_t MiB = 1024 * 1024;
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // A small file system of its own makes the free space known. Mounting needs privileges, so the
    // test is skipped where that fails.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12m") != 0) GTEST_SKIP() << "no tmpfs mount here";
    const fs::path p = small / "temp.zip", t = small / "temp1.zip";
    const uint64_t bound = update_package_bound(small.c_str(), p.c_str(), t.c_str());
    EXPECT_GE(bound, 5 * MiB + MiB / 4) << "a 5 MiB package and its payload fit into 12 MiB";
    // A package of bound bytes carries a payload of bound minus UPDATE_HEAD_LEN, and both files
    // exist side by side. Together with the reserve they must not exceed the 12 MiB.
    EXPECT_LE(2 * bound - UPDATE_HEAD_LEN + UPDATE_FREE_RESERVE, 12 * MiB);
    // These two files take 3 MiB of the free space, yet the bound may move by no more than 64 KiB,
    // because their space is counted as available again.
    write(p, std::string(2 * MiB, 'p'));
    write(t, std::string(MiB, 't'));
    EXPECT_NEAR(static_cast<double>(update_package_bound(small.c_str(), p.c_str(), t.c_str())),
                static_cast<double>(bound), 64 * 1024.0)
        << "the last package and payload are written over";
    fs::remove(p);
    fs::remove(t);
    // Must happen before TearDown, since remove_all cannot delete a directory that is still a
    // mount point.
    umount(small.c_str());
    // With no directory to measure the bound is 0, so no download would fit.
    EXPECT_EQ(update_package_bound((dir / "missing").c_str(), p.c_str(), t.c_str()), 0u);
}

// The records shared with the package's update unit: the login of a version on trial, the
// history line of a trial that ended without a commit (once), and the technician's summary.
TEST_F(UpdatePackage, TrialRecords) {
    for (const char *path : {UPDATE_ATTEMPT_PATH, UPDATE_LOGIN_PATH, UPDATE_OUTCOME_PATH, UPDATE_NEW_PATH})
        fs::remove(path);
    history_opt_init();
    char state[128];
    update_state_text(state, sizeof(state));
    EXPECT_STREQ(state, "none");

    update_login_mark();
    EXPECT_FALSE(fs::exists(UPDATE_LOGIN_PATH)) << "no trial, no mark";
    // Of this record the summary shows the version and the boot count.
    write(UPDATE_ATTEMPT_PATH, "version=2.0.1\nprevious=\ndeb=2.0.1\nold=1.0\nphase=run\nboots=2\nreason=\n");
    update_state_text(state, sizeof(state));
    EXPECT_STREQ(state, "2.0.1 on trial (boot 2)");
    update_login_mark();
    // The mark holds the version that is running, sys_version, not the 2.0.1 named in the trial
    // record.
    EXPECT_EQ(read(UPDATE_LOGIN_PATH), "1.1.1.1\n");
    // Changed so that a second write of the mark would show up as 9.9.
    strcpy(conf_setting.sys_version, "9.9");
    update_login_mark();
    EXPECT_EQ(read(UPDATE_LOGIN_PATH), "1.1.1.1\n") << "the first login counts";
    update_state_text(state, sizeof(state));
    EXPECT_STREQ(state, "2.0.1 on trial (boot 2), logged in");
    // Ends the trial, so that the summaries below come from the outcome record.
    fs::remove(UPDATE_ATTEMPT_PATH);

    const struct {
        const char *outcome;
        const char *line;  // the history line, or null
        const char *state;
    } cases[] = {
        {"version=2.0.1\noutcome=rolled back: no cloud login\n",
         "system upgrade to 2.0.1 rolled back: no cloud login", "2.0.1 rolled back: no cloud login"},
        {"version=2.0.2\noutcome=rolled back: did not start\nreported=1\n", nullptr,
         "2.0.2 rolled back: did not start"},
        {"version=2.0.3\noutcome=committed\n", nullptr, "2.0.3 committed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outcome);
        write(UPDATE_OUTCOME_PATH, c.outcome);
        const std::string before = read(HISTORY_PATH);
        update_outcome_report();
        // The second call must add nothing. The row with reported=1 covers an outcome already
        // reported before the first call.
        update_outcome_report();
        // The history grows at its end, so whatever lies beyond the old length was added by the
        // two calls.
        const std::string added = read(HISTORY_PATH).substr(before.size());
        if (c.line == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            // Starts at the separator to leave out the time before it, and runs to the end of the
            // text, so a duplicate line would fail the comparison.
            EXPECT_EQ(added.substr(added.find(" ---- ")), std::string(" ---- ") + c.line + "\n");
        }
        update_state_text(state, sizeof(state));
        EXPECT_STREQ(state, c.state);
    }
    // The outcome of 2.0.3 is still on disk, so this also shows that a newly accepted package
    // takes precedence in the summary.
    write(UPDATE_NEW_PATH, "version=2.0.4\nprevious=2.0.3\n");
    update_state_text(state, sizeof(state));
    EXPECT_STREQ(state, "2.0.4 accepted, installed at the next boot");
    fs::remove(UPDATE_NEW_PATH);
}

}  // namespace
