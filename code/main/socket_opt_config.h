#pragma once

#include <cstddef>

// Cloud configuration fetch over HTTP, and the JSON accessors it shares with the camera list.

constexpr int CLOUD_HTTP_PORT = 8088;
constexpr int CLOUD_HTTP_WAIT_SEC = 5;
constexpr int CLOUD_HTTP_RECV = 4095;

// One fetch: 1 no socket or no connection, 0 time-out or done, -1 send, wait or read error.
int update_cloud_config(void);
// The request text for this box into buf: its length, or -1 when it did not fit.
int cloud_config_request(char *buf, size_t size);
// Applies a JSON body to the settings in memory and re-drives the outputs.
int parse_config_and_update(char *body);

// JSON accessors over cJSON.
struct cJSON;
// String member name of object, or fallback when missing or not a string.
const char *cJSON_GetString(cJSON *object, const char *name, const char *fallback);
// Integer member name into *out (printed "%s = %d\r\n"); a missing member stores 0 and
// prints nothing. 0 found, -1 missing.
int cJSON_GetNumber(cJSON *object, const char *name, int *out);
