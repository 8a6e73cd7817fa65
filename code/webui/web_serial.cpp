#include "web_serial.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <string>

#include "web_box.h"
#include "web_valid.h"

namespace {

// A page that has not asked for this long is taken as closed: reception ends with the next query.
constexpr double SERIAL_PAGE_S = 5.0;
// A page that falls more than this many chunks behind misses the oldest ones and sees a gap in the
// seq numbers.
constexpr size_t CHUNKS_KEPT = 64;

struct chunk_t {
    uint64_t seq;
    int slot;
    double at;
    std::string hex;
};

// Far in the past, so that serial_active is false before the first page asks; with 0 here, a clock
// reading of 3 s at start would count as an open page.
double last_page = -1e9;
// Numbers start at 1, which leaves since=0 to mean "everything still kept".
uint64_t next_seq = 1;
std::deque<chunk_t> chunks;

struct port_t {
    const char *name;
    uint8_t select;  // set_uart_select: 1 RS232, anything else RS485
};
// Both the check in serial_port and the choices sent to the page come from these tables, so an
// entry added here is offered and accepted alike.
constexpr port_t ports[] = {{"rs485", 0}, {"rs232", 1}};
constexpr int32_t bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr char parities[] = "NEO";
constexpr long DATABIT_MIN = 5, DATABIT_MAX = 8, STOPBIT_MIN = 1, STOPBIT_MAX = 2;

cJSON *port_json(const intelligent_conf_t *a) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "port", a->uart_select == 1 ? "rs232" : "rs485");
    cJSON_AddNumberToObject(o, "baud", a->uart_baud);
    cJSON_AddNumberToObject(o, "databit", a->uart_databit);
    // An unprintable byte in the area is shown as '?' so that the JSON text stays readable.
    const char parity[2] = {isprint(static_cast<unsigned char>(a->uart_parity)) ? a->uart_parity : '?', 0};
    cJSON_AddStringToObject(o, "parity", parity);
    cJSON_AddNumberToObject(o, "stopbit", a->uart_stopbit);
    return o;
}

cJSON *choices_json(void) {
    cJSON *o = cJSON_CreateObject();
    cJSON *p = cJSON_AddArrayToObject(o, "port");
    for (const port_t &x : ports) cJSON_AddItemToArray(p, cJSON_CreateString(x.name));
    cJSON *b = cJSON_AddArrayToObject(o, "baud");
    for (int32_t x : bauds) cJSON_AddItemToArray(b, cJSON_CreateNumber(x));
    cJSON *q = cJSON_AddArrayToObject(o, "parity");
    for (const char *c = parities; *c; c++)
        cJSON_AddItemToArray(q, cJSON_CreateString(std::string(1, *c).c_str()));
    return o;
}

// The field name is sent twice: in the text, as in "baud: one of the listed rates", and by itself
// so the page can tell which input is meant.
void reply_bad(web_reply_t &rep, const char *field, const std::string &why) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "error", (std::string(field) + ": " + why).c_str());
    cJSON_AddStringToObject(o, "field", field);
    web_reply_json(rep, HTTP_BAD_REQUEST, o);
}

}  // namespace

// A page that asked at 100.0 s counts as open at 104.9 s and as closed from 105.0 s on.
bool serial_active(double now) {
    return now - last_page < SERIAL_PAGE_S;
}

// Slots are scanned by index, so chunks found in one pass are numbered in slot order and share one
// time.
void serial_collect(intelligent_conf_t *a, double now) {
    for (int i = 0; i < SHM_UART_RX_SLOTS; i++) {
        shm_uart_rx_t &s = a->uart_rx[i];
        if (!s.fresh) continue;
        chunks.push_back(
            {next_seq++, i, now,
             web_display_text(area_text(reinterpret_cast<const uint8_t *>(s.hex), sizeof s.hex))});
        if (chunks.size() > CHUNKS_KEPT) chunks.pop_front();
        // Cleared only once the text has been copied; a slot left fresh would be listed again by
        // the next pass.
        s.fresh = 0;
    }
}

void serial_get(const web_request_t &req, web_reply_t &rep) {
    last_page = web_now();
    std::string why;
    if (!box_request(WEB_GET_UART | WEB_GET_UART_RX, 0, why)) return box_reply_unreachable(rep, why);
    const intelligent_conf_t *a = box_area(why);
    uint64_t since = 0;
    if (auto it = req.query.find("since"); it != req.query.end())
        since = strtoull(it->second.c_str(), nullptr, 10);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "line", port_json(a));
    cJSON_AddItemToObject(o, "choices", choices_json());
    cJSON *list = cJSON_AddArrayToObject(o, "chunks");
    const double now = web_now();
    for (const chunk_t &c : chunks) {
        if (c.seq <= since) continue;
        cJSON *e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "seq", static_cast<double>(c.seq));
        cJSON_AddNumberToObject(e, "slot", c.slot);
        cJSON_AddNumberToObject(e, "age_ms", (now - c.at) * 1000.0);
        cJSON_AddStringToObject(e, "hex", c.hex.c_str());
        cJSON_AddBoolToObject(e, "ext_board", c.hex.starts_with(AREA_EXT_REPLY_TEXT));
        cJSON_AddItemToArray(list, e);
    }
    cJSON_AddNumberToObject(o, "next", static_cast<double>(next_seq - 1));
    web_reply_json(rep, HTTP_OK, o);
}

