/*
 * Keeps the live settings in one global struct and moves them between memory and key=value files
 * under /cfg. A table ties each file key to the address and kind of its field, and load and save
 * both walk that table. Start-up runs in a fixed order: factory defaults and provisioning values,
 * then the settings files, then the identity file that holds the device number. A save builds a
 * new file, checks it, commits it as the temporary copy and then copies that to the main one, so a
 * complete copy can survive an interrupted save.
 */
#include "conf_opt.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "file_opt.h"
#include "form_ini_parse.h"

conf_setting_t conf_setting;
char conf_webui_user[32];

namespace {

constexpr size_t PASSWD_BUF = 1024;
constexpr const char *CONF_TEMP_NEW_PATH = "/cfg/config.temp.new";

// Selects the conversion in load and save. The kind also fixes the width of the access through the
// untyped field pointer, so it must match the real type of the field.
enum class conf_kind_t { text, i32, u8 };

// One key of the configuration file and the field it fills.
struct conf_key_t {
    const char *key;
    conf_kind_t kind;
    // Points into conf_setting itself, so a load changes the live settings directly.
    void *field;
    // Bounds the read of a text value; numeric fields take their width from kind instead.
    size_t size;
};

// Taking the array by reference lets the compiler supply N, so the bound follows a change of the
// field's size in the struct.
template <size_t N>
conf_key_t text(const char *key, char (&field)[N]) {
    return {key, conf_kind_t::text, field, N};
}
conf_key_t num(const char *key, int32_t &field) {
    return {key, conf_kind_t::i32, &field, sizeof field};
}
conf_key_t num(const char *key, uint8_t &field) {
    return {key, conf_kind_t::u8, &field, 1};
}
// A character setting travels as its numeric code: parity 'N' is saved as 78 and loaded back from
// those digits.
conf_key_t num(const char *key, char &field) {
    return {key, conf_kind_t::u8, &field, 1};
}

conf_setting_t &c = conf_setting;
// File order: every key comes before any longer key that contains it.
const conf_key_t conf_keys[CONF_KEY_COUNT] = {
    text("device_num", c.device_num),
    text("username", c.username),
    text("password", c.password),
    num("net_choice", c.net_choice),
    text("ip_addr", c.ip_addr),
    text("mask", c.mask),
    text("gateway", c.gateway),
    num("server_en", c.server_en),
    text("server_ip", c.server_ip),
    text("server_user", c.server_user),
    text("server_pass", c.server_pass),
    num("video_login", c.video_login),
    text("video_ipc_ip", c.video_ipc_ip),
    text("video_ipc_user", c.video_ipc_user),
    text("video_ipc_pass", c.video_ipc_pass),
    num("switch_en", c.switch_en),
    text("switch_ip", c.switch_ip),
    num("sys_log_en", c.sys_log_en),
    text("sys_log_server_ip", c.sys_log_server_ip),
    num("dc_12v_1", c.dc_12v_1),
    num("dc_12v_2", c.dc_12v_2),
    num("dc_12v_3", c.dc_12v_3),
    num("dc_12v_4", c.dc_12v_4),
    num("dc_12v_5", c.dc_12v_5),
    num("dc_12v_6", c.dc_12v_6),
    num("dc_12v_7", c.dc_12v_7),
    num("dc_12v_8", c.dc_12v_8),
    num("dc_12v_9", c.dc_12v_9),
    num("dc_12v_10", c.dc_12v_10),
    num("dc_12v_11", c.dc_12v_11),
    num("dc_12v_12", c.dc_12v_12),
    num("ac_24v_1", c.ac_24v_1),
    num("ac_24v_2", c.ac_24v_2),
    num("ac_24v_3", c.ac_24v_3),
    num("ac_220v_1", c.ac_220v_1),
    num("ac_220v_2", c.ac_220v_2),
    num("ac_220v_3", c.ac_220v_3),
    num("ac_220v_4", c.ac_220v_4),
    num("close_alarm_en", c.close_alarm_en),
    num("rs232_baud", c.rs232_baud),
    num("rs232_databit", c.rs232_databit),
    num("rs232_parity", c.rs232_parity),
    num("rs232_stopbit", c.rs232_stopbit),
    num("rs485_baud", c.rs485_baud),
    num("rs485_databit", c.rs485_databit),
    num("rs485_parity", c.rs485_parity),
    num("rs485_stopbit", c.rs485_stopbit),
    num("temperature_h", c.temperature_h),
    num("temperature_l", c.temperature_l),
};

// Two saves write the same temporary file; they never overlap.
std::mutex conf_save_mutex;

// Cuts value to size - 1 bytes and terminates it, so 40 characters put into a 32-byte field keep
// the first 31. size must be at least 1, since size - 1 would wrap at 0. Bytes after the
// terminator keep their old content.
void text_set(char *field, size_t size, const char *value) {
    size_t len = strnlen(value, size - 1);
    memcpy(field, value, len);
    field[len] = 0;
}

template <size_t N>
void text_set(char (&field)[N], const char *value) {
    text_set(field, N, value);
}

// Leading decimal number: white space skipped, optional sign, digits up to the first other
// character; no digits gives 0. Kept modulo 2^64 so the caller can take its low bits.
uint64_t leading_decimal(const char *s) {
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
    // Unsigned negation is well defined: "-5" becomes 2^64 - 5, whose low 32 bits read as -5 in an
    // int32_t.
    return negative ? ~v + 1 : v;
}

// Must run after each change of device_num, or mac_addr keeps the old identity.
// "00-00-00-00-00-01" gives "00:00:00:00:00:01".
void mac_derive(void) {
    text_set(conf_setting.mac_addr, conf_setting.device_num);
    dev_to_mac(conf_setting.mac_addr, '-', ':');
}

// Reads the provisioning values into the factory defaults; nothing of them is printed.
void conf_provision_load(void) {
    const char *path = conf_provision_path();
    // Cleared first, so without a provisioning file conf_webui_account reports that there is no
    // account.
    conf_webui_user[0] = 0;
    if (path == nullptr) {
        printf("no provisioning file %s, factory defaults of the link secrets left empty\n",
               CONF_PROVISION_PATH);
        return;
    }
    inireadvalue("server_ip", conf_setting.server_ip, path);
    inireadvalue("server_pass", conf_setting.server_pass, path);
    inireadvalue("video_ipc_pass", conf_setting.video_ipc_pass, path);
    inireadvalue("password", conf_setting.password, path);
    inireadvalue("webui_user", conf_webui_user, path);
}

void conf_factory_defaults(void) {
    // Settings not assigned below start as 0 or an empty string. Those without a key in the table,
    // such as server_port and the reclosing_ line parameters, are not touched by a later load.
    memset(&conf_setting, 0, sizeof conf_setting);
    conf_setting_t &s = conf_setting;
    text_set(s.device_num, DEVICE_NUM_DEFAULT);
    text_set(s.sys_version, "1.1.1.1");
    text_set(s.username, "admin");
    text_set(s.ip_addr, "192.168.1.10");
    text_set(s.mask, "255.255.255.0");
    text_set(s.gateway, "192.168.1.1");
    s.server_port = 5678;
    text_set(s.server_user, "rivozedo");
    text_set(s.video_ipc_ip, "192.168.0.64");
    s.video_login = 1;
    text_set(s.video_ipc_user, "admin");
    s.switch_en = 1;
    text_set(s.switch_ip, "192.168.1.100");
    s.switch_port = 7778;
    s.ext_dc12_en = 1;
    s.rs232_baud = 115200;
    s.rs232_databit = 8;
    s.rs232_stopbit = 1;
    s.rs232_parity = 'N';
    s.rs485_baud = 115200;
    s.rs485_databit = 8;
    s.rs485_stopbit = 1;
    s.rs485_parity = 'N';
    s.reclosing_baud = 9600;
    s.reclosing_databit = 8;
    s.reclosing_stopbit = 1;
    s.reclosing_parity = 'N';
    s.temperature_h = 60;
    // Comes after the built-in values so that provisioned ones replace them; keys in the settings
    // file can still override both.
    conf_provision_load();
    mac_derive();
}

// A complete settings file: ends in a line feed, its last line is the last key, and every key
// starts a line. A save cut short by power loss fails this.
bool conf_file_complete(const char *path) {
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) return false;
    std::string content;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0 && content.size() < 65536) content.append(buf, n);
    bool read_ok = ferror(fp) == 0;
    fclose(fp);
    if (!read_ok || content.empty() || content.back() != '\n') return false;
    // The search starts before the final line feed and so finds the one that ends the previous
    // line. With a single line there is none, and the last line starts at 0.
    size_t last = content.rfind('\n', content.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    const std::string last_key = std::string(conf_keys[CONF_KEY_COUNT - 1].key) + "=";
    if (content.compare(last, last_key.size(), last_key) != 0) return false;
    // The added line feed lets the first key match the same pattern as the others. Requiring it
    // before the name keeps "password=" from matching in the middle of a line.
    const std::string lines = "\n" + content;
    for (const conf_key_t &k : conf_keys)
        if (lines.find("\n" + std::string(k.key) + "=") == std::string::npos) return false;
    return true;
}

