// The library answers some requests itself, before any handler of boxweb sees them (a
// malformed request line or header, a version it does not speak, a request line or header
// past the connection's memory: 400, 414, 431, 505 and the like), with a response of its own
// that it queues through its exported MHD_queue_response. boxweb defines that function, so
// that the library's own calls come here too (it calls its exported functions through the
// dynamic linker), adds the security headers that such a response lacks, and hands it on to
// the library's function.

#include <dlfcn.h>
#include <microhttpd.h>

#include <cstdio>
#include <cstdlib>

#include "web_server.h"

namespace {

using queue_fn = MHD_Result (*)(MHD_Connection *, unsigned int, MHD_Response *);

queue_fn library_queue(void) {
    static const queue_fn fn = reinterpret_cast<queue_fn>(dlsym(RTLD_NEXT, "MHD_queue_response"));
    if (fn == nullptr) {
        fprintf(stderr, "boxweb: the HTTP library has no MHD_queue_response\n");
        abort();
    }
    return fn;
}

}  // namespace

extern "C" MHD_Result MHD_queue_response(MHD_Connection *c, unsigned int status, MHD_Response *r) {
    // boxweb's own answers have them already; the library's are all HTML.
    if (r != nullptr && MHD_get_response_header(r, "X-Frame-Options") == nullptr) {
        server_add_security_headers(c, r);
        if (MHD_get_response_header(r, "Content-Type") == nullptr)
            MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
    }
    return library_queue()(c, status, r);
}
