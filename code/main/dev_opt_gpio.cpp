#include "dev_opt_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "conf_opt.h"
#include "console_once.h"
#include "dev_opt_box_status.h"
#include "dev_opt_sensor.h"
#include "fd_guard.h"
#include "history_opt.h"
#include "thread.h"

pthread_mutex_t gpio_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int32_t> g_dev_restart{0};

namespace {

constexpr size_t GPIO_PATH_SIZE = 128;
constexpr std::string_view GPIO_LINE_PREFIX = "/sys/class/gpio/gpio";

// A line's two sysfs files.
enum class gpio_file { value, direction };
constexpr std::string_view gpio_file_name(gpio_file file) {
    return file == gpio_file::value ? "value" : "direction";
}

// Room for the longest path of a line in the table.
constexpr size_t GPIO_TABLE_PATH_SIZE = 40;
using gpio_table_path_t = std::array<char, GPIO_TABLE_PATH_SIZE>;

// "<before><pin><after>", built by the compiler.
constexpr gpio_table_path_t gpio_table_text(std::string_view before, int pin, std::string_view after) {
    gpio_table_path_t out{};
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= out.size()) throw "gpio text longer than the table's room";
        out[n++] = c;
    };
    for (char c : before) put(c);
    char digits[12] = {};
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + pin % 10);
        pin /= 10;
    } while (pin > 0);
    while (k > 0) put(digits[--k]);
    for (char c : after) put(c);
    return out;
}

// A line's accesses, each with a console limit of its own.
enum class gpio_access { read, write, direction };
constexpr size_t GPIO_ACCESSES = 3;
constexpr std::string_view GPIO_ACCESS_NAMES[GPIO_ACCESSES] = {" value read", " value write", " direction"};

struct gpio_line_files_t {
    int pin;
    gpio_table_path_t value;      // "/sys/class/gpio/gpio<pin>/value"
    gpio_table_path_t direction;  // "/sys/class/gpio/gpio<pin>/direction"
    // The names the access's failures are counted under: "gpio124 value read".
    std::array<gpio_table_path_t, GPIO_ACCESSES> sources;
};

// The board's lines, the most often read first (the mains line on every supervision turn,
// the keys every 50 ms): their paths are looked up, not formatted, on each access.
constexpr int GPIO_TABLE_PINS[] = {GPIO_MAINS,   GPIO_KEY1,    GPIO_KEY2,    GPIO_DOOR,    GPIO_WATER,
                                   GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1,
                                   GPIO_LAMP,    GPIO_FAN,     GPIO_GPS,     GPIO_SPARE};

constexpr auto gpio_files = [] {
    std::array<gpio_line_files_t, std::size(GPIO_TABLE_PINS)> table{};
    for (size_t i = 0; i < table.size(); i++) {
        const int pin = GPIO_TABLE_PINS[i];
        table[i] = {pin,
                    gpio_table_text(GPIO_LINE_PREFIX, pin, "/value"),
                    gpio_table_text(GPIO_LINE_PREFIX, pin, "/direction"),
                    {}};
        for (size_t a = 0; a < GPIO_ACCESSES; a++)
            table[i].sources[a] = gpio_table_text("gpio", pin, GPIO_ACCESS_NAMES[a]);
    }
    return table;
}();

// The console limits of the board's lines, in the table's order: one per line and access.
struct gpio_line_once_t {
    console_once_t access[GPIO_ACCESSES];
};
template <size_t... I>
std::array<gpio_line_once_t, sizeof...(I)> gpio_line_onces(std::index_sequence<I...>) {
    return {gpio_line_once_t{{console_once_t{gpio_files[I].sources[0].data()},
                              console_once_t{gpio_files[I].sources[1].data()},
                              console_once_t{gpio_files[I].sources[2].data()}}}...};
}
std::array<gpio_line_once_t, gpio_files.size()> gpio_once =
    gpio_line_onces(std::make_index_sequence<gpio_files.size()>{});

