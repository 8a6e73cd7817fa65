#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Every setting of the box; field names equal the keys of /cfg/config where a key exists.
//
// The record has no lock. Threads read its fields directly while the web settings handler, the
// cloud commands and the configuration fetch store new values: a plain reader may see a number
// one update old or a text half-copied, and takes the new value on its next use. Saves to /cfg
// are serialised by their own lock. Where a torn or stale value would act wrongly, the fields
// go through the accessors below instead:
//   switch_en, ip_addr  the switch link compares them on every turn to decide whether to rebind
//                       its socket (a torn address would bind it to an address never set)
//   sys_log_en          the history writers of every thread test it per line; its release store
//                       publishes sys_log_server_ip, which the log's own lock also guards
struct conf_setting_t {
    char device_num[32];
    char sys_version[16];
    char username[32];
    char password[64];
    uint8_t net_choice;
    char ip_addr[32];
    char mask[32];
    char gateway[32];
    char mac_addr[32];
    uint8_t server_en;
    char server_ip[32];
    int32_t server_port;
    char server_user[32];
    char server_pass[32];
    char video_ipc_ip[32];
    uint8_t video_login;
    char video_ipc_user[32];
    char video_ipc_pass[32];
    uint8_t switch_en;
    char switch_ip[32];
    int32_t switch_port;
    int32_t sys_log_en;
    char sys_log_server_ip[32];
    int32_t close_alarm_en;
    uint8_t ext_dc12_en;
    uint8_t dc_12v_1, dc_12v_2, dc_12v_3, dc_12v_4, dc_12v_5, dc_12v_6;
    uint8_t dc_12v_7, dc_12v_8, dc_12v_9, dc_12v_10, dc_12v_11, dc_12v_12;
    uint8_t ext_ac24_en;
    uint8_t ac_24v_1, ac_24v_2, ac_24v_3;
    uint8_t ext_ac220_en;
    uint8_t ac_220v_1, ac_220v_2, ac_220v_3, ac_220v_4;
    int32_t uart_select;
    int32_t rs232_baud;
    uint8_t rs232_databit;
    uint8_t rs232_stopbit;
    char rs232_parity;
    int32_t rs485_baud;
    uint8_t rs485_databit;
    uint8_t rs485_stopbit;
    char rs485_parity;
    int32_t reclosing_baud;
    uint8_t reclosing_databit;
    uint8_t reclosing_stopbit;
    char reclosing_parity;
    int32_t temperature_h;
    int32_t temperature_l;
    int32_t thunder_cnt, curerr_cnt, leakerr_cnt, vinlerr_cnt, vinherr_cnt, vinoff_cnt;
};

extern conf_setting_t conf_setting;

// Accessors of the fields shared across threads (see above). The texts are copied whole; the
// last byte is always the terminator.
inline uint8_t conf_switch_en(void) {
    return std::atomic_ref<uint8_t>(conf_setting.switch_en).load(std::memory_order_relaxed);
}
inline void conf_switch_en_set(uint8_t en) {
    std::atomic_ref<uint8_t>(conf_setting.switch_en).store(en, std::memory_order_relaxed);
}
constexpr size_t CONF_IP_ADDR_SIZE = sizeof conf_setting_t::ip_addr;
inline void conf_ip_addr_get(char (&out)[CONF_IP_ADDR_SIZE]) {
    for (size_t i = 0; i < CONF_IP_ADDR_SIZE; i++)
        out[i] = std::atomic_ref<char>(conf_setting.ip_addr[i]).load(std::memory_order_relaxed);
    out[CONF_IP_ADDR_SIZE - 1] = 0;
}
inline void conf_ip_addr_set(const char (&src)[CONF_IP_ADDR_SIZE]) {
    for (size_t i = 0; i < CONF_IP_ADDR_SIZE; i++)
        std::atomic_ref<char>(conf_setting.ip_addr[i])
            .store(i == CONF_IP_ADDR_SIZE - 1 ? 0 : src[i], std::memory_order_relaxed);
}
inline int32_t conf_sys_log_en(void) {
    return std::atomic_ref<int32_t>(conf_setting.sys_log_en).load(std::memory_order_acquire);
}
inline void conf_sys_log_en_set(int32_t en) {
    std::atomic_ref<int32_t>(conf_setting.sys_log_en).store(en, std::memory_order_release);
}

constexpr const char *CONF_PATH = "/cfg/config";            // committed copy
constexpr const char *CONF_TEMP_PATH = "/cfg/config.temp";  // what the load reads
constexpr const char *MAC_ADDR_INFO_PATH = "/cfg/mac_addr_info";
constexpr const char *MAC_ADDR_INFO_NEW_PATH = "/cfg/mac_addr_info.new";  // being written
constexpr const char *DEVICE_NUM_DEFAULT = "00-00-00-00-00-01";
constexpr int CONF_KEY_COUNT = 49;

// Provisioning values (server_ip, server_pass, video_ipc_pass, the admin password digest
// "password" and webui_user) come from the first of these files that exists; key=value lines.
constexpr const char *CONF_PROVISION_LOCAL_PATH = "/cfg/provision";
#ifdef BOXD_PROVISION_FILE
constexpr const char *CONF_PROVISION_PATH = BOXD_PROVISION_FILE;
#else
constexpr const char *CONF_PROVISION_PATH = "/etc/boxd/provision";
#endif

// The provisioning file in use: the first of the two that exists, or null.
const char *conf_provision_path(void);
// The user the web UI process runs as (provisioning key webui_user): the exchange area is for
// its group. Empty when none is provisioned.
extern char conf_webui_user[32];
// The provisioned web UI user's uid and primary group; false when none is provisioned or the
// system does not know the name.
bool conf_webui_account(uid_t *uid, gid_t *gid);

// Factory defaults, then load (or create) the configuration files, then the identity file.
int conf_seting_g_init(void);
// 0 load every key from /cfg/config.temp, 1 save all keys to both files; others do nothing.
// Saves are serialised.
int conf_opt_setting_update(int mode);
// 0 load device_num from /cfg/mac_addr_info, 1 write it there; others do nothing.
int sys_info_update(int mode);
int sys_info_init(void);
// Replaces every from by to in text; returns the length.
int dev_to_mac(char *text, char from, char to);

// Output switch states by number (1-based); null outside the range.
uint8_t *conf_dc_12v(int n);   // 1..12
uint8_t *conf_ac_24v(int n);   // 1..3
uint8_t *conf_ac_220v(int n);  // 1..4
