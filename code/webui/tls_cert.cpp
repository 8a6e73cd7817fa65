#include "tls_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "fd_guard.h"

namespace {

constexpr size_t PEM_MAX = 16 * 1024;
constexpr unsigned SERIAL_BYTES = 16;
constexpr time_t DAY_S = 24 * 3600;
// The board may start with its clock far behind: the certificate is valid from before any
// time it can show after its first start on a real date.
constexpr time_t VALID_FROM_AT_LATEST = 1704067200;  // 2024-01-01
constexpr const char *COMMON_NAME = "boxweb";

struct key_deleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct crt_deleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using key_ptr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, key_deleter>;
using crt_ptr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, crt_deleter>;

gnutls_datum_t datum(const std::string &text) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned>(text.size())};
}

std::string gnutls_why(const char *what, int err) {
    return std::string(what) + ": " + gnutls_strerror(err);
}

// A whole small file, or false (errno set; ENOENT when it is missing).
bool read_small(const std::string &path, std::string &out) {
    fd_guard fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > PEM_MAX) {
            errno = EFBIG;
            return false;
        }
    }
}

// Written under a temporary name and renamed, so that a reader never sees half a file.
bool write_file(const std::string &path, const gnutls_datum_t &d, mode_t mode, std::string &why) {
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());
    fd_guard fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    bool ok =
        fd.ok() && write(fd.get(), d.data, d.size) == static_cast<ssize_t>(d.size) && fsync(fd.get()) == 0;
    ok = fd.ok() && fchmod(fd.get(), mode) == 0 && ok;
    fd.reset();
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    why = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
}

// The subjectAltName entries: the addresses as IP entries, the rest as DNS names.
int set_names(gnutls_x509_crt_t crt, const std::vector<std::string> &names) {
    for (const std::string &n : names) {
        unsigned char ip[sizeof(in6_addr)];
        const bool v4 = inet_pton(AF_INET, n.c_str(), ip) == 1,
                   v6 = !v4 && inet_pton(AF_INET6, n.c_str(), ip) == 1;
        const int err = v4 || v6 ? gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip,
                                                                        v4 ? 4 : 16, GNUTLS_FSAN_APPEND)
                                 : gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(),
                                                                        static_cast<unsigned>(n.size()),
                                                                        GNUTLS_FSAN_APPEND);
        if (err != 0) return err;
    }
    return 0;
}

// A new ECDSA P-256 key (made in a moment even on the board, and every browser takes it).
bool make_key(const std::string &dir, std::string &why) {
    gnutls_x509_privkey_t raw_key = nullptr;
    int err = gnutls_x509_privkey_init(&raw_key);
    key_ptr key(raw_key);
    if (err == 0)
        err = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_datum_t pem{};
    if (err == 0) err = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &pem);
    if (err != 0) return why = gnutls_why("TLS key", err), false;
    const bool ok = write_file(dir + "/" + TLS_KEY_FILE, pem, 0600, why);
    gnutls_memset(pem.data, 0, pem.size);
    gnutls_free(pem.data);
    return ok;
}

// A self-signed certificate of key_pem for names, written to dir.
bool make_cert(const std::string &dir, const std::string &key_pem, const std::vector<std::string> &names,
               std::string &why) {
    gnutls_x509_privkey_t raw_key = nullptr;
    gnutls_x509_crt_t raw_crt = nullptr;
    int err = gnutls_x509_privkey_init(&raw_key);
    key_ptr key(raw_key);
    if (err == 0) err = gnutls_x509_crt_init(&raw_crt);
    crt_ptr crt(raw_crt);
    const gnutls_datum_t key_d = datum(key_pem);
    if (err == 0) err = gnutls_x509_privkey_import(key.get(), &key_d, GNUTLS_X509_FMT_PEM);
    if (err != 0) return why = gnutls_why("TLS key", err), false;

    unsigned char serial[SERIAL_BYTES];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    const time_t now = time(nullptr);
    const char *steps[] = {"version",     "serial", "name",    "key",   "from",     "until",
                           "constraints", "usage",  "purpose", "names", "signature"};
    const int results[] = {
        gnutls_x509_crt_set_version(crt.get(), 3),
        gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial),
        gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, COMMON_NAME,
                                      strlen(COMMON_NAME)),
        gnutls_x509_crt_set_key(crt.get(), key.get()),
        gnutls_x509_crt_set_activation_time(crt.get(), std::min(now, VALID_FROM_AT_LATEST) - DAY_S),
        // No well-defined end: the box's clock is not to be trusted.
        gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(-1)),
        gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1),
        gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE),
        gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
        set_names(crt.get(), names),
        gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
    };
    for (size_t i = 0; i < std::size(results); i++)
        if (results[i] != 0)
            return why = gnutls_why((std::string("TLS certificate ") + steps[i]).c_str(), results[i]), false;
    gnutls_datum_t pem{};
    err = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &pem);
    if (err != 0) return why = gnutls_why("TLS export", err), false;
    const bool ok = write_file(dir + "/" + TLS_CERT_FILE, pem, 0644, why);
    gnutls_free(pem.data);
    return ok;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool read_both(const std::string &dir, std::string &key_pem, std::string &cert_pem, std::string &why) {
    if (read_small(dir + "/" + TLS_KEY_FILE, key_pem) && read_small(dir + "/" + TLS_CERT_FILE, cert_pem))
        return true;
    why = "cannot read the TLS key or certificate in " + dir + ": " + strerror(errno);
    return false;
}

}  // namespace