// The limit of one access of a board's line; null for a line outside the table, whose failures
// are all said.
console_once_t *gpio_once_of(int pin, gpio_access what) {
    for (size_t i = 0; i < gpio_files.size(); i++)
        if (gpio_files[i].pin == pin) return &gpio_once[i].access[static_cast<size_t>(what)];
    return nullptr;
}

// The path of one of a line's sysfs files: the table's for the board's lines, else formatted
// into formatted.
const char *gpio_path(char (&formatted)[GPIO_PATH_SIZE], int pin, gpio_file file) {
    for (const gpio_line_files_t &f : gpio_files)
        if (f.pin == pin) return file == gpio_file::value ? f.value.data() : f.direction.data();
    const std::string_view name = gpio_file_name(file);
    snprintf(formatted, sizeof formatted, "%.*s%d/%.*s", static_cast<int>(GPIO_LINE_PREFIX.size()),
             GPIO_LINE_PREFIX.data(), pin, static_cast<int>(name.size()), name.data());
    return formatted;
}

// Opens one of a line's sysfs files for writing, exporting the line through the shell first
// when the file is missing. A failed export is not detected by itself; it shows as the open
// failure that follows.
int gpio_open_for_write(int pin, gpio_file file) {
    char formatted[GPIO_PATH_SIZE];
    const char *path = gpio_path(formatted, pin, file);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    char cmd[160];
    snprintf(cmd, sizeof(cmd), "echo %d > %s", pin, GPIO_EXPORT_PATH);
    if (system(cmd) != 0) {
        // reported by the open below
    }
    return open(path, O_WRONLY | O_CLOEXEC);
}

// The decimal number at the start of a value file's text, read as atoi reads it (leading
// white space, a sign, digits up to the kernel's newline), without the library's locale work.
int decimal_value(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int value = 0;
    for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

// A failure of one of a line's accesses, said once per change (console_once.h). The line's
// text and the error's, as the access reports them, are said by say.
template <typename Say>
bool gpio_failed(int pin, gpio_access what, int err, const char *head, Say say) {
    console_once_t *once = gpio_once_of(pin, what);
    if (once != nullptr) return once->failed(err, head, say);
    errno = err;
    say();
    return true;
}

void gpio_works(int pin, gpio_access what) {
    if (console_once_t *once = gpio_once_of(pin, what)) once->works();
}

// gpio_read, with said set when the failure was said (not only counted).
int gpio_read_said(int pin, bool &said) {
    said = false;
    char formatted[GPIO_PATH_SIZE];
    const char *path = gpio_path(formatted, pin, gpio_file::value);
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    char head[CONSOLE_ONCE_HEAD_SIZE];
    if (!fd.ok()) {
        // The error text is the open's, whatever the console line does to errno.
        const int err = errno;
        snprintf(head, sizeof head, "failed to open gpio%d value for reading! fd : %d", pin, fd.get());
        said = gpio_failed(pin, gpio_access::read, err, head, [&] {
            puts(head);
            errno = err;
            perror(path);
        });
        return -1;
    }
    char buf[4] = {0};
    if (read(fd.get(), buf, 3) < 0) {
        const int err = errno;
        snprintf(head, sizeof head, "failed to read gpio%d value ! fd : %d", pin, fd.get());
        said = gpio_failed(pin, gpio_access::read, err, head, [&] {
            puts(head);
            errno = err;
            perror("read gpio :");
        });
        return -1;
    }
    gpio_works(pin, gpio_access::read);
    return decimal_value(buf);
}

}  // namespace

int gpio_direction(int pin, int out) {
    fd_guard fd(gpio_open_for_write(pin, gpio_file::direction));
    if (!fd.ok()) {
        constexpr const char *head = "failed to open gpio direction for writing!";
        gpio_failed(pin, gpio_access::direction, errno, head, [] { puts(head); });
        return -1;
    }
    const char *dir = out ? "out" : "in";
    size_t len = strlen(dir);
    if (write(fd.get(), dir, len) != static_cast<ssize_t>(len)) {
        constexpr const char *head = "failed to set direction!";
        gpio_failed(pin, gpio_access::direction, errno, head, [] { puts(head); });
        return -1;
    }
    gpio_works(pin, gpio_access::direction);
    return 0;
}

