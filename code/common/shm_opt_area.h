#pragma once

// Layout of the exchange area shared with the web UI process (System V key 111, 4680 bytes)
// and the request handshake. Used by boxd and by every client of the area (boxctl), so the
// field table below is the one place the offsets live; the record is checked against it at
// compile time. Multi-byte fields are native (little-endian) and naturally aligned; texts
// are NUL-terminated within their width.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int SHM_KEY = 111;
constexpr size_t SHM_SIZE = 4680;
constexpr int SHM_MODE = 0660;  // owner and group only: the area carries the login digest and link passwords

struct shm_ipc_entry_t {
    uint8_t start_detection;
    uint8_t port;
    char pdip[32];
};
static_assert(sizeof(shm_ipc_entry_t) == 34);

constexpr int SHM_UART_RX_SLOTS = 10;
constexpr int SHM_UART_RX_HEX = 254;
constexpr int SHM_UART_RX_BYTES = 50;  // "0x%02x " items that fit the hex text with its NUL
struct shm_uart_rx_t {
    uint8_t fresh;  // 1 = new text (for the web UI only)
    char hex[SHM_UART_RX_HEX];
};
static_assert(sizeof(shm_uart_rx_t) == 255);

constexpr int SHM_IPC_ENTRIES = 8;
constexpr int SHM_UART_TX = 128;

struct intelligent_conf_t {
    // control words
    int32_t request;
    int32_t get_flags;
    // status half, written by boxd
    char device_num[32];
    char ip_addr[32];
    char mac_addr[32];
    char gps_longitude[10];
    char gps_latitude[10];
    int32_t temperature_h;
    int32_t temperature_l;
    uint8_t dc_12v[4];
    uint8_t ac_24v_1;
    uint8_t out_spare;
    uint8_t unused_138[2];
    int32_t temperature;
    int32_t humidity;
    uint8_t unused_148[4];
    float light;
    uint8_t fan;
    uint8_t lamp;
    uint8_t door;
    uint8_t water;
    int32_t sys_log_en;
    char sys_log_server_ip[32];
    int32_t close_alarm_en;
    uint32_t alarm_bits;
    char username[32];
    char password[64];
    uint8_t server_en;
    char server_ip[32];
    char server_user[32];
    char server_pass[32];
    uint8_t switch_en;
    char switch_ip[32];
    uint8_t unused_430[2];
    uint8_t breaker_valid;
    uint8_t unused_433;
    int16_t breaker_status;
    int16_t breaker_current;
    int16_t breaker_leakage;
    int16_t breaker_voltage;
    uint8_t unused_442[2];
    int32_t breaker_thunder;
    int32_t breaker_counts[5];
    shm_ipc_entry_t ipc[SHM_IPC_ENTRIES];
    uint8_t uart_select;
    uint8_t unused_741[3];
    int32_t uart_baud;
    uint8_t uart_databit;
    char uart_parity;
    uint8_t uart_stopbit;
    uint8_t unused_751;
    char video_ipc_ip[32];
    uint8_t video_login;
    char video_ipc_user[32];
    char video_ipc_pass[32];
    uint8_t server_link;  // added in unused bytes: 1 while the cloud link is logged in
    uint8_t switch_link;  // added in unused bytes: 1 while the switch link is up
    uint8_t unused_851[30];
    char net_ip_addr[32];
    char net_mask[32];
    char net_gateway[32];
    char sys_version[32];
    shm_uart_rx_t uart_rx[SHM_UART_RX_SLOTS];
    uint8_t net_choice;
    // control word
    int32_t set_flags;
    // settings half, written by the web UI
    char set_device_num[32];
    int32_t set_temperature_h;
    int32_t set_temperature_l;
    uint8_t set_dc_12v[4];
    uint8_t set_ac_24v_1;
    uint8_t unused_3609[3];
    int32_t set_sys_log_en;
    char set_sys_log_server_ip[32];
    int32_t set_close_alarm_en;
    uint8_t set_net_choice;
    uint8_t unused_3653[32];
    char set_password[64];
    uint8_t set_server_en;
    char set_server_ip[32];
    char set_server_user[32];
    char set_server_pass[32];
    uint8_t set_switch_en;
    char set_switch_ip[32];
    char set_ip_addr[32];
    char set_mask[32];
    char set_gateway[32];
    uint8_t unused_3975[304];
    char set_video_ipc_ip[32];
    uint8_t set_video_login;
    char set_video_ipc_user[32];
    char set_video_ipc_pass[32];
    uint8_t unused_4376[32];
    uint8_t set_uart_select;
    uint8_t unused_4409[3];
    int32_t set_uart_baud;
    uint8_t set_uart_databit;
    char set_uart_parity;
    uint8_t set_uart_stopbit;
    uint8_t unused_4419;
    char set_uart_tx[SHM_UART_TX];
    // control word
    int32_t set_result;
    uint8_t unused_4552[128];
};

