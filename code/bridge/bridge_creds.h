#pragma once

#include <sodium.h>

#include <array>
#include <chrono>
#include <map>
#include <string>

// The devices a bridge accepts and their passwords as salted hashes, one "DEVICE HASH" line
// each, optionally followed by the box's name and area ("DEVICE HASH NAME AREA", a column with
// blanks in double quotes); and the bound on failed logins per source address.

// How a box is shown: empty for none.
struct device_label_t {
    std::string name, area;
};
// A name or area the file can hold: valid UTF-8 without control characters, at most
// LABEL_MAX bytes.
constexpr size_t LABEL_MAX = 100;
bool device_label_ok(const std::string &text);

class credentials {
   public:
    // Reads the file: true, or false with why.
    bool load(const std::string &path, std::string &why);
    enum class verdict { ok, unknown_device, wrong_password, needs_hash };
    // The whole check, hash included.
    verdict check(const std::string &device, const std::string &password);
    // Without the slow hash: ok for a password verified before, unknown_device, or needs_hash
    // with the stored hash (verify_hash decides, on any thread; then remember). For an unknown
    // device, hash is a stand-in of the same cost, so that a refusal does not tell which devices
    // exist by its speed.
    verdict quick(const std::string &device, const std::string &password, std::string &hash);
    static bool verify_hash(const std::string &hash, const std::string &password);
    void remember(const std::string &device, const std::string &password);
    size_t size() const { return hashes_.size(); }
    // The device's name and area as the file gives them.
    device_label_t label(const std::string &device) const;
    bool has(const std::string &device) const { return hashes_.count(device) != 0; }

   private:
    std::map<std::string, std::string> hashes_;
    std::map<std::string, device_label_t> labels_;
    // Passwords already verified this run, as keyed digests, so that a fleet logging in again
    // does not pay the slow hash for every box.
    std::map<std::string, std::array<unsigned char, crypto_generichash_BYTES>> verified_;
    std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
    bool keyed_ = false;
    std::string stand_in_;  // the hash of a random password
};

// Adds (or replaces) a device in the file, written private and replaced in one step: 0, or 1
// with why. Without a label, a replaced device keeps its name and area.
int credentials_add(const std::string &path, const std::string &device, const std::string &password,
                    std::string &why, const device_label_t *label = nullptr);
// A device name the file can hold: printable, no blanks or brackets (it is the login's first
// group), nothing that would change a folder or an MQTT topic ('/', '+', '#', a leading '.').
bool device_name_ok(const std::string &device);

// Login attempts per key (the source address and the device): while `max_failures` attempts
// failed within `window` or are being checked, further ones are refused for the rest of the
// window. A device behind a shared address is not locked out by another device's failures.
class attempt_bound {
   public:
    using clock = std::chrono::steady_clock;
    attempt_bound(int max_failures, std::chrono::seconds window) : max_(max_failures), window_(window) {}
    bool blocked(const std::string &key, clock::time_point now);
    // An attempt being checked, then its outcome.
    void begin(const std::string &key, clock::time_point now);
    void end(const std::string &key, bool ok, clock::time_point now);
    void failed(const std::string &key, clock::time_point now);

   private:
    struct entry_t {
        int failures = 0;
        int in_flight = 0;
        clock::time_point start;
    };
    int max_;
    std::chrono::seconds window_;
    std::map<std::string, entry_t> keys_;
    void expire(clock::time_point now);
};
