#include "dev_opt_check.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dev_opt_gpio.h"
#include "dev_opt_sensor.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "history_opt.h"
#include "oled96.h"

namespace {

constexpr size_t INPUT_NAME_SIZE = 64;

// The evdev requests, as <linux/input.h> has them (whose key macros clash with the key codes
// here): the device's name, and the bit map of the codes it reports for one event type.
constexpr unsigned EV_KEY_TYPE = 1;
constexpr unsigned KEY_CODE_MAX = 0x2ff;
constexpr unsigned long evdev_name_request(size_t len) {
    return _IOC(_IOC_READ, 'E', 0x06, len);
}
constexpr unsigned long evdev_bits_request(unsigned type, size_t len) {
    return _IOC(_IOC_READ, 'E', 0x20 + type, len);
}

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

// A kernel driver bound to the panel's address makes the address selection fail with EBUSY.
int check_display(char *detail, size_t size) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/i2c-%d", OLED_BUS);
    fd_guard fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        snprintf(detail, size, "no %s (%s): the panel stays dark", path, strerror(errno));
        return 1;
    }
    if (ioctl(fd.get(), I2C_SLAVE, OLED_ADDRESS) < 0) {
        int err = errno;
        snprintf(detail, size, "%s address 0x%02x refused (%s)%s: the panel stays dark", path, OLED_ADDRESS,
                 strerror(err), err == EBUSY ? ", a kernel driver holds it" : "");
        return 1;
    }
    snprintf(detail, size, "%s address 0x%02x", path, OLED_ADDRESS);
    return 0;
}

bool has_bit(const unsigned char *bits, unsigned bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1;
}

// With the key input device, event1 must be the keys: another device there (a power button,
// a touch screen) leaves them dead. Without it the keys are GPIO lines.
int check_keys(char *detail, size_t size) {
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

}  // namespace

const dev_check_t dev_checks[DEV_CHECK_COUNT] = {
    {"gpio export", check_gpio_export, "the sysfs GPIO export file can be written"},
    {"display i2c", check_display, "the I2C bus opens and takes the panel's address"},
    {"keys event1", check_keys, "the input device, where there is one, reports the keys' codes"},
};

int dev_opt_check_startup(void) {
    char failed[HISTORY_LINE_MAX + 1] = "";
    int count = 0;
    for (const dev_check_t &c : dev_checks) {
        char detail[DEV_CHECK_DETAIL_SIZE];
        if (c.check(detail, sizeof(detail)) == 0) continue;
        if (count++ == 0) printf("kernel interfaces missing or refused:\n");
        printf("  %s: %s\n", c.name, detail);
        size_t used = strlen(failed);
        snprintf(failed + used, sizeof(failed) - used, "%s%s", used ? ", " : "", c.name);
    }
    if (count > 0) {
        history_opt_textf("missing or refused: %s", failed);
    }
    return count;
}
