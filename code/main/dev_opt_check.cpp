/*
 * Looks at sysfs files, device nodes, serial ports and network interfaces of the board and turns
 * each finding into one line of text. The check functions share one shape: they write into the
 * caller's buffer and return 0 for usable or 1 for not, so the dev_checks table can hold them
 * beside a name and flags. They keep no state between calls and open what they need themselves.
 * dev_opt_check_startup walks the table, runs the rows flagged for start-up and reports failures
 * on the console and in the history.
 */
#include "dev_opt_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/ioctl.h>
#include <linux/watchdog.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "dev_opt_gpio.h"
#include "dev_opt_sensor.h"
#include "dev_opt_uart.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "fournet_opt.h"
#include "gps_opt.h"
#include "history_opt.h"
#include "main_service.h"
#include "oled96.h"

namespace {

// check_keys offers the kernel one byte less than this, so the last byte stays zero and ends the
// name.
constexpr size_t INPUT_NAME_SIZE = 64;
constexpr size_t SYSFS_TEXT_SIZE = 32;

// The evdev requests, as <linux/input.h> has them (whose key macros clash with the key codes
// here): the device's name, and the bit map of the codes it reports for one event type.
constexpr unsigned EV_KEY_TYPE = 1;
// Highest key code asked for; its bit map takes 0x2ff / 8 + 1 = 96 bytes.
constexpr unsigned KEY_CODE_MAX = 0x2ff;
// The length is part of the request number, so len must not exceed the buffer handed to ioctl: the
// kernel copies up to that many bytes.
constexpr unsigned long evdev_name_request(size_t len) {
    return _IOC(_IOC_READ, 'E', 0x06, len);
}
constexpr unsigned long evdev_bits_request(unsigned type, size_t len) {
    return _IOC(_IOC_READ, 'E', 0x20 + type, len);
}

// Every line of the pin table; the keys are lines only on the board without the key device.
constexpr int GPIO_LINES[] = {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1,
                              GPIO_LAMP,    GPIO_FAN,     GPIO_GPS,     GPIO_SPARE,   GPIO_MAINS,
                              GPIO_DOOR,    GPIO_WATER,   GPIO_KEY1,    GPIO_KEY2};

// Reads a small sysfs text file, line end dropped; false with errno on failure.
bool read_text(const char *path, char (&buf)[SYSFS_TEXT_SIZE]) {
    // The zeroing and the one byte held back from read keep buf a terminated string, also when
    // open fails or the file is empty.
    memset(buf, 0, sizeof buf);
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n < 0) return false;
    // Without the line feed, check_eth0 can compare the value with "1" and check_adc can insist
    // that the number ends the text.
    buf[strcspn(buf, "\n")] = 0;
    return true;
}

// A sysfs file takes its value in one write, so a short count is a failure, not a reason to write
// the rest.
bool write_text(const char *path, const char *text) {
    fd_guard fd(open(path, O_WRONLY | O_CLOEXEC));
    size_t len = strlen(text);
    return fd.ok() && write(fd.get(), text, len) == static_cast<ssize_t>(len);
}

// ---- GPIO, LED, ADC, sensor, watchdog

// Without the export file (a kernel without sysfs GPIO) no line can be used: outputs stay
// undriven, and the unreadable mains line turns the mains-loss reaction off.
int check_gpio_export(char *detail, size_t size) {
    if (access(GPIO_EXPORT_PATH, W_OK) == 0) {
        snprintf(detail, size, "%s", GPIO_EXPORT_PATH);
        return 0;
    }
    snprintf(detail, size,
             "no %s (%s): no line can be exported; outputs stay undriven, the mains-loss reaction is off",
             GPIO_EXPORT_PATH, strerror(errno));
    return 1;
}