bool tls_state_dir(const std::string &dir, std::string &why) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        why = dir + " is not a directory";
        return false;
    }
    const std::string parent = dir.substr(0, std::max<size_t>(1, dir.rfind('/')));
    const std::string todo =
        ": make it (mkdir -m 0700 " + dir + ", owned by the user boxweb), or name another with --state-dir";
    if (errno != ENOENT) {
        why = "cannot look at the state directory " + dir + ": " + strerror(errno);
        return false;
    }
    if (stat(parent.c_str(), &st) != 0) {
        why = "no state directory " + dir + " and no " + parent + todo;
        return false;
    }
    if (mkdir(dir.c_str(), 0700) != 0) {
        why = "cannot make the state directory " + dir + ": " + strerror(errno) + todo;
        return false;
    }
    fprintf(stderr, "boxweb: made the state directory %s\n", dir.c_str());
    return true;
}

bool tls_load_cert(const std::string &dir, std::string &cert_pem, std::string &why) {
    if (read_small(dir + "/" + TLS_CERT_FILE, cert_pem) && !tls_fingerprint(cert_pem).empty()) return true;
    why = "no certificate in " + dir + (errno ? std::string(": ") + strerror(errno) : "");
    return false;
}

bool tls_load_or_make(const std::string &dir, const std::vector<std::string> &names, std::string &key_pem,
                      std::string &cert_pem, std::string &why) {
    const std::string key_path = dir + "/" + TLS_KEY_FILE, cert_path = dir + "/" + TLS_CERT_FILE;
    errno = 0;
    bool new_key = false;
    if (!read_small(key_path, key_pem)) {
        if (errno != ENOENT) return why = "cannot read " + key_path + ": " + strerror(errno), false;
        if (!make_key(dir, why)) return false;
        fprintf(stderr, "boxweb: made a TLS key in %s\n", dir.c_str());
        if (!read_small(key_path, key_pem))
            return why = "cannot read " + key_path + ": " + strerror(errno), false;
        new_key = true;
    }
    errno = 0;
    const bool have = !new_key && read_small(cert_path, cert_pem);
    if (!have && errno != ENOENT && errno != 0)
        return why = "cannot read " + cert_path + ": " + strerror(errno), false;
    if (have && tls_fingerprint(cert_pem).empty()) return why = cert_path + " holds no certificate", false;
    // Another address or name: the same key in a certificate that names them.
    if (!have || tls_cert_names(cert_pem) != sorted(names)) {
        if (!make_cert(dir, key_pem, names, why) || !read_both(dir, key_pem, cert_pem, why)) return false;
        fprintf(stderr, "boxweb: made a TLS certificate in %s\n", dir.c_str());
    }
    return true;
}

std::vector<std::string> tls_cert_names(const std::string &cert_pem) {
    std::vector<std::string> names;
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) != 0) return names;
    crt_ptr crt(raw);
    const gnutls_datum_t d = datum(cert_pem);
    if (gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_PEM) != 0) return names;
    for (unsigned i = 0;; i++) {
        char buf[256];
        size_t size = sizeof buf;
        unsigned type = 0;
        const int got = gnutls_x509_crt_get_subject_alt_name2(crt.get(), i, buf, &size, &type, nullptr);
        if (got == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (got < 0) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16))
            names.emplace_back(inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, text, sizeof text) ? text : "");
        else if (type == GNUTLS_SAN_DNSNAME)
            names.emplace_back(buf, size);
    }
    return sorted(names);
}

std::string tls_fingerprint(const std::string &cert_pem) {
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) != 0) return "";
    crt_ptr crt(raw);
    const gnutls_datum_t d = datum(cert_pem);
    unsigned char fp[32];
    size_t size = sizeof fp;
    if (gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_PEM) != 0 ||
        gnutls_x509_crt_get_fingerprint(crt.get(), GNUTLS_DIG_SHA256, fp, &size) != 0 || size != sizeof fp)
        return "";
    std::string out;
    char hex[4];
    for (size_t i = 0; i < size; i++) {
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", fp[i]);
        out += hex;
    }
    return out;
}