// Group bits of get_flags (query handler).
constexpr uint32_t WEB_GET_IDENTITY = 0x1;
constexpr uint32_t WEB_GET_THRESHOLDS = 0x2;
constexpr uint32_t WEB_GET_OUTPUTS = 0x4;
constexpr uint32_t WEB_GET_CLIMATE = 0x8;
constexpr uint32_t WEB_GET_CABINET = 0x10;
constexpr uint32_t WEB_GET_NETWORK = 0x20;
constexpr uint32_t WEB_GET_LOG = 0x40;
constexpr uint32_t WEB_GET_ALARMS = 0x80;
constexpr uint32_t WEB_GET_LOGIN = 0x100;
constexpr uint32_t WEB_GET_CLOUD = 0x200;
constexpr uint32_t WEB_GET_SWITCH = 0x400;
constexpr uint32_t WEB_GET_BREAKER = 0x800;
constexpr uint32_t WEB_GET_CAMERAS = 0x1000;
constexpr uint32_t WEB_GET_UPLINK = 0x2000;
constexpr uint32_t WEB_GET_UART = 0x4000;
constexpr uint32_t WEB_GET_UART_RX = 0x8000;
constexpr uint32_t WEB_GET_VIDEO = 0x10000;

// Group bits of set_flags (settings handler).
constexpr uint32_t WEB_SET_DEVICE_NUM = 0x1;
constexpr uint32_t WEB_SET_OUTPUTS = 0x2;
constexpr uint32_t WEB_SET_THRESHOLDS = 0x4;
constexpr uint32_t WEB_SET_ALARM_CLOSE = 0x8;
constexpr uint32_t WEB_SET_LOG = 0x10;
constexpr uint32_t WEB_SET_PASSWORD = 0x20;
constexpr uint32_t WEB_SET_CLOUD = 0x40;
constexpr uint32_t WEB_SET_SWITCH = 0x80;
constexpr uint32_t WEB_SET_ADDRESS = 0x100;
constexpr uint32_t WEB_SET_UPLINK = 0x400;
constexpr uint32_t WEB_SET_VIDEO = 0x800;
constexpr uint32_t WEB_SET_SAVE = 0x1000;
constexpr uint32_t WEB_SET_BREAKER_RESET = 0x2000;
constexpr uint32_t WEB_SET_UART = 0x4000;
constexpr uint32_t WEB_SET_UART_SEND = 0x8000;
constexpr uint32_t WEB_SET_REBOOT = 0x10000;

// What the bits of alarm_bits and breaker_status mean, for clients that show them in words.
constexpr uint32_t SHM_ALARM_TEMPERATURE = 0x1;
constexpr uint32_t SHM_ALARM_WATER = 0x2;
constexpr uint32_t SHM_ALARM_DOOR = 0x4;
constexpr uint32_t SHM_BREAKER_OCP = 0x1;  // over-current
constexpr uint32_t SHM_BREAKER_OLP = 0x2;  // overload
constexpr uint32_t SHM_BREAKER_LVP = 0x4;  // low voltage
constexpr uint32_t SHM_BREAKER_OVP = 0x8;  // over-voltage

// How a client shows a field.
enum class shm_kind : uint8_t { text, i32, u32, i16, u8, chr, f32, u8s, i32s, ipc, uart_rx };

struct shm_field_t {
    const char *name;
    uint16_t offset;
    uint16_t width;
    shm_kind kind;
    uint32_t bit;  // group bit (get_flags for the status half, set_flags for the settings half); 0 control
    bool secret;   // a password or digest: clients show it only when asked to
    // A status field that holds the box's value only while a one-byte flag field of the status
    // half has a value (on; 0: any but 0): boxd leaves it alone otherwise, so a client reads
    // what an earlier query left. Null: always the box's value.
    const char *valid_flag;
    uint8_t valid_on;
};

// The layout: X(field, offset, width, kind, bit, secret, valid), valid being ALWAYS or
// WHILE(flag, on). boxd's copies (main_web.cpp) and the clients' views look fields up by name.
#define SHM_CONTROL_FIELDS(X)                    \
    X(request, 0, 4, i32, 0, false, ALWAYS)      \
    X(get_flags, 4, 4, i32, 0, false, ALWAYS)    \
    X(set_flags, 3560, 4, i32, 0, false, ALWAYS) \
    X(set_result, 4548, 4, i32, 0, false, ALWAYS)

