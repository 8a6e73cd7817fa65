#pragma once

#include <atomic>
#include <cstdint>

// SSD1306-class 128x64 OLED panel on an I2C bus, page addressing.
constexpr int OLED_128x64 = 2;
constexpr int OLED_WIDTH = 128;
constexpr int OLED_PAGES = 8;
// Where the board's panel sits: I2C bus 0, address 0x3C.
constexpr int OLED_BUS = 0;
constexpr int OLED_ADDRESS = 0x3C;

// Descriptor of the open I2C device; 0 while the driver is closed.
extern std::atomic<int> file_i2c;
extern int oled_type;
extern int oled_flip;

int oledInit(int bus, int address, int type, int flip, int invert);
void oledShutdown(void);
void oledWriteCommand(uint8_t cmd);
void oledSetPosition(int column, int page);
void oledWriteDataBlock(const uint8_t *data, int len);
int oledWriteString(int x, int y, const char *text, int size);
int oledFill(uint8_t value);
