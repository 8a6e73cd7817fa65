#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Firmware update from the cloud server (message 601): download, package check, reboot.
//
// Package: magic (16 bytes), version text (16, zero-padded), checksum (43: the payload's MD5
// as 32 lowercase hexadecimal characters, then 11 bytes not read), then the payload to the
// end of the file.

constexpr const char *UPDATE_DIR = "/usr/local";                       // where the files below are
constexpr const char *UPDATE_PACKAGE_PATH = "/usr/local/temp.zip";     // the download
constexpr const char *UPDATE_PAYLOAD_PATH = "/usr/local/temp1.zip";    // payload being checked
constexpr const char *UPDATE_APP_PATH = "/usr/local/app.zip";          // accepted payload
constexpr const char *UPDATE_SIG_PATH = "/usr/local/temp.zip.sig";     // its detached signature
constexpr const char *UPDATE_SIG_SUFFIX = ".sig";                      // beside the package's URL
constexpr const char *UPDATE_VERSION_PATH = "/usr/local/app.version";  // version of the last install
// The install's transaction with the package's update unit, which installs an accepted
// payload at the next boot, keeps it on trial and commits it or rolls it back:
constexpr const char *UPDATE_NEW_PATH = "/usr/local/app.new";          // accepted, not yet installed
constexpr const char *UPDATE_ATTEMPT_PATH = "/usr/local/app.attempt";  // installed, on trial
constexpr const char *UPDATE_LOGIN_PATH = "/usr/local/app.login";      // the trial's cloud login
constexpr const char *UPDATE_OUTCOME_PATH = "/usr/local/app.outcome";  // how the last trial ended
constexpr const char *UPDATE_COMMITTED = "committed";                  // its outcome when good
constexpr const char *UPDATE_PUBKEY_KEY = "update_pubkey";             // provisioning key

constexpr int UPDATE_MAGIC_LEN = 16;
constexpr int UPDATE_VERSION_LEN = 16;
constexpr int UPDATE_CHECKSUM_LEN = 43;
constexpr int UPDATE_HEAD_LEN = UPDATE_MAGIC_LEN + UPDATE_VERSION_LEN + UPDATE_CHECKSUM_LEN;
constexpr int UPDATE_URL_MAX = 253;        // characters of the URL taken from the payload
constexpr int UPDATE_WAIT_SEC = 12;        // the download may run this long
constexpr int UPDATE_SETTLE_SEC = 3;       // pause after it ended
constexpr int UPDATE_BLOCK = 1024;         // copy and digest block
constexpr int UPDATE_DRAIN_BLOCK = 16384;  // read block of a running download
// Room left free on UPDATE_DIR's file system once the package and its payload are written.
constexpr uint64_t UPDATE_FREE_RESERVE = 1024 * 1024;

constexpr int UPDATE_PUBKEY_LEN = 32;  // Ed25519 public key
constexpr int UPDATE_SIG_LEN = 64;     // Ed25519 detached signature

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
// How a download ended: wget ended within the wait (whatever its status; its file holds what
// came), or it was stopped and its file removed: it could not be stored, passed its bound, or
// was still running when the wait ended.
enum class update_fetch_t { ended, failed, too_large, too_slow };
// Downloads url into output: "wget -O - -- url" (the URL as one argument, never a shell word or
// an option) writes into a pipe that this drains into the file, so that no more than max_bytes
// are ever written. Returns when wget has ended, or after stopping it (console line naming why)
// at the first byte past max_bytes or wait_ms after the start.
update_fetch_t update_download(const char *url, const char *output, uint64_t max_bytes,
                               int wait_ms = UPDATE_WAIT_SEC * 1000);
// The largest package taken: the package and its payload, copied out beside it, must fit into
// what dir's file system has free beyond UPDATE_FREE_RESERVE, counting the space of the files
// they replace (the last package and payload, truncated when they are written again); 0 when
// it cannot be told.
uint64_t update_package_bound(const char *dir, const char *package, const char *payload);

// Signed updates. With a public key provisioned (UPDATE_PUBKEY_KEY: 64 hexadecimal digits),
// a package is installed only when its detached Ed25519 signature, fetched from the package's
// URL plus UPDATE_SIG_SUFFIX, verifies over the whole package file.
//
// The provisioned key into key: 1 found, 0 none provisioned, -1 present but malformed.
int update_pubkey(uint8_t key[UPDATE_PUBKEY_LEN]);
// The value of an update key (UPDATE_PUBKEY_KEY, UPDATE_DOWNGRADE_KEY) into out (size bytes):
// from /cfg/provision, else from the package's provisioning file, wherever the technician put
// it. The file it came from, or null (out empty) when neither holds it.
const char *update_provision_value(const char *key, char *out, size_t size);
// At start: a console line when the key comes from another file than the other provisioning
// values.
void update_key_report(void);

// No replays: with a key provisioned, a package whose version is not newer than the running one
// is refused unless UPDATE_DOWNGRADE_KEY is 1. The running version is the one recorded at the
// last install (UPDATE_VERSION_PATH), else the version the box reports.
constexpr const char *UPDATE_DOWNGRADE_KEY = "update_allow_downgrade";
// Versions compared part by part: runs of digits by their value, other characters by code.
// Below, at or above 0 as a is older than, the same as or newer than b.
int update_version_compare(const char *a, const char *b);
void update_running_version(char (&out)[UPDATE_VERSION_LEN]);
// At a cloud login: while an install is on trial, records that its version logged in (once).
void update_login_mark(void);
// At start: a history line for a trial that ended without a commit, once.
void update_outcome_report(void);
// For the technician: the open trial, or how the last one ended, into out ("none" without one).
void update_state_text(char *out, size_t size);

// 0 when the file at sig_path holds exactly a valid signature of the file at package by key;
// -1 otherwise (each reason printed).
int update_signature_check(const char *package, const char *sig_path, const uint8_t key[UPDATE_PUBKEY_LEN]);