#define SHM_STATUS_FIELDS(X)                                                      \
    X(device_num, 8, 32, text, WEB_GET_IDENTITY, false, ALWAYS)                   \
    X(ip_addr, 40, 32, text, WEB_GET_IDENTITY, false, ALWAYS)                     \
    X(mac_addr, 72, 32, text, WEB_GET_IDENTITY, false, ALWAYS)                    \
    X(gps_longitude, 104, 10, text, WEB_GET_IDENTITY, false, ALWAYS)              \
    X(gps_latitude, 114, 10, text, WEB_GET_IDENTITY, false, ALWAYS)               \
    X(temperature_h, 124, 4, i32, WEB_GET_THRESHOLDS, false, ALWAYS)              \
    X(temperature_l, 128, 4, i32, WEB_GET_THRESHOLDS, false, ALWAYS)              \
    X(dc_12v, 132, 4, u8s, WEB_GET_OUTPUTS, false, ALWAYS)                        \
    X(ac_24v_1, 136, 1, u8, WEB_GET_OUTPUTS, false, ALWAYS)                       \
    X(out_spare, 137, 1, u8, WEB_GET_OUTPUTS, false, ALWAYS)                      \
    X(temperature, 140, 4, i32, WEB_GET_CLIMATE, false, ALWAYS)                   \
    X(humidity, 144, 4, i32, WEB_GET_CLIMATE, false, ALWAYS)                      \
    X(light, 152, 4, f32, WEB_GET_CLIMATE, false, ALWAYS)                         \
    X(fan, 156, 1, u8, WEB_GET_CABINET, false, ALWAYS)                            \
    X(lamp, 157, 1, u8, WEB_GET_CABINET, false, ALWAYS)                           \
    X(door, 158, 1, u8, WEB_GET_CABINET, false, ALWAYS)                           \
    X(water, 159, 1, u8, WEB_GET_CABINET, false, ALWAYS)                          \
    X(sys_log_en, 160, 4, i32, WEB_GET_LOG, false, ALWAYS)                        \
    X(sys_log_server_ip, 164, 32, text, WEB_GET_LOG, false, ALWAYS)               \
    X(close_alarm_en, 196, 4, i32, WEB_GET_ALARMS, false, ALWAYS)                 \
    X(alarm_bits, 200, 4, u32, WEB_GET_ALARMS, false, ALWAYS)                     \
    X(username, 204, 32, text, WEB_GET_LOGIN, false, ALWAYS)                      \
    X(password, 236, 64, text, WEB_GET_LOGIN, true, ALWAYS)                       \
    X(server_en, 300, 1, u8, WEB_GET_CLOUD, false, ALWAYS)                        \
    X(server_ip, 301, 32, text, WEB_GET_CLOUD, false, ALWAYS)                     \
    X(server_user, 333, 32, text, WEB_GET_CLOUD, false, ALWAYS)                   \
    X(server_pass, 365, 32, text, WEB_GET_CLOUD, true, ALWAYS)                    \
    X(switch_en, 397, 1, u8, WEB_GET_SWITCH, false, ALWAYS)                       \
    X(switch_ip, 398, 32, text, WEB_GET_SWITCH, false, WHILE(switch_en, 0))       \
    X(breaker_valid, 432, 1, u8, WEB_GET_BREAKER, false, ALWAYS)                  \
    X(breaker_status, 434, 2, i16, WEB_GET_BREAKER, false, ALWAYS)                \
    X(breaker_current, 436, 2, i16, WEB_GET_BREAKER, false, ALWAYS)               \
    X(breaker_leakage, 438, 2, i16, WEB_GET_BREAKER, false, ALWAYS)               \
    X(breaker_voltage, 440, 2, i16, WEB_GET_BREAKER, false, ALWAYS)               \
    X(breaker_thunder, 444, 4, i32, WEB_GET_BREAKER, false, ALWAYS)               \
    X(breaker_counts, 448, 20, i32s, WEB_GET_BREAKER, false, ALWAYS)              \
    X(ipc, 468, 272, ipc, WEB_GET_CAMERAS, false, ALWAYS)                         \
    X(uart_select, 740, 1, u8, WEB_GET_UART, false, ALWAYS)                       \
    X(uart_baud, 744, 4, i32, WEB_GET_UART, false, ALWAYS)                        \
    X(uart_databit, 748, 1, u8, WEB_GET_UART, false, ALWAYS)                      \
    X(uart_parity, 749, 1, chr, WEB_GET_UART, false, ALWAYS)                      \
    X(uart_stopbit, 750, 1, u8, WEB_GET_UART, false, ALWAYS)                      \
    X(video_ipc_ip, 752, 32, text, WEB_GET_VIDEO, false, ALWAYS)                  \
    X(video_login, 784, 1, u8, WEB_GET_VIDEO, false, ALWAYS)                      \
    X(video_ipc_user, 785, 32, text, WEB_GET_VIDEO, false, WHILE(video_login, 1)) \
    X(video_ipc_pass, 817, 32, text, WEB_GET_VIDEO, true, WHILE(video_login, 1))  \
    X(server_link, 849, 1, u8, WEB_GET_CLOUD, false, ALWAYS)                      \
    X(switch_link, 850, 1, u8, WEB_GET_SWITCH, false, ALWAYS)                     \
    X(net_ip_addr, 881, 32, text, WEB_GET_NETWORK, false, ALWAYS)                 \
    X(net_mask, 913, 32, text, WEB_GET_NETWORK, false, ALWAYS)                    \
    X(net_gateway, 945, 32, text, WEB_GET_NETWORK, false, ALWAYS)                 \
    X(sys_version, 977, 32, text, WEB_GET_NETWORK, false, ALWAYS)                 \
    X(uart_rx, 1009, 2550, uart_rx, WEB_GET_UART_RX, false, ALWAYS)               \
    X(net_choice, 3559, 1, u8, WEB_GET_UPLINK, false, ALWAYS)

