// What boxweb lets through to the area: the value checks (the page runs the same), the sign-in
// comparison and its throttle, and the sessions with their CSRF tokens.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "web_session.h"
#include "web_signin.h"
#include "web_valid.h"

namespace {

TEST(web_valid, ValuesTheBoxAndItsPeersCanTake) {
    const struct {
        valid_kind kind;
        const char *value;
        long lo, hi;
        bool ok;
    } cases[] = {
        {valid_kind::flag, "1", 0, 0, true},
        {valid_kind::flag, "2", 0, 0, false},
        {valid_kind::flag, "", 0, 0, false},
        {valid_kind::integer, "-40", -40, 125, true},
        {valid_kind::integer, "+45", -40, 125, true},
        {valid_kind::integer, "126", -40, 125, false},
        {valid_kind::integer, "45.5", -40, 125, false},
        {valid_kind::integer, "4e1", -40, 125, false},
        {valid_kind::ipv4, "192.168.1.10", 0, 0, true},
        {valid_kind::ipv4, "192.168.001.10", 0, 0, false},  // inet_aton would read octal
        {valid_kind::ipv4, "192.168.1", 0, 0, false},       // and this short form
        {valid_kind::ipv4, "192.168.1.256", 0, 0, false},
        {valid_kind::ipv4, "192.168.1.10 ", 0, 0, false},
        {valid_kind::ipv4, "0.1.2.3", 0, 0, false},
        {valid_kind::ipv4, "127.0.0.1", 0, 0, false},
        {valid_kind::ipv4, "224.0.0.1", 0, 0, false},
        {valid_kind::netmask, "255.255.255.0", 0, 0, true},
        {valid_kind::netmask, "255.255.255.252", 0, 0, true},
        {valid_kind::netmask, "255.255.255.254", 0, 0, false},
        {valid_kind::netmask, "255.0.255.0", 0, 0, false},
        {valid_kind::netmask, "254.0.0.0", 0, 0, false},
        {valid_kind::device_num, "00-11-22-33-44-55", 0, 0, true},
        {valid_kind::device_num, "0a-BB-cc-dd-ee-ff", 0, 0, true},
        {valid_kind::device_num, "01-11-22-33-44-55", 0, 0, false},  // a multicast MAC
        {valid_kind::device_num, "00-00-00-00-00-00", 0, 0, false},
        {valid_kind::device_num, "00:11:22:33:44:55", 0, 0, false},
        {valid_kind::device_num, "00-11-22-33-44-5", 0, 0, false},
        {valid_kind::name, "rivozedo", 0, 31, true},
        {valid_kind::name, "a b", 0, 31, false},
        {valid_kind::name, "", 0, 31, false},
        {valid_kind::name, "abcdefghijabcdefghijabcdefghijab", 0, 31, false},
        {valid_kind::secret, "3f9c2a7d4b1e8c60", 0, 31, true},
        {valid_kind::secret, "p,v:9]", 0, 31, false},  // the login frame's own characters
        {valid_kind::secret, "a@b", 0, 31, false},     // the camera address's
        {valid_kind::secret, "tab\there", 0, 31, false},
        {valid_kind::password, "sample-admin", 0, 0, true},
        {valid_kind::password, "short", 0, 0, false},
        {valid_kind::password, "short", 1, 0, true},
        {valid_kind::password, "line\nfeed-pw", 0, 0, false},
        {valid_kind::hex, "0103000A0001A408", 0, 0, true},
        {valid_kind::hex, "0a", 0, 0, true},
        {valid_kind::hex, "010", 0, 0, false},
        {valid_kind::hex, "0G", 0, 0, false},
        {valid_kind::hex, "", 0, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_check(c.kind, c.value, c.lo, c.hi).empty(), c.ok)
            << static_cast<int>(c.kind) << " '" << c.value
            << "': " << valid_check(c.kind, c.value, c.lo, c.hi);
    EXPECT_TRUE(valid_check(valid_kind::hex, std::string(126, 'A')).empty());
    EXPECT_EQ(valid_check(valid_kind::hex, std::string(128, 'A')), "at most 63 bytes");
}

// The area as the login group leaves it: the user name and the digest in their fields.
intelligent_conf_t login_area(const char *user, const char *digest) {
    intelligent_conf_t a;
    memset(&a, 0, sizeof a);
    snprintf(a.username, sizeof a.username, "%s", user);
    snprintf(a.password, sizeof a.password, "%s", digest);
    return a;
}

TEST(web_signin, MatchesOnlyTheBoxsUserAndDigest) {
    const char *digest = "15e861021df9a5aebe41d5dfe003c38a";  // "sample-admin"
    const intelligent_conf_t a = login_area("admin", digest);
    EXPECT_TRUE(signin_matches(&a, "admin", "sample-admin"));
    EXPECT_FALSE(signin_matches(&a, "admin", "sample-admin "));
    EXPECT_FALSE(signin_matches(&a, "Admin", "sample-admin"));
    EXPECT_FALSE(signin_matches(&a, "admin" + std::string(40, 'x'), "sample-admin"));
    EXPECT_FALSE(signin_matches(&a, "admin", digest));  // the digest is not the password
    const intelligent_conf_t upper = login_area("admin", "15E861021DF9A5AEBE41D5DFE003C38A");
    EXPECT_TRUE(signin_matches(&upper, "admin", "sample-admin"));
    // A box without a digest (no provisioning) lets no one in, not even with an empty password.
    const intelligent_conf_t none = login_area("admin", "");
    EXPECT_FALSE(signin_matches(&none, "admin", ""));
}

TEST(web_signin, FailuresMakeTheClientWaitLongerAndLonger) {
    signin_reset();
    const double t = 1000.0;
    EXPECT_EQ(signin_wait("192.168.1.50", t), 0);
    // A first failure (a typo) costs nothing; each further one doubles the wait.
    const double waits[] = {0, 1, 2, 4, 8, 16, 30, 30};
    for (double w : waits) {
        signin_failed("192.168.1.50", t);
        EXPECT_DOUBLE_EQ(signin_wait("192.168.1.50", t), w);
    }
    EXPECT_EQ(signin_wait("192.168.1.51", t), 0);  // another client is not held up
    EXPECT_EQ(signin_wait("192.168.1.50", t + 31), 0);
    signin_succeeded("192.168.1.50", t + 32);
    signin_failed("192.168.1.50", t + 40);
    signin_failed("192.168.1.50", t + 40);
    EXPECT_DOUBLE_EQ(signin_wait("192.168.1.50", t + 40), 1);  // counted afresh
    signin_reset();
}

// Eighty addresses guessing as fast as they are let: together they are held to the bucket
// (100 at once, 100 a minute) beside one free first failure each, and an address that has not
// failed is never held back.
TEST(web_signin, ManyGuessingAddressesAreBoundedAndKeepNoOneElseOut) {
    signin_reset();
    const double t = 5000.0;
    int failures = 0;
    for (double s = 0; s < 60; s += 0.1) {
        for (int a = 0; a < 80; a++) {
            const std::string addr = "10.0.0." + std::to_string(a);
            if (signin_wait(addr, t + s) == 0) {
                signin_failed(addr, t + s);
                failures++;
            }
        }
        ASSERT_EQ(signin_wait("10.0.1.1", t + s), 0) << s;
    }
    EXPECT_GE(failures, 80 + 100 + 95);
    EXPECT_LE(failures, 80 + 100 + 100);
    EXPECT_GT(signin_wait("10.0.0.1", t + 60), 0);
    signin_reset();
}

// More failing addresses than the table holds give none of them a fresh start: the first
// keeps its wait, and the ones without a place share one.
TEST(web_signin, AFullTableResetsNoAddressesWait) {
    signin_reset();
    const double t = 9000.0;
    for (int i = 0; i < 5; i++) signin_failed("10.9.9.9", t);
    const double wait = signin_wait("10.9.9.9", t);
    EXPECT_DOUBLE_EQ(wait, 8);
    for (int i = 0; i < 600; i++) {
        const std::string addr = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        signin_failed(addr, t + 1);
        signin_failed(addr, t + 1);
    }
    EXPECT_DOUBLE_EQ(signin_wait("10.9.9.9", t + 1), wait - 1);
    EXPECT_GT(signin_wait("10.1.2.99", t + 1), 0);  // one of those without a place
    // Once their failures no longer count, the places are free again.
    EXPECT_EQ(signin_wait("10.1.2.99", t + 2 + 15 * 60), 0);
    signin_reset();
}

TEST(web_session, CookieCsrfAndExpiry) {
    session_reset();
    session_configure({60, 3600, 30});
    web_session_t *v = session_new("admin", 100);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->signed_in);
    const std::string cookie = std::string(SESSION_COOKIE) + "=" + v->id;
    EXPECT_EQ(session_find(("other=1; " + cookie).c_str(), 101), v);
    EXPECT_EQ(session_find((cookie + "0").c_str(), 101), nullptr);
    EXPECT_EQ(session_find("boxweb_session=", 101), nullptr);
    EXPECT_TRUE(session_csrf_ok(v, v->csrf));
    EXPECT_FALSE(session_csrf_ok(v, ""));
    EXPECT_FALSE(session_csrf_ok(v, std::string(SESSION_TOKEN_HEX, '0').c_str()));
    EXPECT_FALSE(session_csrf_ok(nullptr, v->csrf));
    EXPECT_EQ(session_find(cookie.c_str(), 150), v);        // used: idle time starts again
    EXPECT_EQ(session_find(cookie.c_str(), 211), nullptr);  // idle for more than 60 s
    EXPECT_EQ(session_cookie(nullptr), "boxweb_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

    web_session_t *w = session_new("admin", 300);
    const std::string set = session_cookie(w);
    EXPECT_NE(set.find("; Max-Age=3600; HttpOnly; SameSite=Strict"), std::string::npos);
    session_set_secure(true);
    EXPECT_EQ(session_cookie(w).substr(set.size()), "; Secure");
    session_set_secure(false);
    session_reset();
}

// The sign-in form's token is good for its client, until its expiry, and cannot be made from
// another one.
TEST(web_session, SignInTokensAreStateless) {
    session_configure({60, 3600, 30});
    const std::string t = session_visitor_token("192.168.1.50", 100);
    EXPECT_TRUE(session_visitor_ok("192.168.1.50", t.c_str(), 100));
    EXPECT_TRUE(session_visitor_ok("192.168.1.50", t.c_str(), 129));
    EXPECT_FALSE(session_visitor_ok("192.168.1.50", t.c_str(), 131));  // expired
    EXPECT_FALSE(session_visitor_ok("192.168.1.51", t.c_str(), 100));  // another client's
    std::string later = t;
    later[15] = later[15] == 'f' ? 'e' : 'f';  // a later expiry under the same hash
    std::string forged = t;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const std::string cases[] = {later, forged, t.substr(1), t + "0", "", std::string(t.size(), 'g')};
    for (const std::string &c : cases) EXPECT_FALSE(session_visitor_ok("192.168.1.50", c.c_str(), 100)) << c;
    EXPECT_FALSE(session_visitor_ok("192.168.1.50", nullptr, 100));
    // Visitors keep nothing in the table: a flood of them leaves a signed-in session alone.
    session_reset();
    web_session_t *s = session_new("admin", 100);
    const std::string cookie = std::string(SESSION_COOKIE) + "=" + s->id;
    for (int i = 0; i < 1000; i++) session_visitor_token("192.168.1.60", 100 + i * 0.001);
    EXPECT_EQ(session_find(cookie.c_str(), 102), s);
    session_reset();
}

// Sign-ins beyond the table take the least recently used place; a password change ends every
// session but the one that made it.
TEST(web_session, FullTableAndPasswordChange) {
    session_reset();
    session_configure({600, 3600, 600});
    std::vector<std::string> cookies;
    web_session_t *keep = nullptr;
    for (int i = 0; i < 8; i++) {
        web_session_t *s = session_new("admin", 1 + i);
        cookies.push_back(std::string(SESSION_COOKIE) + "=" + s->id);
        if (i == 3) keep = s;
    }
    EXPECT_EQ(session_find(cookies[0].c_str(), 20), session_find(cookies[0].c_str(), 20));  // now recent
    session_new("admin", 21);
    EXPECT_EQ(session_find(cookies[1].c_str(), 22), nullptr);  // the least recently used
    EXPECT_NE(session_find(cookies[0].c_str(), 22), nullptr);
    session_end_others(keep);
    for (size_t i = 0; i < cookies.size(); i++)
        EXPECT_EQ(session_find(cookies[i].c_str(), 23) != nullptr, i == 3) << i;
    session_reset();
}

}  // namespace