// The last complete copy: the temporary file, else the committed one. When neither is
// complete, whichever exists, the temporary file first.
const char *conf_load_path(void) {
    // conf_save replaces this copy first, so when both are complete it is at least as recent as
    // the other one.
    if (conf_file_complete(CONF_TEMP_PATH)) return CONF_TEMP_PATH;
    if (conf_file_complete(CONF_PATH)) return CONF_PATH;
    return file_detect(CONF_TEMP_PATH) || !file_detect(CONF_PATH) ? CONF_TEMP_PATH : CONF_PATH;
}

// A key that cannot be read leaves its numeric field as it was, which is why the defaults must
// already be in place.
void conf_load(const char *path) {
    for (const conf_key_t &k : conf_keys) {
        if (k.kind == conf_kind_t::text) {
            if (inireadvalue(k.key, static_cast<char *>(k.field), k.size, path) == 0 &&
                k.field == conf_setting.device_num)
                mac_derive();
            continue;
        }
        char value[INI_LINE_SIZE] = "";
        if (inireadvalue(k.key, value, path) != 0) continue;
        // Out-of-range numbers are reduced to the field's width, not rejected: for a one-byte
        // field "300" gives 44 and "-1" gives 255.
        uint64_t v = leading_decimal(value);
        if (k.kind == conf_kind_t::i32)
            *static_cast<int32_t *>(k.field) = static_cast<int32_t>(v);
        else
            *static_cast<uint8_t *>(k.field) = static_cast<uint8_t>(v);
    }
    printf("%d %d \n", conf_setting.temperature_h, conf_setting.temperature_l);
}