// A line that a kernel driver holds (a LED or key driver of the device tree) refuses the
// export with EBUSY. A line not yet exported is exported and unexported again; one that is
// (boxd exported it) is left as it is.
int check_gpio_lines(char *detail, size_t size) {
    // The same test as in check_keys: with the input device present the two key pins are left out,
    // since a refused export would be counted as a failure there.
    const bool keys_are_lines = !file_detect(KEY_EVENT_PATH);
    struct refusal_t {
        int pin;
        const char *why;
    } refused[std::size(GPIO_LINES)];
    int checked = 0, failed = 0;
    for (int pin : GPIO_LINES) {
        if (!keys_are_lines && (pin == GPIO_KEY1 || pin == GPIO_KEY2)) continue;
        checked++;
        char dir[64], number[16];
        snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", pin);
        snprintf(number, sizeof number, "%d", pin);
        // Leaving here, before the export, is what keeps a line already in use from being
        // unexported below.
        if (access(dir, F_OK) == 0) continue;
        const char *why = nullptr;
        if (!write_text(GPIO_EXPORT_PATH, number))
            why = strerror(errno);
        else if (access(dir, F_OK) != 0)
            why = "no directory after the export";
        if (access(dir, F_OK) == 0) write_text(GPIO_UNEXPORT_PATH, number);
        if (why != nullptr) refused[failed++] = {pin, why};
    }
    if (failed == 0) {
        snprintf(detail, size, "all %d lines of the pin table exportable", checked);
        return 0;
    }
    // One reason for all of them is said once.
    bool one_reason = true;
    // Compares texts, not pointers, with the first refusal; a single refusal skips the loop and
    // counts as one reason. Pins 5 and 6 both busy give "2 of 14 lines not exportable (Device or
    // resource busy): 5 6"; with differing reasons each pin carries its own in brackets.
    for (int i = 1; i < failed; i++) one_reason = one_reason && strcmp(refused[i].why, refused[0].why) == 0;
    snprintf(detail, size, "%d of %d lines not exportable%s%s%s:", failed, checked, one_reason ? " (" : "",
             one_reason ? refused[0].why : "", one_reason ? ")" : "");
    for (int i = 0; i < failed; i++) {
        // snprintf terminates what it cuts, so used is at most size - 1 and the room left at least
        // 1: once detail is full, further pins are dropped without writing past it.
        size_t used = strlen(detail);
        if (one_reason)
            snprintf(detail + used, size - used, " %d", refused[i].pin);
        else
            snprintf(detail + used, size - used, " %d (%s)", refused[i].pin, refused[i].why);
    }
    return 1;
}

int check_led(char *detail, size_t size) {
    char value[SYSFS_TEXT_SIZE];
    // Reading shows that the file is there, access that it can be written, so the LED keeps its
    // brightness during the check.
    if (!read_text(SYS_LED_PATH, value) || access(SYS_LED_PATH, W_OK) != 0) {
        snprintf(detail, size, "no %s (%s): the status LED stays dark", SYS_LED_PATH, strerror(errno));
        return 1;
    }
    snprintf(detail, size, "%s reads %s", SYS_LED_PATH, value);
    return 0;
}

int check_adc(char *detail, size_t size) {
    char raw[SYSFS_TEXT_SIZE], scale[SYSFS_TEXT_SIZE];
    const char *missing = !read_text(ADC_RAW_PATH, raw)       ? ADC_RAW_PATH
                          : !read_text(ADC_SCALE_PATH, scale) ? ADC_SCALE_PATH
                                                              : nullptr;
    if (missing != nullptr) {
        snprintf(detail, size, "no %s (%s): the light level reads 0", missing, strerror(errno));
        return 1;
    }
    char *end = nullptr;
    long count = strtol(raw, &end, 10);
    double factor = strtod(scale, nullptr);
    // end == raw means no digits at all, as with an empty file; a nonzero *end means text after
    // the number. "512" passes, "512x" does not.
    if (end == raw || *end != 0) {
        snprintf(detail, size, "%s reads \"%s\", not a count: the light level is wrong", ADC_RAW_PATH, raw);
        return 1;
    }
    snprintf(detail, size, "raw %ld, scale %s: light %.1f", count, scale,
             dev_light_level(static_cast<int>(count), factor));
    return 0;
}

