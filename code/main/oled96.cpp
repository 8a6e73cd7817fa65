/*
 * Drives a 128x64 panel by writing command and pixel bytes to an I2C device. The drawing functions
 * end in oled_transfer, which takes the mutex and drops the bytes while file_i2c holds no open
 * descriptor, so oledInit has to succeed before anything appears. The lock covers one transfer,
 * not a whole drawing made of position and data transfers.
 */
#include "oled96.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fonts.h"

std::atomic<int> file_i2c{0};
int oled_type = 0;
int oled_flip = 0;

namespace {

// Serialises transfers against oledShutdown, which the main thread may call while
// the key thread draws: a transfer never reaches a descriptor that was closed (and
// possibly reused) under it.
std::mutex oled_mutex;

constexpr uint8_t OLED_CMD = 0x00;
constexpr uint8_t OLED_DATA = 0x40;

constexpr std::array<uint8_t, 22> oled_init_128x64 = {
    OLED_CMD, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0xA1, 0xC8, 0xDA, 0x12,
    0x81,     0xFF, 0xA4, 0xA6, 0xD5, 0x80, 0x8D, 0x14, 0xAF, 0x20, 0x02,
};

// One transfer: control byte and payload in a single write. Failures are not reported.
void oled_transfer(const uint8_t *buf, size_t len) {
    std::lock_guard<std::mutex> lock(oled_mutex);
    int fd = file_i2c.load();
    if (fd <= 0) return;
    if (write(fd, buf, len) < 0) {
        // a lost transfer only spoils the picture until the next redraw
    }
}

// Sends at most one page row: a len of 200 is cut to 128, not split. The buffer has one byte more
// for the control byte, which tells the panel whether commands or pixels follow.
void oled_send(uint8_t control, const uint8_t *data, int len) {
    std::array<uint8_t, 1 + OLED_WIDTH> buf;
    if (len < 0) len = 0;
    if (len > OLED_WIDTH) len = OLED_WIDTH;
    buf[0] = control;
    if (len > 0) memcpy(buf.data() + 1, data, static_cast<size_t>(len));
    oled_transfer(buf.data(), 1 + static_cast<size_t>(len));
}

}  // namespace

int oledInit(int bus, int address, int type, int flip, int invert) {
    oled_type = type;
    oled_flip = flip;

    char path[32];
    snprintf(path, sizeof(path), "/dev/i2c-%d", bus);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open i2c bus %d\n", bus);
        oledShutdown();
        return 1;
    }
    if (ioctl(fd, I2C_SLAVE, address) < 0) {
        fprintf(stderr, "Failed to acquire bus access or talk to slave\n");
        // file_i2c does not hold this descriptor yet, so oledShutdown would not close it; that
        // call deals with a panel opened earlier.
        close(fd);
        oledShutdown();
        return 1;
    }
    {
        // The braces release the lock before oled_transfer takes the same mutex, which is not
        // recursive and would otherwise deadlock. A repeated init closes the former descriptor
        // here.
        std::lock_guard<std::mutex> lock(oled_mutex);
        int old = file_i2c.exchange(fd);
        if (old > 0) close(old);
    }
    oled_transfer(oled_init_128x64.data(), oled_init_128x64.size());
    if (invert) {
        const uint8_t inverse[] = {OLED_CMD, 0xA7};
        oled_transfer(inverse, sizeof(inverse));
    }
    oledFill(0);
    return 0;
}

void oledShutdown(void) {
    std::lock_guard<std::mutex> lock(oled_mutex);
    // Taking the descriptor out makes a second call do nothing. The off command is written
    // directly because oled_transfer would lock the mutex again.
    int fd = file_i2c.exchange(0);
    if (fd <= 0) return;
    const uint8_t off[] = {OLED_CMD, 0xAE};
    if (write(fd, off, sizeof(off)) < 0) {
        // the panel is closed either way
    }
    close(fd);
}

void oledWriteCommand(uint8_t cmd) {
    oled_send(OLED_CMD, &cmd, 1);
}

// The column is sent in two halves: column 72 (0x48) on page 3 gives 0xB3, 0x08 and 0x14. Pages
// run from 0 to 7 and columns from 0 to 127.
void oledSetPosition(int column, int page) {
    oledWriteCommand(static_cast<uint8_t>(0xB0 | page));
    oledWriteCommand(static_cast<uint8_t>(column & 0x0F));
    oledWriteCommand(static_cast<uint8_t>(0x10 | (column >> 4)));
}

void oledWriteDataBlock(const uint8_t *data, int len) {
    oled_send(OLED_DATA, data, len);
}

int oledWriteString(int x, int y, const char *text, int size) {
    if (file_i2c.load() <= 0 || text == nullptr || (size != 0 && size != 1)) return -1;
    // Unsigned characters keep codes above 127 from becoming negative font offsets.
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int len = static_cast<int>(strlen(text));
    if (size == 0) {
        // A row has 16 small cells; at x = 14 a five-letter text is cut to two. At x = 16 nothing
        // is drawn and the result is still 0.
        int count = 16 - x;
        if (count < 0) return -1;
        if (len > count) len = count;
        oledSetPosition(x * 8, y);
        // The panel advances its column with every data byte, so one position serves the whole
        // text.
        for (int i = 0; i < len; i++) oledWriteDataBlock(&ucFont[s[i] * FONT_NORMAL_CELL], 8);
    } else {
        int count = 8 - x;
        if (count < 0) return -1;
        if (len > count) len = count;
        for (int i = 0; i < len; i++) {
            const uint8_t *glyph = &ucFont[FONT_LARGE_BASE + s[i] * FONT_LARGE_CELL];
            for (int row = 0; row < 3; row++) {
                // A large glyph spans three pages, and each strip needs its own position: with x =
                // 2, the second character starts at column 48.
                oledSetPosition(x * 16 + i * 16, y + row);
                oledWriteDataBlock(glyph + row * FONT_LARGE_WIDTH, FONT_LARGE_WIDTH);
            }
        }
    }
    return 0;
}

// Each byte covers eight pixels stacked in a column, so 0 clears the panel and 0xFF lights it all,
// unless the display is inverted.
int oledFill(uint8_t value) {
    if (file_i2c.load() <= 0) return -1;
    std::array<uint8_t, OLED_WIDTH> row;
    row.fill(value);
    for (int page = 0; page < OLED_PAGES; page++) {
        oledSetPosition(0, page);
        oledWriteDataBlock(row.data(), OLED_WIDTH);
    }
    return 0;
}
