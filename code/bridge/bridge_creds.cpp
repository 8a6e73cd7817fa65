// Device credentials (salted hashes) and the bound on failed logins per source.
#include "bridge_creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A hash cheap enough for a fleet logging in at once on one thread (a few ms each), still salted
// and memory-hard.
constexpr unsigned long long PWHASH_OPS = 2;
constexpr size_t PWHASH_MEM = 8u << 20;

std::array<unsigned char, crypto_generichash_BYTES> digest(const std::array<unsigned char, 32> &key,
                                                           const std::string &device,
                                                           const std::string &password) {
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key.data(), key.size(), out.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(device.data()), device.size());
    const unsigned char sep = 0;
    crypto_generichash_update(&st, &sep, 1);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(password.data()), password.size());
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

}  // namespace

bool device_name_ok(const std::string &device) {
    // It names a folder of clips too: no '/', no leading '.'.
    if (device.empty() || device.size() > 64 || device[0] == '.') return false;
    for (unsigned char ch : device)
        if (ch <= ' ' || ch >= 0x7f || ch == ']' || ch == '[' || ch == '/' || ch == '+' || ch == '#')
            return false;
    return true;
}

bool credentials::load(const std::string &path, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = path + ": " + strerror(errno);
        return false;
    }
    std::map<std::string, std::string> out;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string device, hash;
        if (!(ls >> device >> hash) || !device_name_ok(device) || hash.size() >= crypto_pwhash_STRBYTES) {
            why = path + ":" + std::to_string(n) + ": not a DEVICE HASH line";
            return false;
        }
        out[device] = hash;
    }
    hashes_ = std::move(out);
    verified_.clear();
    if (!keyed_) {
        crypto_generichash_keygen(key_.data());
        keyed_ = true;
    }
    if (stand_in_.empty()) {
        std::array<unsigned char, 16> random{};
        randombytes_buf(random.data(), random.size());
        char h[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(h, reinterpret_cast<const char *>(random.data()), random.size(), PWHASH_OPS,
                              PWHASH_MEM) == 0)
            stand_in_ = h;
    }
    return true;
}

credentials::verdict credentials::quick(const std::string &device, const std::string &password,
                                        std::string &hash) {
    const auto it = hashes_.find(device);
    if (it == hashes_.end()) {
        hash = stand_in_;
        return verdict::unknown_device;
    }
    const auto d = digest(key_, device, password);
    const auto seen = verified_.find(device);
    if (seen != verified_.end() && sodium_memcmp(seen->second.data(), d.data(), d.size()) == 0)
        return verdict::ok;
    hash = it->second;
    return verdict::needs_hash;
}

bool credentials::verify_hash(const std::string &hash, const std::string &password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void credentials::remember(const std::string &device, const std::string &password) {
    if (hashes_.count(device) != 0) verified_[device] = digest(key_, device, password);
}

credentials::verdict credentials::check(const std::string &device, const std::string &password) {
    std::string hash;
    const verdict v = quick(device, password, hash);
    if (v != verdict::needs_hash) return v;
    if (!verify_hash(hash, password)) return verdict::wrong_password;
    remember(device, password);
    return verdict::ok;
}

int credentials_add(const std::string &path, const std::string &device, const std::string &password,
                    std::string &why) {
    if (!device_name_ok(device)) {
        why = "a device name is printable text without blanks or brackets";
        return 1;
    }
    if (sodium_init() < 0) {
        why = "libsodium failed to start";
        return 1;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), PWHASH_OPS, PWHASH_MEM) != 0) {
        why = "out of memory for the password hash";
        return 1;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string first;
            ls >> first;
            if (first != device) lines.push_back(line);
        }
    }
    lines.push_back(device + " " + hash);
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = tmp + ": " + strerror(errno);
        return 1;
    }
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        why = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

void attempt_bound::expire(clock::time_point now) {
    for (auto it = keys_.begin(); it != keys_.end();) {
        entry_t &e = it->second;
        if (e.failures > 0 && now - e.start >= window_) e.failures = 0;
        it = e.failures == 0 && e.in_flight == 0 ? keys_.erase(it) : std::next(it);
    }
}

bool attempt_bound::blocked(const std::string &key, clock::time_point now) {
    expire(now);
    const auto it = keys_.find(key);
    return it != keys_.end() && it->second.failures + it->second.in_flight >= max_;
}

void attempt_bound::begin(const std::string &key, clock::time_point now) {
    expire(now);
    keys_[key].in_flight++;
}

void attempt_bound::end(const std::string &key, bool ok, clock::time_point now) {
    entry_t &e = keys_[key];
    if (e.in_flight > 0) e.in_flight--;
    if (!ok) failed(key, now);
    expire(now);
}

void attempt_bound::failed(const std::string &key, clock::time_point now) {
    entry_t &e = keys_[key];
    if (e.failures == 0) e.start = now;
    e.failures++;
}
