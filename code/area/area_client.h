#pragma once

// The client side of boxd's exchange area (System V key 111), shared by boxctl and the web UI
// process boxweb: attaching the segment, the request handshake with its time bound, and the
// fields of the layout in shm_opt_area.h read and written by name.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "shm_opt_area.h"

// A named group bit of get_flags or set_flags.
struct area_group_t {
    const char *name;
    uint32_t bit;
};

inline constexpr area_group_t area_get_groups[] = {
    {"identity", WEB_GET_IDENTITY}, {"thresholds", WEB_GET_THRESHOLDS}, {"outputs", WEB_GET_OUTPUTS},
    {"climate", WEB_GET_CLIMATE},   {"cabinet", WEB_GET_CABINET},       {"network", WEB_GET_NETWORK},
    {"log", WEB_GET_LOG},           {"alarms", WEB_GET_ALARMS},         {"login", WEB_GET_LOGIN},
    {"cloud", WEB_GET_CLOUD},       {"switch", WEB_GET_SWITCH},         {"breaker", WEB_GET_BREAKER},
    {"cameras", WEB_GET_CAMERAS},   {"video", WEB_GET_VIDEO},           {"uplink", WEB_GET_UPLINK},
    {"uart", WEB_GET_UART},         {"uart_rx", WEB_GET_UART_RX},
};

// The start of the extension board's reply as a receive slot's text shows it: the board shares
// the RS485 bus, so its replies to the box's own requests land in the slots too.
inline constexpr std::string_view AREA_EXT_REPLY_TEXT = "0x01 0x01 0x22 0xab 0xab ";

inline constexpr area_group_t area_set_groups[] = {
    {"device_num", WEB_SET_DEVICE_NUM},
    {"thresholds", WEB_SET_THRESHOLDS},
    {"outputs", WEB_SET_OUTPUTS},
    {"alarm_close", WEB_SET_ALARM_CLOSE},
    {"log", WEB_SET_LOG},
    {"password", WEB_SET_PASSWORD},
    {"cloud", WEB_SET_CLOUD},
    {"switch", WEB_SET_SWITCH},
    {"address", WEB_SET_ADDRESS},
    {"video", WEB_SET_VIDEO},
    {"uplink", WEB_SET_UPLINK},
    {"uart", WEB_SET_UART},
    {"uart_send", WEB_SET_UART_SEND},
    {"save", WEB_SET_SAVE},
    {"breaker_reset", WEB_SET_BREAKER_RESET},
    {"reboot", WEB_SET_REBOOT},
};

// What became of an attach or a request.
enum class area_status : uint8_t {
    ok,
    absent,     // no segment with the area's key (boxd not started)
    refused,    // a segment that boxd cannot have made: wrong size, foreign owner, open to others
    failed,     // the system refused to attach it
    pending,    // another request was still posted when the bound ran out
    no_answer,  // boxd did not take the request over within the bound
};

struct area_client_t {
    int id = -1;
    intelligent_conf_t *area = nullptr;
};

// Attaches the segment with the area's key when it has the area's size, was made and is owned
// by root or by this process's user (boxd's, when both run as one user), and others have no
// access to it. why receives a sentence on any other outcome.
area_status area_attach(area_client_t &c, std::string &why);
void area_detach(area_client_t &c);
// True while c is attached to the segment that now holds the key (boxd may have made it
// afresh since, after removing one it could not trust).
bool area_current(const area_client_t &c);

// Waits until the request word reads 0 (acquire), polling, for at most timeout_s.
bool area_wait_idle(const intelligent_conf_t *area, double timeout_s);

// One request: waits for the area to be idle, writes the masks and then the request word (with
// release ordering; the fields of the request are written before), and waits for boxd to set it
// back to 0, read with acquire ordering. Each wait is bounded by timeout_s; why receives the
// sentence of a failure.
area_status area_post(intelligent_conf_t *area, uint32_t get_mask, uint32_t set_mask, double timeout_s,
                      std::string &why);

// ---- fields

inline uint8_t *area_at(intelligent_conf_t *area, const shm_field_t &f) {
    return reinterpret_cast<uint8_t *>(area) + f.offset;
}
inline const uint8_t *area_at(const intelligent_conf_t *area, const shm_field_t &f) {
    return reinterpret_cast<const uint8_t *>(area) + f.offset;
}

template <class T>
T area_get(const intelligent_conf_t *area, const shm_field_t &f, size_t index = 0) {
    T v;
    memcpy(&v, area_at(area, f) + index * sizeof(T), sizeof v);
    return v;
}

template <class T>
void area_put(intelligent_conf_t *area, const shm_field_t &f, T v, size_t index = 0) {
    memcpy(area_at(area, f) + index * sizeof(T), &v, sizeof v);
}

// The three tables of the layout, in the order control, status, settings.
inline constexpr std::span<const shm_field_t> area_tables[] = {shm_control_fields, shm_status_fields,
                                                               shm_settings_fields};

const shm_field_t *area_find_in(std::span<const shm_field_t> table, std::string_view name);
// A field by name; with prefer_set a bare name means its settings field where there is one.
const shm_field_t *area_find_field(std::string_view name, bool prefer_set);

// The bytes of a text field up to its terminator, within its width.
std::string area_text(const uint8_t *p, size_t width);
// A scalar or list field as text (numbers in decimal, u32 in hex, lists comma-separated);
// empty for ipc and uart_rx.
std::string area_value(const intelligent_conf_t *area, const shm_field_t &f);
// Writes a value given as text into a field: a text that fits its width (the rest zeroed), a
// number in the field's range, a character, or a comma list for u8s/i32s. An empty result is
// success, else the sentence saying why the value was not written.
std::string area_write(intelligent_conf_t *area, const shm_field_t &f, std::string_view value);
