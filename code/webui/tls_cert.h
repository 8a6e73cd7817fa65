#pragma once

// The box's own TLS identity for the web interface: a private key and a self-signed
// certificate made on first start in boxweb's state directory (the key readable by boxweb
// alone), and the certificate's SHA-256 fingerprint that a technician compares on a first
// visit.

#include <string>

constexpr const char *TLS_KEY_FILE = "key.pem";
constexpr const char *TLS_CERT_FILE = "cert.pem";

// The key and certificate (PEM) of dir, made first when either is missing; false with why.
bool tls_load_or_make(const std::string &dir, std::string &key_pem, std::string &cert_pem, std::string &why);
// The certificate of dir as it is, without making one; false with why.
bool tls_load_cert(const std::string &dir, std::string &cert_pem, std::string &why);
// "AB:CD:..." (32 bytes of SHA-256 over the certificate's DER form), or empty for no certificate.
std::string tls_fingerprint(const std::string &cert_pem);
