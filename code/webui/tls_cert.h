#pragma once

// The box's own TLS identity for the web interface: a private key made on first start in
// boxweb's state directory (readable by boxweb alone) and a self-signed certificate of it that
// names the box's addresses and host names (made afresh, with the same key, when they change),
// and the certificate's SHA-256 fingerprint that a technician compares on a first visit.

#include <string>
#include <vector>

constexpr const char *TLS_KEY_FILE = "key.pem";
constexpr const char *TLS_CERT_FILE = "cert.pem";

// Versions 1.2 and 1.3 with AEAD ciphers and forward secrecy only, the server's order first.
constexpr const char *TLS_PRIORITIES =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:%SERVER_PRECEDENCE";

// The state directory, made (0700) when missing but its parent is there; false with why,
// which says what to do.
bool tls_state_dir(const std::string &dir, std::string &why);
// The key and certificate (PEM) of dir: the key made first when missing, the certificate when
// missing or when it does not name exactly names (addresses and host names); false with why.
bool tls_load_or_make(const std::string &dir, const std::vector<std::string> &names, std::string &key_pem,
                      std::string &cert_pem, std::string &why);
// The names in the certificate's subjectAltName, sorted (addresses as text).
std::vector<std::string> tls_cert_names(const std::string &cert_pem);
// The certificate of dir as it is, without making one; false with why.
bool tls_load_cert(const std::string &dir, std::string &cert_pem, std::string &why);
// "AB:CD:..." (32 bytes of SHA-256 over the certificate's DER form), or empty for no certificate.
std::string tls_fingerprint(const std::string &cert_pem);
