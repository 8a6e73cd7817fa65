#pragma once

#include <curl/curl.h>

// The HTTP library of the clip upload, loaded when the first clip is posted rather than at
// start: libcurl and what it pulls in (TLS, Kerberos, LDAP and more) hold about 1.1 MiB of
// private memory from the moment they are mapped, which an idle box does not need.

// The library's entry points that the upload uses.
struct curl_api_t {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_mime_init) mime_init;
    decltype(&curl_mime_free) mime_free;
    decltype(&curl_mime_addpart) mime_addpart;
    decltype(&curl_mime_name) mime_name;
    decltype(&curl_mime_filedata) mime_filedata;
    decltype(&curl_mime_type) mime_type;
    decltype(&curl_mime_data) mime_data;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// The library as soname, loaded, bound and initialised (curl_global_init) once for the process
// by its first caller; null, after a console line naming the reason, when it cannot be.
const curl_api_t *curl_api(void);

constexpr const char *CURL_LIBRARY = "libcurl.so.4";