// Returns 0 when both copies hold the new settings and -1 when nothing was committed. A failed
// second copy returns the result of file_copy, although the temporary file already has the new
// values.
int conf_save(void) {
    std::lock_guard<std::mutex> lock(conf_save_mutex);
    for (int i = 0; i < CONF_KEY_COUNT; i++) {
        const conf_key_t &k = conf_keys[i];
        char number[32];
        const char *value = number;
        if (k.kind == conf_kind_t::text)
            value = static_cast<const char *>(k.field);
        else if (k.kind == conf_kind_t::i32)
            snprintf(number, sizeof number, "%d", *static_cast<const int32_t *>(k.field));
        else
            snprintf(number, sizeof number, "%d", *static_cast<const uint8_t *>(k.field));
        // The first key starts the file afresh and the others are appended in table order. That
        // leaves the table's last key on the last line, where conf_file_complete expects it.
        iniwritevalue(k.key, value, CONF_TEMP_NEW_PATH, i == 0 ? "w" : "a");
    }
    // A write that failed leaves both committed copies as they were.
    if (!conf_file_complete(CONF_TEMP_NEW_PATH) || file_commit(CONF_TEMP_NEW_PATH, CONF_TEMP_PATH) != 0) {
        unlink(CONF_TEMP_NEW_PATH);
        printf("settings save not committed: %s and %s keep the previous settings\r\n", CONF_PATH,
               CONF_TEMP_PATH);
        return -1;
    }
    // Runs after the commit, so if this copy is cut short the complete temporary file is still
    // there to load.
    int ret = file_copy(CONF_TEMP_PATH, CONF_PATH);
    // The next start loads the complete temporary file, so the new settings hold then too.
    if (ret != 0)
        printf("settings save not committed to %s: only %s holds it\r\n", CONF_PATH, CONF_TEMP_PATH);
    sync();
    return ret;
}

}  // namespace

// Works in place and changes single characters, so the length stays the same and no extra room is
// needed.
int dev_to_mac(char *text, char from, char to) {
    int len = 0;
    for (; text[len] != 0; len++)
        if (text[len] == from) text[len] = to;
    return len;
}

// A load returns 0 even if no key could be read; a save passes on the result of conf_save.
int conf_opt_setting_update(int mode) {
    if (mode == 0) {
        conf_load(conf_load_path());
        return 0;
    }
    if (mode == 1) return conf_save();
    return 0;
}

