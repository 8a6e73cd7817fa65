// What a browser (or anyone on the LAN) sends boxweb before its request reaches a handler:
// the Cookie header, the JSON body and the values of a settings form. The input is split at its
// first two NUL bytes into a cookie header, a body and a value checked as every kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web_http.h"
#include "web_session.h"
#include "web_valid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const size_t a = in.find('\0');
    const size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
    const std::string cookie(in.substr(0, a));
    const std::string body(a == std::string_view::npos ? "" : in.substr(a + 1, b - a - 1));
    const std::string value(b == std::string_view::npos ? "" : in.substr(b + 1));

    session_reset();
    web_session_t *s = session_new("admin", 1.0);
    session_find(cookie.c_str(), 2.0);
    session_csrf_ok(s, cookie.c_str());
    // The sign-in form's token: the cookie text stands for a token, the body for the client.
    session_visitor_ok(body, cookie.c_str(), 3.0);
    session_visitor_token(body, 4.0);

    web_request_t req;
    req.body = body;
    if (cJSON *o = web_body_object(req)) {
        for (const char *name : {"row", "user", "password", "hex", "port", "baud"}) web_member_text(o, name);
        if (const cJSON *values = cJSON_GetObjectItemCaseSensitive(o, "values"))
            for (const cJSON *v = values->child; v; v = v->next)
                web_member_text(values, v->string ? v->string : "");
        cJSON_Delete(o);
    }
    web_display_text(value);
    for (int k = static_cast<int>(valid_kind::flag); k <= static_cast<int>(valid_kind::hex); k++)
        valid_check(static_cast<valid_kind>(k), value, -40, 125);
    uint32_t addr = 0;
    valid_ipv4_parse(value, addr);
    return 0;
}
