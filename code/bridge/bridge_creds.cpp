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
// 8u << 20 is 8388608 bytes, or 8 MiB, needed for each hash being computed.
constexpr size_t PWHASH_MEM = 8u << 20;

// A keyed fast hash of device and password. It lets a password that passed the slow hash be
// recognised again without keeping the password itself; the key is random and lives only in
// memory.
std::array<unsigned char, crypto_generichash_BYTES> digest(const std::array<unsigned char, 32> &key,
                                                           const std::string &device,
                                                           const std::string &password) {
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key.data(), key.size(), out.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(device.data()), device.size());
    // The zero byte keeps pairs apart: without it, device ab with password c would give the same
    // digest as device a with password bc.
    const unsigned char sep = 0;
    crypto_generichash_update(&st, &sep, 1);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(password.data()), password.size());
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

// none means the line has ended, and bad means a quote that is not closed or has text right behind
// it.
enum class column { none, ok, bad };

// The next column of a devices line from pos: a word, or text in double quotes in which \" and
// \\ stand for themselves.
column next_column(const std::string &line, size_t &pos, std::string &out) {
    out.clear();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
    if (pos >= line.size()) return column::none;
    if (line[pos] != '"') {
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') out += line[pos++];
        return column::ok;
    }
    for (pos++; pos < line.size(); pos++) {
        if (line[pos] == '"') {
            pos++;
            // A closing quote must be followed by a blank or the line's end, so "a"b is bad and
            // not two columns.
            return pos >= line.size() || line[pos] == ' ' || line[pos] == '\t' ? column::ok : column::bad;
        }
        // Skips the backslash and takes the next character as it is; a backslash at the line's end
        // leaves the quote open.
        if (line[pos] == '\\' && ++pos >= line.size()) break;
        out += line[pos];
    }
    return column::bad;
}

// A column as next_column reads it back.
std::string column_text(const std::string &s) {
    // Empty text gets quotes as well, otherwise the column would vanish and the next one would
    // move into its place.
    if (!s.empty() && s.find_first_of(" \t\"\\") == std::string::npos) return s;
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// The columns after DEVICE HASH: true with the label (empty without), false for more columns
// or text that is no label.
bool parse_label(const std::string &line, size_t pos, device_label_t &label) {
    label = {};
    std::string extra;
    // Name first, then area. Where the line ends early the remaining fields stay empty, which
    // still counts as a valid label.
    for (std::string *field : {&label.name, &label.area}) {
        const column c = next_column(line, pos, *field);
        if (c == column::bad || (c == column::ok && !device_label_ok(*field))) return false;
        if (c == column::none) return true;
    }
    return next_column(line, pos, extra) == column::none;
}

}  // namespace

// Accepts well-formed UTF-8 of at most LABEL_MAX bytes (not characters) without control
// characters. Empty text passes.
bool device_label_ok(const std::string &text) {
    if (text.size() > LABEL_MAX) return false;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // The sequence length and the smallest code point it may carry (no overlong forms).
        const size_t len = c < 0x80             ? 1
                           : (c & 0xe0) == 0xc0 ? 2
                           : (c & 0xf0) == 0xe0 ? 3
                           : (c & 0xf8) == 0xf0 ? 4
                                                : 0;
        // Length 0 is a byte that cannot start a sequence. The second test stops a sequence cut
        // off by the end of the text before its missing bytes are read.
        if (len == 0 || i + len > text.size()) return false;
        // The shift leaves the payload bits of the first byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. The bytes c3 a9 give 3, then 3 << 6 | 0x29 = 0xe9.
        uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        constexpr uint32_t MIN_OF_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (c0 80 decodes to 0, below the 0x80 needed for two bytes), values
        // beyond Unicode, surrogates, and the control characters 0x80 to 0x9f.
        if (cp < MIN_OF_LEN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
            (cp >= 0x80 && cp < 0xa0))
            return false;
        i += len;
    }
    return true;
}

bool device_name_ok(const std::string &device) {
    // It names a folder of clips too: no '/', no leading '.'.
    if (device.empty() || device.size() > 64 || device[0] == '.') return false;
    // The name is also a level of MQTT topics, where + and # are wildcards and / separates levels.
    // Without blanks it can be written to the devices file unquoted.
    for (unsigned char ch : device)
        if (ch <= ' ' || ch >= 0x7f || ch == ']' || ch == '[' || ch == '/' || ch == '+' || ch == '#')
            return false;
    return true;
}