int check_sensor(char *detail, size_t size) {
    fd_guard fd(open(DHT11_PATH, O_RDONLY | O_CLOEXEC));
    uint8_t rec[DHT11_RECORD_SIZE];
    // A failed open is given the value of a failed read, -1, so one comparison covers both and a
    // short record too.
    ssize_t n = fd.ok() ? pread(fd.get(), rec, sizeof rec, 0) : -1;
    if (n != static_cast<ssize_t>(sizeof rec)) {
        if (n >= 0)
            snprintf(detail, size, "%s gives %zd of its %d bytes: climate readings freeze", DHT11_PATH, n,
                     DHT11_RECORD_SIZE);
        else
            snprintf(detail, size, "%s %s (%s): climate readings freeze", fd.ok() ? "no record from" : "no",
                     DHT11_PATH, strerror(errno));
        return 1;
    }
    int32_t tenths;
    uint8_t humidity;
    dev_dht11_decode(rec, &tenths, &humidity);
    // The sign is printed apart because integer division loses it for small values: -5 tenths
    // gives 0 and 5, which with the sign reads -0.5; -123 reads -12.3.
    snprintf(detail, size, "%s: %d %% humidity, %s%d.%d degrees", DHT11_PATH, humidity, tenths < 0 ? "-" : "",
             abs(tenths) / 10, abs(tenths) % 10);
    return 0;
}

// Opening arms the watchdog: it is closed with the magic close, which stops it on every
// driver that knows the magic close (and is not built to never stop).
int check_watchdog(char *detail, size_t size) {
    fd_guard fd(open(WATCHDOG_PATH, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        int err = errno;
        // Another process that feeds it (a system manager's own watchdog setting) keeps boxd out.
        if (err == EBUSY)
            snprintf(detail, size, "%s is open in another process (%s): boxd cannot arm it", WATCHDOG_PATH,
                     strerror(err));
        else
            snprintf(detail, size, "no %s (%s): nothing resets a hung board", WATCHDOG_PATH, strerror(err));
        return 1;
    }
    // Zeroed so that a failed support query leaves no options set: stops then comes out false and
    // the identity prints as empty.
    watchdog_info info{};
    // Drivers may round or limit the time-out they are given, and the set request may write its
    // result into timeout, so the value is read back into now and compared with the constant.
    int timeout = WATCHDOG_TIMEOUT_S, now = 0, dummy = 0;
    const char *problem = nullptr;
    int err = 0;
    // The chain ends at the first step that fails. err is set only where an errno explains the
    // problem; elsewhere it stays 0 and the message leaves the error text out. A failure before
    // the read-back leaves now at 0, shown as "0 s set".
    if (ioctl(fd.get(), WDIOC_GETSUPPORT, &info) != 0)
        problem = "no support information", err = errno;
    else if (!(info.options & WDIOF_SETTIMEOUT))
        problem = "no time-out setting";
    else if (ioctl(fd.get(), WDIOC_SETTIMEOUT, &timeout) != 0)
        problem = "the time-out is refused", err = errno;
    else if (ioctl(fd.get(), WDIOC_GETTIMEOUT, &now) != 0 || now != WATCHDOG_TIMEOUT_S)
        problem = "the time-out is not taken";
    else if (ioctl(fd.get(), WDIOC_KEEPALIVE, &dummy) != 0)
        problem = "no keep-alive", err = errno;
    bool stops = (info.options & WDIOF_MAGICCLOSE) != 0;
    // The V must be the last write before the close, otherwise the driver takes the close for a
    // crash and keeps the timer running. The keep-alive above goes through ioctl and so does not
    // come in between.
    if (write(fd.get(), "V", 1) != 1) stops = false;
    fd.reset();
    // The identity is a 32-byte field that need not be terminated, hence the %.32s in the
    // messages.
    const char *identity = reinterpret_cast<const char *>(info.identity);
    if (problem != nullptr) {
        snprintf(detail, size, "%s \"%.32s\": %s (%d s asked, %d s set%s%s)%s", WATCHDOG_PATH, identity,
                 problem, WATCHDOG_TIMEOUT_S, now, err ? ", " : "", err ? strerror(err) : "",
                 stops ? "" : "; it may still run: start boxd");
        return 1;
    }
    // A watchdog that takes the time-out but cannot be stopped counts as failed: this check has
    // just started it, and only feeding it prevents the reset.
    if (!stops) {
        snprintf(detail, size,
                 "%s \"%.32s\" takes %d s but has no magic close: it resets the board unless boxd starts",
                 WATCHDOG_PATH, identity, WATCHDOG_TIMEOUT_S);
        return 1;
    }
    snprintf(detail, size, "%s \"%.32s\" takes boxd's %d s time-out; stopped again", WATCHDOG_PATH, identity,
             WATCHDOG_TIMEOUT_S);
    return 0;
}

// ---- display and keys

// A kernel driver bound to the panel's address makes the address selection fail with EBUSY.
int check_display(char *detail, size_t size) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/i2c-%d", OLED_BUS);
    fd_guard fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        snprintf(detail, size, "no %s (%s): the panel stays dark", path, strerror(errno));
        return 1;
    }
    // Selecting the address puts nothing on the bus, so a missing panel passes here;
    // check_display_answers finds that.
    if (ioctl(fd.get(), I2C_SLAVE, OLED_ADDRESS) < 0) {
        int err = errno;
        snprintf(detail, size, "%s address 0x%02x refused (%s)%s: the panel stays dark", path, OLED_ADDRESS,
                 strerror(err), err == EBUSY ? ", a kernel driver holds it" : "");
        return 1;
    }
    snprintf(detail, size, "%s address 0x%02x", path, OLED_ADDRESS);
    return 0;
}

