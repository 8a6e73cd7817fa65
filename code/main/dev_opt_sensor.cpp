#include "dev_opt_sensor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_once.h"
#include "dev_opt_gpio.h"
#include "fd_guard.h"
#include "file_opt.h"

int32_t dht11_fd = -1;

namespace {

console_once_t dht11_once{"dht11 read"};

}  // namespace

int32_t key_fd = -1;
int board_type = 0;

int dev_board_type_init(void) {
    if (file_detect(KEY_EVENT_PATH)) board_type = 1;
    return board_type;
}

int dev_dht11_open(void) {
    dht11_fd = open(DHT11_PATH, O_RDONLY | O_CLOEXEC);
    if (dht11_fd < 0) printf("line:%d func:%s open failed!\n", __LINE__, __func__);
    return dht11_fd;
}

void dev_dht11_decode(const uint8_t rec[6], int32_t *temperature, uint8_t *humidity) {
    int32_t t = rec[2] * 10 + (rec[3] & 0x7F);
    if (rec[3] & 0x80) t = -t;
    *temperature = t;
    *humidity = rec[0];
}

int dev_dht11_read(int32_t *temperature, uint8_t *humidity) {
    uint8_t rec[DHT11_RECORD_SIZE];
    // The record is read from its start every time: a driver may honour the file offset. It
    // hands over the whole record or fails; a short record counts as a failure.
    const ssize_t n = pread(dht11_fd, rec, sizeof(rec), 0);
    if (n != static_cast<ssize_t>(sizeof(rec))) {
        // A short record has no errno of its own.
        // The line number is the one this text has always carried.
        constexpr const char *head = "line:42 func:dev_dht11_read read error!";
        dht11_once.failed(n < 0 ? errno : EIO, head, [] { printf("%s\n\n", head); });
        return 1;
    }
    dht11_once.works();
    dev_dht11_decode(rec, temperature, humidity);
    return 0;
}

namespace {

// Reads up to 16 bytes of a sysfs file into a zeroed buffer; false on failure.
bool adc_read_text(const char *path, char (&buf)[17]) {
    memset(buf, 0, sizeof(buf));
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    return fd.ok() && read(fd.get(), buf, 16) >= 0;
}

}  // namespace

float dev_light_level(int raw, double scale) {
    return static_cast<float>(raw * scale / 10 * 0.7);
}

float dev_light_read(void) {
    char raw[17], scale[17];
    if (!adc_read_text(ADC_RAW_PATH, raw) || !adc_read_text(ADC_SCALE_PATH, scale)) return 0.0f;
    return dev_light_level(atoi(raw), strtod(scale, nullptr));
}

int dev_key_open(void) {
    key_fd = open(KEY_EVENT_PATH, O_RDONLY | O_CLOEXEC);
    if (key_fd < 0) printf("line:%d func:%s open failed!\n", __LINE__, __func__);
    return key_fd;
}

namespace {

// Input event of the 32-bit board: 8-byte time stamp, u16 type, u16 code, s32 value.
constexpr size_t KEY_EVENT_SIZE = 16;
constexpr uint16_t EV_KEY_TYPE = 1;

}  // namespace

uint8_t dev_key_read(void) {
    uint8_t sum = 0;
    for (int round = 0; round < 2; round++) {
        struct pollfd pfd = {key_fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN)) continue;
        uint8_t ev[KEY_EVENT_SIZE];
        if (read(key_fd, ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev))) continue;
        uint16_t type, code;
        int32_t value;
        memcpy(&type, ev + 8, 2);
        memcpy(&code, ev + 10, 2);
        memcpy(&value, ev + 12, 4);
        if (type != EV_KEY_TYPE || value != 1) continue;
        if (code == KEY_CODE_DOWN) sum += KEY_1;
        if (code == KEY_CODE_UP) sum += KEY_2;
    }
    return sum;
}

uint8_t key_scan(void) {
    uint8_t k1 = dev_gpio_read(GPIO_KEY1);
    uint8_t k2 = dev_gpio_read(GPIO_KEY2);
    if (k1 == 1 && k2 == 1) return KEY_NONE;
    usleep(10 * 1000);
    k1 = dev_gpio_read(GPIO_KEY1);
    k2 = dev_gpio_read(GPIO_KEY2);
    if (k1 == 0 && k2 == 0) return KEY_BOTH;
    if (k1 == 0) return KEY_1;
    if (k2 == 1) return KEY_NONE;
    return KEY_2;
}
