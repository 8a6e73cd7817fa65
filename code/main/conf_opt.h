#pragma once

#include <sys/types.h>

#include <cstdint>

// Every setting of the box; field names equal the keys of /cfg/config where a key exists.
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