// The panel acknowledges a transfer of one control byte that starts no command.
int check_display_answers(char *detail, size_t size) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/i2c-%d", OLED_BUS);
    fd_guard fd(open(path, O_RDWR | O_CLOEXEC));
    static constexpr uint8_t no_command = 0x00;
    if (!fd.ok() || ioctl(fd.get(), I2C_SLAVE, OLED_ADDRESS) < 0) {
        snprintf(detail, size, "not asked: %s or its address 0x%02x is not usable (%s)", path, OLED_ADDRESS,
                 strerror(errno));
        return 1;
    }
    // The kernel sends the address and this one byte; with no device to acknowledge, the write
    // fails.
    if (write(fd.get(), &no_command, 1) != 1) {
        snprintf(detail, size, "nothing answers at 0x%02x on %s (%s): is the panel fitted?", OLED_ADDRESS,
                 path, strerror(errno));
        return 1;
    }
    snprintf(detail, size, "the panel answers at 0x%02x", OLED_ADDRESS);
    return 0;
}

// Codes are packed eight to a byte, lowest bit first: code 108 is bit 4 of byte 13. For the map in
// check_keys, bit must not exceed KEY_CODE_MAX.
bool has_bit(const unsigned char *bits, unsigned bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1;
}

// With the key input device, event1 must be the keys: another device there (a power button,
// a touch screen) leaves them dead. Without it the keys are GPIO lines.
int check_keys(char *detail, size_t size) {
    // A missing device is a pass, not a failure: it is the other way the keys can be wired.
    if (!file_detect(KEY_EVENT_PATH)) {
        snprintf(detail, size, "no %s: the keys are GPIO %d and %d", KEY_EVENT_PATH, GPIO_KEY1, GPIO_KEY2);
        return 0;
    }
    fd_guard fd(open(KEY_EVENT_PATH, O_RDONLY | O_CLOEXEC));
    char name[INPUT_NAME_SIZE] = "";
    unsigned char keys[KEY_CODE_MAX / 8 + 1] = {};
    if (!fd.ok() || ioctl(fd.get(), evdev_name_request(sizeof(name) - 1), name) < 0 ||
        ioctl(fd.get(), evdev_bits_request(EV_KEY_TYPE, sizeof(keys)), keys) < 0) {
        snprintf(detail, size, "%s is no input device (%s): the keys do nothing", KEY_EVENT_PATH,
                 strerror(errno));
        return 1;
    }
    if (!has_bit(keys, KEY_CODE_DOWN) || !has_bit(keys, KEY_CODE_UP)) {
        snprintf(detail, size, "%s is \"%s\", without the key codes %d and %d: the keys do nothing",
                 KEY_EVENT_PATH, name, KEY_CODE_DOWN, KEY_CODE_UP);
        return 1;
    }
    snprintf(detail, size, "%s \"%s\" with the key codes %d and %d", KEY_EVENT_PATH, name, KEY_CODE_DOWN,
             KEY_CODE_UP);
    return 0;
}

// ---- serial ports

struct speed_name_t {
    // speed_t holds a termios constant, which need not equal the rate, so it has to be looked up.
    speed_t speed;
    int baud;
};
constexpr speed_name_t speed_names[] = {
    {B0, 0},           {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},       {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B921600, 921600},
};

int baud_of(speed_t speed) {
    for (const auto &s : speed_names)
        if (s.speed == speed) return s.baud;
    return -1;
}

