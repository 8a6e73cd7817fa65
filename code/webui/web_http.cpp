/*
 * Builds the JSON replies of the handlers and reads their JSON requests. The reply helpers end in
 * web_reply_json, which frees the document, so a handler must not touch its cJSON object
 * afterwards.
 */
#include "web_http.h"

#include <cstdio>

void web_reply_json(web_reply_t &rep, int status, cJSON *json) {
    rep.status = status;
    rep.type = "application/json";
    char *text = cJSON_PrintUnformatted(json);
    // Printing gives null when it fails, and the body is then an empty object.
    rep.body = text ? text : "{}";
    cJSON_free(text);
    cJSON_Delete(json);
}

void web_reply_error(web_reply_t &rep, int status, const std::string &text) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "error", text.c_str());
    web_reply_json(rep, status, o);
}

void web_reply_ok(web_reply_t &rep, cJSON *extra) {
    cJSON *o = extra ? extra : cJSON_CreateObject();
    cJSON_AddTrueToObject(o, "ok");
    web_reply_json(rep, HTTP_OK, o);
}

cJSON *web_body_object(const web_request_t &req) {
    cJSON *o = cJSON_ParseWithLength(req.body.data(), req.body.size());
    // Valid JSON of another type, such as [1], is refused like a malformed body.
    if (o != nullptr && !cJSON_IsObject(o)) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

std::string web_member_text(const cJSON *obj, const char *name, const std::string &def) {
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (cJSON_IsString(m) && m->valuestring) return m->valuestring;
    if (cJSON_IsBool(m)) return cJSON_IsTrue(m) ? "1" : "0";
    if (cJSON_IsNumber(m)) {
        // A fraction stays visible, so that the check refuses it rather than a rounding.
        char buf[32];
        // 8080 becomes "8080" and 1.5 stays "1.5".
        snprintf(buf, sizeof buf, "%.15g", m->valuedouble);
        return buf;
    }
    return def;
}

std::string web_display_text(const std::string &raw) {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        // Works byte by byte, so a two-byte UTF-8 character becomes two marks, and so do a tab and
        // a newline together.
        if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}