int gpio_write(int pin, uint8_t value) {
    fd_guard fd(gpio_open_for_write(pin, gpio_file::value));
    if (!fd.ok()) {
        constexpr const char *head = "failed to open gpio value for writing!";
        gpio_failed(pin, gpio_access::write, errno, head, [] { puts(head); });
        return -1;
    }
    if (write(fd.get(), value ? "1" : "0", 1) != 1) {
        char head[CONSOLE_ONCE_HEAD_SIZE];
        snprintf(head, sizeof head, "failed to write gpio%d value!", pin);
        gpio_failed(pin, gpio_access::write, errno, head, [&] { puts(head); });
        return -1;
    }
    gpio_works(pin, gpio_access::write);
    return 0;
}

int gpio_read(int pin) {
    bool said;
    return gpio_read_said(pin, said);
}

uint8_t dev_gpio_read(int pin) {
    {
        pthread_lock lock(gpio_mutex);
        bool said;
        int value = gpio_read_said(pin, said);
        if (value >= 0) return static_cast<uint8_t>(value);
        // Part of the read failure's text: said with it, counted with it. The line number is the
        // one this text has always carried.
        if (said) puts("line:178 func:dev_gpio_read dev_gpio_read err");
    }
    if (pin == GPIO_MAINS) {
        g_dev_restart = 1;
        return 1;
    }
    return 0;
}

void dev_gpio_write(int pin, uint8_t value) {
    pthread_lock lock(gpio_mutex);
    gpio_write(pin, value);
}

namespace {

int dev_opt_switch(uint32_t change_bit, int pin, uint8_t on, const char *on_text, const char *off_text) {
    box_status_set_change(change_bit);
    if (on == 1) {
        dev_gpio_write(pin, 1);
        history_opt_update(HISTORY_TEXT, 0, on_text);
    } else if (on == 0) {
        dev_gpio_write(pin, 0);
        history_opt_update(HISTORY_TEXT, 0, off_text);
    }
    return 0;
}

}  // namespace

int dev_opt_led(uint8_t on) {
    return dev_opt_switch(CHG_LAMP, GPIO_LAMP, on, "open led", "close led");
}

int dev_opt_fan(uint8_t on) {
    return dev_opt_switch(CHG_FAN, GPIO_FAN, on, "open fan", "close fan");
}

int dev_opt_relay(void) {
    box_status_set_change(CHG_RELAY_B | CHG_RELAY_A);
    dev_gpio_write(GPIO_DC12V_1, conf_setting.dc_12v_1 ? 1 : 0);
    dev_gpio_write(GPIO_DC12V_2, conf_setting.dc_12v_2 ? 1 : 0);
    dev_gpio_write(GPIO_DC12V_3, conf_setting.dc_12v_3 ? 1 : 0);
    dev_gpio_write(GPIO_DC12V_4, conf_setting.dc_12v_4 ? 1 : 0);
    dev_gpio_write(GPIO_AC24V_1, conf_setting.ac_24v_1 ? 1 : 0);
    return 0;
}

int dev_gpio_init(void) {
    static constexpr int outputs[] = {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4,
                                      GPIO_AC24V_1, GPIO_LAMP,    GPIO_FAN,     GPIO_GPS};
    for (int pin : outputs) gpio_direction(pin, 1);
    gpio_direction(GPIO_MAINS, 0);
    gpio_direction(GPIO_SPARE, 1);
    if (board_type == 0) {
        gpio_direction(GPIO_KEY1, 0);
        gpio_direction(GPIO_KEY2, 0);
    }
    gpio_direction(GPIO_DOOR, 0);
    gpio_direction(GPIO_WATER, 0);
    return dev_gpio_read(GPIO_MAINS);
}