// CSIZE covers several bits that together form one value, so it is masked and compared as a whole;
// testing the bits one by one would mix up sizes. CS8 takes the default.
int data_bits_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// Opened without becoming the controlling terminal and without waiting for a carrier; the
// settings are read, not changed.
int check_serial(const char *path, const char *role, char *detail, size_t size) {
    fd_guard fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios t{};
    if (!fd.ok() || tcgetattr(fd.get(), &t) != 0) {
        snprintf(detail, size, "%s %s (%s): the %s is dead", fd.ok() ? "not a terminal:" : "no", path,
                 strerror(errno), role);
        return 1;
    }
    // PARODD matters only while PARENB is set, so PARENB is tested first. A port at 9600 with
    // eight bits, no parity and one stop bit reads "9600 8N1".
    char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    char rs485[128];
    dev_uart_rs485_describe(fd.get(), rs485, sizeof rs485);
    snprintf(detail, size, "%s (%s) now %d %d%c%d, %s", path, role, baud_of(cfgetospeed(&t)),
             data_bits_of(t.c_cflag), parity, t.c_cflag & CSTOPB ? 2 : 1, rs485);
    return 0;
}

// The table's function pointer takes only detail and size, so each port gets a small function that
// adds its path and role.
int check_rs232(char *detail, size_t size) {
    return check_serial(UART_PATHS[UART_RS232], "RS232 port", detail, size);
}
int check_rs485(char *detail, size_t size) {
    return check_serial(UART_PATHS[UART_RS485], "RS485 bus", detail, size);
}
int check_breaker_port(char *detail, size_t size) {
    return check_serial(UART_PATHS[UART_RECLOSING], "breaker link", detail, size);
}
int check_gps_port(char *detail, size_t size) {
    return check_serial(GPS_UART_PATH, "GPS receiver", detail, size);
}

// ---- network

// The interface's flags and IPv4 address (empty when it has none). A missing interface is
// false, with the detail saying so and what is `lost` without it.
bool interface_state(const char *name, const char *lost, short *flags, char (&addr)[INET_ADDRSTRLEN],
                     char *detail, size_t size) {
    // An IPv4 datagram socket serves as a handle for the interface requests; nothing is sent
    // through it.
    fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (!sock.ok() || ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
        snprintf(detail, size, "no %s (%s): %s", name, strerror(errno), lost);
        return false;
    }
    *flags = ifr.ifr_flags;
    addr[0] = 0;
    // The flags were copied out before this because the answer overwrites the same union in ifr.
    // Failure is no error here: an interface without an address leaves addr empty.
    if (ioctl(sock.get(), SIOCGIFADDR, &ifr) == 0) {
        sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, addr, sizeof addr);
    }
    return true;
}

int check_eth0(char *detail, size_t size) {
    short flags = 0;
    char addr[INET_ADDRSTRLEN];
    if (!interface_state(FOURNET_WIRED, "no wired uplink", &flags, addr, detail, size)) return 1;
    // Tested before the carrier, whose file cannot be read while the interface is down; the other
    // order would report a missing cable.
    if (!(flags & IFF_UP)) {
        snprintf(detail, size,
                 "%s is down: its carrier cannot be read and routes through it are refused (the package's "
                 "/usr/lib/boxd/prestart raises it)",
                 FOURNET_WIRED);
        return 1;
    }
    char carrier[SYSFS_TEXT_SIZE] = "";
    if (!read_text(CARRIER_PATH, carrier) || strcmp(carrier, "1") != 0) {
        snprintf(detail, size, "%s is up without a link: cable or switch port?", FOURNET_WIRED);
        return 1;
    }
    // A missing address still passes, unlike in check_wwan0, because boxd sets the wired one
    // itself.
    snprintf(detail, size, "%s up with a link, address %s", FOURNET_WIRED,
             addr[0] ? addr : "none yet (boxd sets it)");
    return 0;
}

// The modem brings wwan0 up with its address; boxd only sends through it.
int check_wwan0(char *detail, size_t size) {
    short flags = 0;
    char addr[INET_ADDRSTRLEN];
    if (!interface_state(FOURNET_WWAN, "no 4G uplink", &flags, addr, detail, size)) return 1;
    if (!(flags & IFF_UP) || addr[0] == 0) {
        snprintf(detail, size, "%s is %s: no 4G uplink until the modem brings it up", FOURNET_WWAN,
                 flags & IFF_UP ? "up without an address" : "down");
        return 1;
    }
    snprintf(detail, size, "%s up, address %s", FOURNET_WWAN, addr);
    return 0;
}