void serial_port(const web_request_t &req, web_reply_t &rep) {
    cJSON *body = web_body_object(req);
    if (body == nullptr) return web_reply_error(rep, HTTP_BAD_REQUEST, "a JSON object is expected");
    const std::string port = web_member_text(body, "port"), baud = web_member_text(body, "baud"),
                      databit = web_member_text(body, "databit"), parity = web_member_text(body, "parity"),
                      stopbit = web_member_text(body, "stopbit");
    // The texts are copies, so the JSON can go before the checks and none of the early returns has
    // to free it.
    cJSON_Delete(body);
    const port_t *p = nullptr;
    for (const port_t &x : ports)
        if (port == x.name) p = &x;
    if (p == nullptr) return reply_bad(rep, "port", "rs485 or rs232");
    long b = 0;
    // The integer check comes first so that strtol gets a plain number within int32_t; the list
    // then decides. 9601 passes the first test and fails the second.
    bool baud_ok = valid_check(valid_kind::integer, baud, 1, INT32_MAX).empty();
    if (baud_ok) {
        b = strtol(baud.c_str(), nullptr, 10);
        baud_ok = false;
        for (int32_t x : bauds) baud_ok = baud_ok || x == b;
    }
    if (!baud_ok) return reply_bad(rep, "baud", "one of the listed rates");
    if (std::string w = valid_check(valid_kind::integer, databit, DATABIT_MIN, DATABIT_MAX); !w.empty())
        return reply_bad(rep, "databit", w);
    // The length is tested first because strchr also finds the closing zero of parities, so an
    // empty text would otherwise pass as a parity.
    if (parity.size() != 1 || !strchr(parities, parity[0])) return reply_bad(rep, "parity", "N, E or O");
    if (std::string w = valid_check(valid_kind::integer, stopbit, STOPBIT_MIN, STOPBIT_MAX); !w.empty())
        return reply_bad(rep, "stopbit", w);

    std::string why;
    intelligent_conf_t *a = box_area(why);
    if (a == nullptr) return box_reply_unreachable(rep, why);
    // Written only after every field has passed, so a refused request leaves the area's port
    // settings as they were.
    a->set_uart_select = p->select;
    a->set_uart_baud = static_cast<int32_t>(b);
    a->set_uart_databit = static_cast<uint8_t>(strtol(databit.c_str(), nullptr, 10));
    a->set_uart_parity = parity[0];
    a->set_uart_stopbit = static_cast<uint8_t>(strtol(stopbit.c_str(), nullptr, 10));
    last_page = web_now();
    int32_t result = 0;
    if (!box_apply(WEB_SET_UART | WEB_SET_SAVE, WEB_GET_UART, result, why))
        return box_reply_unreachable(rep, why);
    cJSON *o = cJSON_CreateObject();
    // Read after box_apply, which also asks for the UART group, so the page gets the settings
    // reported back and not just an echo of its request.
    cJSON_AddItemToObject(o, "line", port_json(a));
    // A result of 0 is answered here as a refusal with its own message, still under HTTP_OK
    // because the exchange with boxd worked; other results go to box_reply_result.
    if (result == 0) {
        cJSON_AddBoolToObject(o, "ok", false);
        cJSON_AddNumberToObject(o, "set_result", result);
        cJSON_AddStringToObject(o, "message", "refused by the box: the extension board uses the RS485 port");
        return web_reply_json(rep, HTTP_OK, o);
    }
    box_reply_result(rep, result, "port settings applied and saved", o);
}

void serial_send(const web_request_t &req, web_reply_t &rep) {
    cJSON *body = web_body_object(req);
    if (body == nullptr) return web_reply_error(rep, HTTP_BAD_REQUEST, "a JSON object is expected");
    std::string hex = web_member_text(body, "hex");
    cJSON_Delete(body);
    // Blanks between the bytes are the page's; boxd reads digits only, upper case.
    std::string digits;
    // "01 0a" becomes "010A", counted below as 2 bytes. Only spaces are dropped; any other
    // character is left for valid_check to judge.
    for (char c : hex)
        if (c != ' ') digits += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (std::string w = valid_check(valid_kind::hex, digits); !w.empty()) return reply_bad(rep, "hex", w);
    std::string why;
    intelligent_conf_t *a = box_area(why);
    if (a == nullptr) return box_reply_unreachable(rep, why);
    // Clears what an earlier, longer send left behind: after "AABBCC", a bare copy of "01" would
    // leave "01BBCC" in the field.
    memset(a->set_uart_tx, 0, sizeof a->set_uart_tx);
    memcpy(a->set_uart_tx, digits.data(), digits.size());
    last_page = web_now();
    int32_t result = 0;
    // Unlike serial_port, this asks for no save and no query group: sending changes no setting.
    if (!box_apply(WEB_SET_UART_SEND, 0, result, why)) return box_reply_unreachable(rep, why);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "bytes", static_cast<double>(digits.size() / 2));
    box_reply_result(rep, result, "sent", o);
}
