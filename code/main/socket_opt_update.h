#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Firmware update from the cloud server (message 601): download, package check, reboot.
//
// Package: magic (16 bytes), version text (16, zero-padded), checksum (43: the payload's MD5
// as 32 lowercase hexadecimal characters, then 11 bytes not read), then the payload to the
// end of the file.

constexpr const char *UPDATE_PACKAGE_PATH = "/usr/local/temp.zip";   // the download
constexpr const char *UPDATE_PAYLOAD_PATH = "/usr/local/temp1.zip";  // payload being checked
constexpr const char *UPDATE_APP_PATH = "/usr/local/app.zip";        // accepted payload

constexpr int UPDATE_MAGIC_LEN = 16;
constexpr int UPDATE_VERSION_LEN = 16;
constexpr int UPDATE_CHECKSUM_LEN = 43;
constexpr int UPDATE_HEAD_LEN = UPDATE_MAGIC_LEN + UPDATE_VERSION_LEN + UPDATE_CHECKSUM_LEN;
constexpr int UPDATE_URL_MAX = 253;   // characters of the URL taken from the payload
constexpr int UPDATE_WAIT_SEC = 12;   // the download may run this long
constexpr int UPDATE_SETTLE_SEC = 3;  // pause after it ended
constexpr int UPDATE_BLOCK = 1024;    // copy and digest block

// "derezodazor" and five 0xFF bytes.
extern const uint8_t UPDATE_MAGIC[UPDATE_MAGIC_LEN];

// Handler of message 601: the payload's first token is the package URL. Downloads it, checks
// it and reboots on success; failures leave a history line. The socket is not used.
int socket_opt_parse_601(int sock, char *payload);

// Checks UPDATE_PACKAGE_PATH and, when it is good, leaves its payload as UPDATE_APP_PATH.
// 1 when the app file was produced, 0 otherwise.
int update_app(void);
// update_app on other paths: package, payload being checked, accepted payload.
int update_app_files(const char *package, const char *payload, const char *app);

// MD5 of the file as 32 lowercase hexadecimal characters and a zero into out (33 bytes).
// 0, or -1 when the file cannot be opened or read (out is then left as it was).
int Compute_file_md5(char *path, char *out);

// The URL of a 601 payload: its first run of non-blank characters, cut to UPDATE_URL_MAX,
// into out (size bytes); empty when there is none.
void update_url(const char *payload, char *out, size_t size);
// Starts "wget -O UPDATE_PACKAGE_PATH -- url" in the background, the URL as one argument.
// The child's pid, or -1 when it could not be started.
pid_t update_download_start(const char *url);
