#pragma once

// Signing in against the user name and password digest that boxd keeps (its login group): the
// typed password's MD5 hex digest and the user name are compared with the box's in constant
// time. Failed attempts are throttled per client address (a wait that doubles with each
// failure) and for all clients together (a cap per minute), and the throttle is checked before
// the box is asked.

#include <string>

#include "shm_opt_area.h"
#include "web_http.h"

// Seconds a client must wait before its next attempt; 0 when it may try now.
double signin_wait(const std::string &client, double now);
void signin_failed(const std::string &client, double now);
void signin_succeeded(const std::string &client, double now);
void signin_reset(void);

// True when user and password are the box's, as the login group left them in the area.
bool signin_matches(const intelligent_conf_t *area, const std::string &user, const std::string &password);

// Checks one attempt through the throttle and the box; on false, status and why say what
// the client is told (401 wrong, 429 throttled with retry_after, 503 box unreachable).
bool signin_attempt(const std::string &client, const std::string &user, const std::string &password,
                    int &status, std::string &why, double &retry_after);

void signin_session(const web_request_t &req, web_reply_t &rep);
void signin_post(const web_request_t &req, web_reply_t &rep);
void signout_post(const web_request_t &req, web_reply_t &rep);
