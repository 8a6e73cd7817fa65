#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace boxsim {

// Model of an SSD1306-class controller driving a 128 x 64 panel, fed with the byte
// streams of I2C write transfers (control byte, then commands or display data).
class Ssd1306 {
   public:
    static constexpr int WIDTH = 128;
    static constexpr int HEIGHT = 64;
    static constexpr int PAGES = HEIGHT / 8;

    enum Mode : uint8_t { HORIZONTAL = 0, VERTICAL = 1, PAGE = 2 };

    // One write transfer: control bytes (Co and D/C bits) with their commands or data.
    void transfer(const uint8_t *buf, size_t len);

    // Pixel as a viewer sees it: dark while the panel is off or unpowered, with the
    // inverse and entire-display-on settings applied. A1 (segment re-map) with C8
    // (remapped COM scan) is the upright mounting; A0 or C0 mirror the picture.
    bool pixel(int x, int y) const;
    // Pixel of display RAM: column x, page y / 8, bit y % 8 (least significant on top).
    bool ram_pixel(int x, int y) const {
        return (ram_[static_cast<size_t>(y / 8)][static_cast<size_t>(x)] >> (y % 8)) & 1;
    }
    // The panel glows only with the display on and the charge pump enabled.
    bool lit() const { return display_on && charge_pump; }

    // Rows of '#' (lit) and '.' (dark), newline-terminated.
    std::string picture_text(bool ram) const;
    // Status byte read back from the controller (bit 6: display off).
    uint8_t status() const { return display_on ? 0x00 : 0x40; }

    // Register state, readable by the control socket.
    bool display_on = false;
    bool inverse = false;
    bool entire_on = false;
    bool charge_pump = false;
    bool seg_remap = false;
    bool com_remap = false;
    bool scrolling = false;
    int contrast = 0x7F;
    int mode = PAGE;
    int start_line = 0;
    int display_offset = 0;
    int multiplex = 63;
    int com_pins = 0x12;
    int clock_div = 0x80;
    int precharge = 0x22;
    int vcomh = 0x20;
    int column = 0;
    int page = 0;
    int col_start = 0, col_end = WIDTH - 1;
    int page_start = 0, page_end = PAGES - 1;

    uint64_t commands = 0;    // complete commands executed
    uint64_t data_bytes = 0;  // display data bytes written to RAM
    uint64_t unknown = 0;     // command bytes not understood
    int last_unknown = -1;

   private:
    void command_byte(uint8_t b);
    void execute();
    void data_byte(uint8_t b);

    std::array<std::array<uint8_t, WIDTH>, PAGES> ram_{};
    std::array<uint8_t, 8> cmd_{};  // command being collected with its arguments
    size_t cmd_len_ = 0;
    size_t cmd_need_ = 0;
};

}  // namespace boxsim
