#include "tls_cert.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool make(const std::string &dir, std::string &why) {
    gnutls_x509_privkey_t raw_key = nullptr;
    gnutls_x509_crt_t raw_crt = nullptr;
    int err = gnutls_x509_privkey_init(&raw_key);
    key_ptr key(raw_key);
    if (err == 0) err = gnutls_x509_crt_init(&raw_crt);
    crt_ptr crt(raw_crt);
    if (err != 0) return why = gnutls_why("TLS key", err), false;
    // ECDSA P-256: made in a moment even on the board, and every browser takes it.
    err = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (err != 0) return why = gnutls_why("TLS key", err), false;

    unsigned char serial[SERIAL_BYTES];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    const time_t now = time(nullptr);
    const char *steps[] = {"version", "serial",      "name",  "key",     "from",
                           "until",   "constraints", "usage", "purpose", "signature"};
    const int results[] = {
        gnutls_x509_crt_set_version(crt.get(), 3),
        gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial),
        gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, COMMON_NAME,
                                      strlen(COMMON_NAME)),
        gnutls_x509_crt_set_key(crt.get(), key.get()),
        gnutls_x509_crt_set_activation_time(crt.get(), std::min(now, VALID_FROM_AT_LATEST) - DAY_S),
        // No well-defined end: the box cannot renew it, and its clock is not to be trusted.
        gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(-1)),
        gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1),
        gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE),
        gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
        gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
    };
    for (size_t i = 0; i < std::size(results); i++)
        if (results[i] != 0)
            return why = gnutls_why((std::string("TLS certificate ") + steps[i]).c_str(), results[i]), false;

    gnutls_datum_t key_pem{}, cert_pem{};
    err = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &key_pem);
    if (err == 0) err = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &cert_pem);
    bool ok = err == 0;
    if (!ok) why = gnutls_why("TLS export", err);
    // The key first: a certificate without its key is never left behind.
    ok = ok && write_file(dir + "/" + TLS_KEY_FILE, key_pem, 0600, why) &&
         write_file(dir + "/" + TLS_CERT_FILE, cert_pem, 0644, why);
    if (key_pem.data) {
        gnutls_memset(key_pem.data, 0, key_pem.size);
        gnutls_free(key_pem.data);
    }
    gnutls_free(cert_pem.data);
    return ok;
}

}  // namespace

bool tls_load_cert(const std::string &dir, std::string &cert_pem, std::string &why) {
    if (read_small(dir + "/" + TLS_CERT_FILE, cert_pem) && !tls_fingerprint(cert_pem).empty()) return true;
    why = "no certificate in " + dir + (errno ? std::string(": ") + strerror(errno) : "");
    return false;
}

bool tls_load_or_make(const std::string &dir, std::string &key_pem, std::string &cert_pem, std::string &why) {
    const std::string key_path = dir + "/" + TLS_KEY_FILE, cert_path = dir + "/" + TLS_CERT_FILE;
    errno = 0;
    bool have = read_small(key_path, key_pem) && read_small(cert_path, cert_pem);
    if (!have && errno != ENOENT) {
        why = "cannot read the TLS key or certificate in " + dir + ": " + strerror(errno);
        return false;
    }
    if (!have) {
        if (!make(dir, why)) return false;
        fprintf(stderr, "boxweb: made a TLS key and certificate in %s\n", dir.c_str());
        if (!read_small(key_path, key_pem) || !read_small(cert_path, cert_pem)) {
            why = "cannot read the TLS key or certificate in " + dir + ": " + strerror(errno);
            return false;
        }
    }
    if (tls_fingerprint(cert_pem).empty()) {
        why = cert_path + " holds no certificate";
        return false;
    }
    return true;
}

std::string tls_fingerprint(const std::string &cert_pem) {
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) != 0) return "";
    crt_ptr crt(raw);
    const gnutls_datum_t d{reinterpret_cast<unsigned char *>(const_cast<char *>(cert_pem.data())),
                           static_cast<unsigned>(cert_pem.size())};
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