int sys_info_update(int mode) {
    if (mode == 0) {
        // Read into a local buffer first, so a failed read leaves the current device number and
        // MAC address unchanged.
        char device_num[sizeof conf_setting.device_num];
        if (inireadvalue("device_num", device_num, MAC_ADDR_INFO_PATH) != 0) return -1;
        text_set(conf_setting.device_num, device_num);
        mac_derive();
        return 0;
    }
    if (mode == 1) {
        // Written beside the file and committed whole: the identity survives a power cut.
        char back[sizeof conf_setting.device_num];
        // The value is read back and compared before the commit, so a write that went wrong leaves
        // the existing identity file in place.
        if (iniwritevalue("device_num", conf_setting.device_num, MAC_ADDR_INFO_NEW_PATH, "w") != 0 ||
            inireadvalue("device_num", back, MAC_ADDR_INFO_NEW_PATH) != 0 ||
            strncmp(back, conf_setting.device_num, sizeof back) != 0) {
            unlink(MAC_ADDR_INFO_NEW_PATH);
            return -1;
        }
        return file_commit(MAC_ADDR_INFO_NEW_PATH, MAC_ADDR_INFO_PATH) == 0 ? 0 : -1;
    }
    return 0;
}

int sys_info_init(void) {
    memset(conf_setting.sys_version, 0, sizeof conf_setting.sys_version);
    text_set(conf_setting.sys_version, "1.1.1.1");
    return 0;
}

// Looks at the file system on each call, so the answer can change while the program runs.
const char *conf_provision_path(void) {
    if (file_detect(CONF_PROVISION_LOCAL_PATH)) return CONF_PROVISION_LOCAL_PATH;
    if (file_detect(CONF_PROVISION_PATH)) return CONF_PROVISION_PATH;
    return nullptr;
}

// Returns 0 whatever the single steps report; after a failed load or save the program goes on with
// the values in memory.
int conf_seting_g_init(void) {
    conf_factory_defaults();
    // Without a settings file, the defaults just set are saved to create one.
    if (file_detect(CONF_PATH))
        conf_opt_setting_update(0);
    else
        conf_opt_setting_update(1);
    // The factory number means the settings brought no identity of their own, so it is taken from
    // the identity file if there is one. Any other number is written to that file, from which it
    // can be restored if the settings are lost. A restored number reaches the settings file with
    // the next save.
    if (strcmp(conf_setting.device_num, DEVICE_NUM_DEFAULT) == 0) {
        if (file_detect(MAC_ADDR_INFO_PATH)) sys_info_update(0);
    } else {
        sys_info_update(1);
    }
    return 0;
}

// The pointer refers to the live setting: writing through it takes effect in memory at once but
// reaches the files only with a save. Number 12 maps to out[11]; 0 and 13 give null.
uint8_t *conf_dc_12v(int n) {
    conf_setting_t &s = conf_setting;
    uint8_t *const out[12] = {&s.dc_12v_1, &s.dc_12v_2,  &s.dc_12v_3,  &s.dc_12v_4,
                              &s.dc_12v_5, &s.dc_12v_6,  &s.dc_12v_7,  &s.dc_12v_8,
                              &s.dc_12v_9, &s.dc_12v_10, &s.dc_12v_11, &s.dc_12v_12};
    return n >= 1 && n <= 12 ? out[n - 1] : nullptr;
}

uint8_t *conf_ac_24v(int n) {
    uint8_t *const out[3] = {&conf_setting.ac_24v_1, &conf_setting.ac_24v_2, &conf_setting.ac_24v_3};
    return n >= 1 && n <= 3 ? out[n - 1] : nullptr;
}

uint8_t *conf_ac_220v(int n) {
    conf_setting_t &s = conf_setting;
    uint8_t *const out[4] = {&s.ac_220v_1, &s.ac_220v_2, &s.ac_220v_3, &s.ac_220v_4};
    return n >= 1 && n <= 4 ? out[n - 1] : nullptr;
}

bool conf_webui_account(uid_t *uid, gid_t *gid) {
    if (conf_webui_user[0] == 0) return false;
    passwd pw{}, *found = nullptr;
    char buf[PASSWD_BUF];
    // An unknown name gives a return of 0 with found left null, so both are tested. An entry too
    // large for buf also ends here, and uid and gid stay unwritten.
    if (getpwnam_r(conf_webui_user, &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    return true;
}
