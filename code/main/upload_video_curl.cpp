/*
 * Loads libcurl at run time and hands out a table of its functions, so that nothing here calls the
 * library by a linked symbol. The first request opens the library, binds each entry and runs the
 * global initialisation; later requests get the stored outcome.
 */
#include "upload_video_curl.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// Binds one entry point; false (after a console line) when the library lacks it.
template <class F>
bool curl_bind(void *lib, const char *name, F &fn) {
    // F is deduced from the table member passed in, which gives the untyped dlsym address the
    // signature declared in the curl header.
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (fn == nullptr) printf("%s has no %s\r\n", CURL_LIBRARY, name);
    return fn != nullptr;
}

const curl_api_t *curl_api_load(void) {
    // Never unloaded: the upload thread posts for the life of the process.
    void *lib = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        printf("clip upload without %s: %s\r\n", CURL_LIBRARY, dlerror());
        return nullptr;
    }
    // Static, because callers keep using the returned pointer after this function ends.
    static curl_api_t api;
    // The chain stops at the first missing entry, so one line at most is printed.
    bool ok =
        curl_bind(lib, "curl_global_init", api.global_init) &&
        curl_bind(lib, "curl_easy_init", api.easy_init) &&
        curl_bind(lib, "curl_easy_setopt", api.easy_setopt) &&
        curl_bind(lib, "curl_easy_perform", api.easy_perform) &&
        curl_bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
        curl_bind(lib, "curl_easy_strerror", api.easy_strerror) &&
        curl_bind(lib, "curl_mime_init", api.mime_init) && curl_bind(lib, "curl_mime_free", api.mime_free) &&
        curl_bind(lib, "curl_mime_addpart", api.mime_addpart) &&
        curl_bind(lib, "curl_mime_name", api.mime_name) &&
        curl_bind(lib, "curl_mime_filedata", api.mime_filedata) &&
        curl_bind(lib, "curl_mime_type", api.mime_type) && curl_bind(lib, "curl_mime_data", api.mime_data) &&
        curl_bind(lib, "curl_slist_append", api.slist_append) &&
        curl_bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok) return nullptr;
    if (CURLcode rc = api.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
        printf("%s initialisation failed: %s\r\n", CURL_LIBRARY, api.easy_strerror(rc));
        return nullptr;
    }
    return &api;
}

}  // namespace

const curl_api_t *curl_api(void) {
    // Initialised once even when threads race here. A null result is kept as well, so a failed
    // load is not tried again in this process.
    static const curl_api_t *const api = curl_api_load();
    return api;
}