#define SHM_SETTINGS_FIELDS(X)                                              \
    X(set_device_num, 3564, 32, text, WEB_SET_DEVICE_NUM, false, ALWAYS)    \
    X(set_temperature_h, 3596, 4, i32, WEB_SET_THRESHOLDS, false, ALWAYS)   \
    X(set_temperature_l, 3600, 4, i32, WEB_SET_THRESHOLDS, false, ALWAYS)   \
    X(set_dc_12v, 3604, 4, u8s, WEB_SET_OUTPUTS, false, ALWAYS)             \
    X(set_ac_24v_1, 3608, 1, u8, WEB_SET_OUTPUTS, false, ALWAYS)            \
    X(set_sys_log_en, 3612, 4, i32, WEB_SET_LOG, false, ALWAYS)             \
    X(set_sys_log_server_ip, 3616, 32, text, WEB_SET_LOG, false, ALWAYS)    \
    X(set_close_alarm_en, 3648, 4, i32, WEB_SET_ALARM_CLOSE, false, ALWAYS) \
    X(set_net_choice, 3652, 1, u8, WEB_SET_UPLINK, false, ALWAYS)           \
    X(set_password, 3685, 64, text, WEB_SET_PASSWORD, true, ALWAYS)         \
    X(set_server_en, 3749, 1, u8, WEB_SET_CLOUD, false, ALWAYS)             \
    X(set_server_ip, 3750, 32, text, WEB_SET_CLOUD, false, ALWAYS)          \
    X(set_server_user, 3782, 32, text, WEB_SET_CLOUD, false, ALWAYS)        \
    X(set_server_pass, 3814, 32, text, WEB_SET_CLOUD, true, ALWAYS)         \
    X(set_switch_en, 3846, 1, u8, WEB_SET_SWITCH, false, ALWAYS)            \
    X(set_switch_ip, 3847, 32, text, WEB_SET_SWITCH, false, ALWAYS)         \
    X(set_ip_addr, 3879, 32, text, WEB_SET_ADDRESS, false, ALWAYS)          \
    X(set_mask, 3911, 32, text, WEB_SET_ADDRESS, false, ALWAYS)             \
    X(set_gateway, 3943, 32, text, WEB_SET_ADDRESS, false, ALWAYS)          \
    X(set_video_ipc_ip, 4279, 32, text, WEB_SET_VIDEO, false, ALWAYS)       \
    X(set_video_login, 4311, 1, u8, WEB_SET_VIDEO, false, ALWAYS)           \
    X(set_video_ipc_user, 4312, 32, text, WEB_SET_VIDEO, false, ALWAYS)     \
    X(set_video_ipc_pass, 4344, 32, text, WEB_SET_VIDEO, true, ALWAYS)      \
    X(set_uart_select, 4408, 1, u8, WEB_SET_UART, false, ALWAYS)            \
    X(set_uart_baud, 4412, 4, i32, WEB_SET_UART, false, ALWAYS)             \
    X(set_uart_databit, 4416, 1, u8, WEB_SET_UART, false, ALWAYS)           \
    X(set_uart_parity, 4417, 1, chr, WEB_SET_UART, false, ALWAYS)           \
    X(set_uart_stopbit, 4418, 1, u8, WEB_SET_UART, false, ALWAYS)           \
    X(set_uart_tx, 4420, SHM_UART_TX, text, WEB_SET_UART_SEND, false, ALWAYS)

