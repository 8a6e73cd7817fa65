#pragma once

// Signing in against the user name and password digest that boxd keeps (its login group): the
// typed password's MD5 hex digest and the user name are compared in constant time with the
// copy boxweb holds (fetched at start, after boxd makes the area afresh, after a password
// change and after each sign-in). boxd is asked again only when that comparison succeeds, so
// its "user login success" history line follows real sign-ins; failures go to standard error
// with the client's address. Failed attempts are throttled per client address (a wait that
// doubles with each failure after the first) and for all the addresses that have failed
// together (a bucket refilled by the minute, which never holds back an address that has not
// failed), and the throttle is checked before anything else.

#include <string>

#include "shm_opt_area.h"
#include "web_http.h"

// Seconds a client must wait before its next attempt; 0 when it may try now.
double signin_wait(const std::string &client, double now);
void signin_failed(const std::string &client, double now);
void signin_succeeded(const std::string &client, double now);
void signin_reset(void);
// True when the client has failed sign-ins that still count (and for every address while the
// table is full): its connections give way first to those of others.
bool signin_has_failed(const std::string &client, double now);

// True when user and password are the box's, as the login group left them in the area.
bool signin_matches(const intelligent_conf_t *area, const std::string &user, const std::string &password);

// Fetches the login data from boxd into boxweb's copy; false with why when boxd does not answer.
bool signin_fetch(std::string &why);
// After the admin password changed through keep's session: every other session ends and the
// new digest is fetched.
void signin_password_changed(const web_session_t *keep);

// Checks one attempt through the throttle and the box; on false, status and why say what
// the client is told (401 wrong, 429 throttled with retry_after, 503 box unreachable).
bool signin_attempt(const std::string &client, const std::string &user, const std::string &password,
                    int &status, std::string &why, double &retry_after);

void signin_session(const web_request_t &req, web_reply_t &rep);
void signin_post(const web_request_t &req, web_reply_t &rep);
void signout_post(const web_request_t &req, web_reply_t &rep);
