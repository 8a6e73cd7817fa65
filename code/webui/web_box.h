#pragma once

// boxweb's side of the exchange area: one request at a time through the shared client, the
// status half as JSON (never a secret), and the answers of the status page and the actions.

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "area_client.h"
#include "web_http.h"

// The query groups of the status page: all but the login data and the receive slots.
constexpr uint32_t BOX_STATUS_GROUPS = WEB_GET_IDENTITY | WEB_GET_THRESHOLDS | WEB_GET_OUTPUTS |
                                       WEB_GET_CLIMATE | WEB_GET_CABINET | WEB_GET_NETWORK | WEB_GET_LOG |
                                       WEB_GET_ALARMS | WEB_GET_CLOUD | WEB_GET_SWITCH | WEB_GET_BREAKER |
                                       WEB_GET_CAMERAS | WEB_GET_VIDEO | WEB_GET_UPLINK | WEB_GET_UART;
// set_result before a request that applies settings: still there afterwards, boxd gave none.
constexpr int32_t BOX_NO_RESULT = -1;

void box_configure(double timeout_s);

// The attached area (attached afresh when boxd has made a new one), or null with why.
intelligent_conf_t *box_area(std::string &why);
// Grows each time a segment is attached: boxd has started afresh since, and what it handed
// over before may be out of date.
unsigned box_attachments(void);
// One request with the masks; the fields of a settings request are written before. While the
// serial page is open every query also collects the receive slots. False with why when boxd
// cannot be reached or does not answer within the bound.
bool box_request(uint32_t get_mask, uint32_t set_mask, std::string &why);
// A request that applies settings groups (set_result cleared before) and reads back the query
// groups after them; result is boxd's set_result.
bool box_apply(uint32_t set_mask, uint32_t get_after, int32_t &result, std::string &why);
// Zeroes the passwords and the digest in this process's view of the area, after use.
void box_scrub(void);

// True for a field that boxd left as an earlier query had it, because its group's switch is off
// (the switch address with the switch link off, the camera login with the camera's login off).
bool box_field_stale(const intelligent_conf_t *area, const shm_field_t &f);
// The fields of the query groups in mask as {"group": {"field": value}}; secrets are left out.
cJSON *box_groups_json(const intelligent_conf_t *area, uint32_t mask);
// The reply of a request that could not be served.
void box_reply_unreachable(web_reply_t &rep, const std::string &why);
// {"ok": true/false, "set_result": N, "message": text} for a settings request's outcome.
void box_reply_result(web_reply_t &rep, int32_t result, const char *applied, cJSON *extra = nullptr);

void box_status(const web_request_t &req, web_reply_t &rep);
void box_breaker_reset(const web_request_t &req, web_reply_t &rep);
void box_reboot(const web_request_t &req, web_reply_t &rep);

// Where boxweb asks for the restart once boxd has prepared it (a root-owned service acts on it).
void box_set_reboot_flag(const std::string &path);