static_assert(sizeof(intelligent_conf_t) == SHM_SIZE);
static_assert(std::is_standard_layout_v<intelligent_conf_t> &&
              std::is_trivially_copyable_v<intelligent_conf_t>);
static_assert(alignof(intelligent_conf_t) == 4);
// A field's flag is a one-byte field of the status half.
#define SHM_CHECK_ALWAYS
#define SHM_CHECK_WHILE(flag, on)                                                                   \
    static_assert(sizeof(intelligent_conf_t::flag) == 1 &&                                          \
                      offsetof(intelligent_conf_t, flag) < offsetof(intelligent_conf_t, set_flags), \
                  #flag);
#define SHM_CHECK_FIELD(f, off, w, kind, bit, secret, valid)                                             \
    static_assert(offsetof(intelligent_conf_t, f) == (off) && sizeof(intelligent_conf_t::f) == (w), #f); \
    SHM_CHECK_##valid
SHM_CONTROL_FIELDS(SHM_CHECK_FIELD)
SHM_STATUS_FIELDS(SHM_CHECK_FIELD)
SHM_SETTINGS_FIELDS(SHM_CHECK_FIELD)
#undef SHM_CHECK_FIELD
static_assert(offsetof(intelligent_conf_t, unused_4552) + sizeof(intelligent_conf_t::unused_4552) ==
              SHM_SIZE);
// The link states take the first two of the 32 bytes after video_ipc_pass; the rest stay unused.
static_assert(offsetof(intelligent_conf_t, unused_851) + sizeof(intelligent_conf_t::unused_851) ==
              offsetof(intelligent_conf_t, net_ip_addr));

#define SHM_VALID_ALWAYS nullptr, 0
#define SHM_VALID_WHILE(flag, on) #flag, on
#define SHM_FIELD_ENTRY(f, off, w, kind, bit, secret, valid) \
    {#f, off, w, shm_kind::kind, bit, secret, SHM_VALID_##valid},
inline constexpr shm_field_t shm_control_fields[] = {SHM_CONTROL_FIELDS(SHM_FIELD_ENTRY)};
inline constexpr shm_field_t shm_status_fields[] = {SHM_STATUS_FIELDS(SHM_FIELD_ENTRY)};
inline constexpr shm_field_t shm_settings_fields[] = {SHM_SETTINGS_FIELDS(SHM_FIELD_ENTRY)};
#undef SHM_FIELD_ENTRY

// Fields resolved while compiling: a name or key that is not in the table does not compile.
namespace shm_detail {
consteval bool same(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}
template <size_t N>
consteval const shm_field_t *find(const shm_field_t (&table)[N], const char *name) {
    for (const shm_field_t &f : table)
        if (same(f.name, name)) return &f;
    throw "not a field of the exchange area";  // ends the compile: not a constant expression
}
}  // namespace shm_detail
consteval const shm_field_t *shm_status(const char *name) {
    return shm_detail::find(shm_status_fields, name);
}
consteval const shm_field_t *shm_setting(const char *name) {
    return shm_detail::find(shm_settings_fields, name);
}

// The request word of the handshake: the side that hands over stores it after its data with
// release ordering; the side that takes over loads it with acquire ordering before reading.
inline int32_t shm_request_read(intelligent_conf_t *area) {
    return std::atomic_ref<int32_t>(area->request).load(std::memory_order_acquire);
}
inline void shm_request_write(intelligent_conf_t *area, int32_t value) {
    std::atomic_ref<int32_t>(area->request).store(value, std::memory_order_release);
}
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);

// boxd waits on the request word between the turns of its supervision loop (a futex, shared
// between processes); a client that posts wakes it, so the request is answered at once instead
// of after the rest of the pause and the next mains read. A client that only stores the word
// is still seen within a turn.
inline void shm_request_post(intelligent_conf_t *area) {
    shm_request_write(area, 1);
    syscall(SYS_futex, &area->request, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