// Reads the whole file into local maps and swaps them in only at the end, so a file with one bad
// line leaves the credentials in use as they were, with the reason and line number in why.
bool credentials::load(const std::string &path, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = path + ": " + strerror(errno);
        return false;
    }
    std::map<std::string, std::string> out;
    std::map<std::string, device_label_t> labels;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.empty() || line[0] == '#') continue;
        size_t pos = 0;
        std::string device, hash;
        device_label_t label;
        // crypto_pwhash_STRBYTES includes the closing zero, so a hash text must be shorter than
        // that.
        if (next_column(line, pos, device) != column::ok || next_column(line, pos, hash) != column::ok ||
            !device_name_ok(device) || hash.size() >= crypto_pwhash_STRBYTES) {
            why = path + ":" + std::to_string(n) + ": not a DEVICE HASH line";
            return false;
        }
        if (!parse_label(line, pos, label)) {
            why = path + ":" + std::to_string(n) + ": a name and an area after the hash, at most " +
                  std::to_string(LABEL_MAX) + " bytes of UTF-8 each, in double quotes when they hold blanks";
            return false;
        }
        // When a device is listed twice, the later line wins for both hash and label.
        out[device] = hash;
        labels[device] = label;
    }
    hashes_ = std::move(out);
    labels_ = std::move(labels);
    // Passwords remembered from before may no longer match the new hashes, so each device needs a
    // full check again.
    verified_.clear();
    if (!keyed_) {
        crypto_generichash_keygen(key_.data());
        keyed_ = true;
    }
    // A hash of random bytes with the same cost settings, which quick hands out for unknown
    // devices so that their check does as much work. If hashing fails it stays empty and the next
    // load tries again.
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

device_label_t credentials::label(const std::string &device) const {
    const auto it = labels_.find(device);
    return it != labels_.end() ? it->second : device_label_t{};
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
    // sodium_memcmp takes the same time wherever the digests differ.
    if (seen != verified_.end() && sodium_memcmp(seen->second.data(), d.data(), d.size()) == 0)
        return verdict::ok;
    hash = it->second;
    return verdict::needs_hash;
}

// The slow part. It works on its arguments alone, so it needs none of the maps that load replaces.
bool credentials::verify_hash(const std::string &hash, const std::string &password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void credentials::remember(const std::string &device, const std::string &password) {
    // The device may have left the file while its password was being checked; it is then not
    // remembered.
    if (hashes_.count(device) != 0) verified_[device] = digest(key_, device, password);
}

// The whole check in one call: the caller waits for the slow hash unless the password is already
// remembered.
credentials::verdict credentials::check(const std::string &device, const std::string &password) {
    std::string hash;
    const verdict v = quick(device, password, hash);
    if (v != verdict::needs_hash) return v;
    if (!verify_hash(hash, password)) return verdict::wrong_password;
    remember(device, password);
    return verdict::ok;
}

// Adds a device or replaces its entry, returning 0, or 1 with the reason in why. A null label
// keeps the name and area already in the file, while a given one replaces both, even with empty
// text.
int credentials_add(const std::string &path, const std::string &device, const std::string &password,
                    std::string &why, const device_label_t *label) {
    if (!device_name_ok(device)) {
        why = "a device name is printable text without blanks or brackets";
        return 1;
    }
    if (label != nullptr && (!device_label_ok(label->name) || !device_label_ok(label->area))) {
        why = "a name or area is at most " + std::to_string(LABEL_MAX) +
              " bytes of UTF-8 without control characters";
        return 1;
    }
    // sodium_init returns 1 when it has already run, so only a negative value is a failure.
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
    device_label_t keep;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t pos = 0;
            std::string first, old_hash;
            next_column(line, pos, first);
            if (first != device) {
                // Lines of other devices, comments and blank lines are kept as they are; the old
                // lines of this device are left out and its new entry goes to the end.
                lines.push_back(line);
            } else if (next_column(line, pos, old_hash) == column::ok && !parse_label(line, pos, keep)) {
                // parse_label may have filled a part before it failed, so a malformed label is
                // dropped whole.
                keep = {};
            }
        }
    }
    if (label != nullptr) keep = *label;
    std::string entry = device + " " + hash;
    // With an area but no name, the empty name is still written as a column: DEVICE HASH "" Hall.
    // Otherwise Hall would be read back as the name.
    if (!keep.name.empty() || !keep.area.empty()) entry += " " + column_text(keep.name);
    if (!keep.area.empty()) entry += " " + column_text(keep.area);
    lines.push_back(entry);
    // Written beside the target, so that rename stays within one file system and readers see
    // either the old file or the complete new one.
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = tmp + ": " + strerror(errno);
        return 1;
    }
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data must reach the disk before the rename makes it the real file. fsync and close stand
    // left of && so that they run even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        why = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// Forgets failures once the window since the first of them has passed, and erases entries with
// nothing left to count, so the map does not grow with every source ever seen.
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
    // Attempts still being checked count like failures, so a burst cannot exceed the bound before
    // its verdicts arrive: with a bound of 5, 3 failures and 2 running checks block the next one.
    return it != keys_.end() && it->second.failures + it->second.in_flight >= max_;
}

// Marks an attempt as running; each call needs one matching end, since a running attempt does not
// expire.
void attempt_bound::begin(const std::string &key, clock::time_point now) {
    expire(now);
    keys_[key].in_flight++;
}

// Closes a running attempt and counts it if it failed. A success does not clear earlier failures;
// those go with the window.
void attempt_bound::end(const std::string &key, bool ok, clock::time_point now) {
    entry_t &e = keys_[key];
    if (e.in_flight > 0) e.in_flight--;
    if (!ok) failed(key, now);
    expire(now);
}

void attempt_bound::failed(const std::string &key, clock::time_point now) {
    entry_t &e = keys_[key];
    // The window starts at the first failure and later ones do not extend it, so a blocked key
    // becomes free a fixed time after that first failure.
    if (e.failures == 0) e.start = now;
    e.failures++;
}