// The reachability probe sends ICMP echoes from a raw socket bound to an interface.
int check_raw_sockets(char *detail, size_t size) {
    fd_guard sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!sock.ok()) {
        snprintf(detail, size, "no raw ICMP socket (%s): the uplink probes fail; boxd needs CAP_NET_RAW",
                 strerror(errno));
        return 1;
    }
    snprintf(detail, size, "a raw ICMP socket opens");
    return 0;
}

}  // namespace

// The order of the rows is the order in the start-up console block and history line. The extern
// declaration in the header gives this constexpr array external linkage; without it the table
// would be private to this file. Start-up skips rows that lack DEV_CHECK_STARTUP.
constexpr dev_check_t dev_checks[DEV_CHECK_COUNT] = {
    {"gpio export", check_gpio_export, "the sysfs GPIO export file can be written", DEV_CHECK_STARTUP},
    {"gpio lines", check_gpio_lines, "every line of the pin table can be exported", DEV_CHECK_TOUCHES},
    {"led", check_led, "the status LED's brightness file", 0},
    {"adc", check_adc, "the light sensor's ADC channel files give a count and a scale", 0},
    {"sensor", check_sensor, "the climate sensor gives its 6-byte record at offset 0", 0},
    {"watchdog", check_watchdog,
     "the watchdog takes boxd's 60 s time-out (opened, stopped with the magic close)", DEV_CHECK_TOUCHES},
    {"display i2c", check_display, "the I2C bus opens and takes the panel's address", DEV_CHECK_STARTUP},
    {"display answers", check_display_answers, "the panel acknowledges a transfer at its address", 0},
    {"keys event1", check_keys, "the input device, where there is one, reports the keys' codes",
     DEV_CHECK_STARTUP},
    {"serial ttymxc5", check_rs232, "the RS232 port opens as a terminal; its settings", 0},
    {"serial ttymxc3", check_rs485, "the RS485 bus opens as a terminal; its settings and RS485 mode", 0},
    {"serial ttymxc1", check_breaker_port,
     "the breaker's RS485 link opens as a terminal; its settings and RS485 mode", 0},
    {"serial ttymxc6", check_gps_port, "the GPS receiver's port opens as a terminal; its settings", 0},
    {"eth0", check_eth0, "the wired port exists, is up and has a link", 0},
    {"wwan0", check_wwan0, "the 4G modem's interface exists, is up and has an address", 0},
    {"raw sockets", check_raw_sockets, "a raw ICMP socket opens (the uplink probes)", 0},
};

namespace {
// With fewer rows than DEV_CHECK_COUNT the compiler fills the rest with null pointers, which this
// finds at compile time: 15 rows would leave dev_checks[15] without name and function. Too many
// rows do not compile in the first place.
constexpr bool every_row_filled() {
    for (const dev_check_t &c : dev_checks)
        if (c.name == nullptr || c.check == nullptr) return false;
    return true;
}
static_assert(every_row_filled(), "DEV_CHECK_COUNT is the number of rows");
}  // namespace

int dev_opt_check_startup(void) {
    char failed[HISTORY_LINE_MAX + 1] = "";
    int count = 0;
    for (const dev_check_t &c : dev_checks) {
        if (!(c.flags & DEV_CHECK_STARTUP)) continue;
        char detail[DEV_CHECK_DETAIL_SIZE];
        if (c.check(detail, sizeof(detail)) == 0) continue;
        // The heading is printed with the first failure only, so a board without one prints
        // nothing.
        if (count++ == 0) printf("kernel interfaces missing or refused:\n");
        printf("  %s: %s\n", c.name, detail);
        // The names are strung together as in "gpio export, display i2c". used stays below
        // sizeof(failed), so a full line cuts further names while count still goes up.
        size_t used = strlen(failed);
        snprintf(failed + used, sizeof(failed) - used, "%s%s", used ? ", " : "", c.name);
    }
    if (count > 0) {
        history_opt_textf("missing or refused: %s", failed);
    }
    return count;
}
