/*
 * Turns I2C write transfers into register changes and display RAM writes, and renders the result
 * as text. transfer() splits a stream at its control bytes and hands each payload byte to the
 * command or the data path. Command bytes collect in cmd_ until their arguments are complete, then
 * execute() applies them; data bytes land at the page and column cursor, which then advances by
 * the addressing mode. The collecting state and the cursor outlive a transfer, so a command may be
 * split over several writes.
 */
#include "ssd1306.h"

namespace boxsim {

namespace {

// Number of argument bytes that follow a command byte.
size_t command_args(uint8_t b) {
    // The largest count is 6, so a command with its arguments takes at most 7 of the 8 bytes in
    // cmd_.
    switch (b) {
        case 0x20:  // memory addressing mode
        case 0x81:  // contrast
        case 0x8D:  // charge pump
        case 0xA8:  // multiplex ratio
        case 0xD3:  // display offset
        case 0xD5:  // clock divide ratio
        case 0xD9:  // pre-charge period
        case 0xDA:  // COM pins configuration
        case 0xDB:  // VCOMH deselect level
            return 1;
        case 0x21:  // column address range
        case 0x22:  // page address range
        case 0xA3:  // vertical scroll area
            return 2;
        case 0x29:  // vertical and horizontal scroll setup
        case 0x2A:
            return 5;
        case 0x26:  // horizontal scroll setup
        case 0x27:
            return 6;
        default:
            return 0;
    }
}

}  // namespace

void Ssd1306::transfer(const uint8_t *buf, size_t len) {
    size_t i = 0;
    while (i < len) {
        uint8_t control = buf[i++];
        bool data = (control & 0x40) != 0;
        // For 80 AE 40 81 08, 0x80 covers the single command AE, then 0x40 makes 81 and 08 data. A
        // control byte at the very end leaves i == end, so nothing is consumed.
        size_t end = (control & 0x80) ? (i < len ? i + 1 : i) : len;  // Co set: one byte, then a control byte
        for (; i < end; i++) {
            if (data)
                data_byte(buf[i]);
            else
                command_byte(buf[i]);
        }
    }
}

void Ssd1306::command_byte(uint8_t b) {
    // Pending arguments come first: after 0x81, a byte 0xAE is a contrast value and does not
    // switch the display off.
    if (cmd_need_ > 0) {
        cmd_[cmd_len_++] = b;
        cmd_need_--;
        if (cmd_need_ == 0) execute();
        return;
    }
    cmd_[0] = b;
    cmd_len_ = 1;
    cmd_need_ = command_args(b);
    if (cmd_need_ == 0) execute();
}

void Ssd1306::execute() {
    const uint8_t c = cmd_[0];
    // With fewer than two arguments these hold leftovers of earlier commands, so a case may read
    // only as many as command_args() gives for it.
    const uint8_t a = cmd_[1];
    const uint8_t a2 = cmd_[2];
    commands++;
    if (c <= 0x0F) {
        // The column is set in two halves: 0x04 then 0x11 gives 0x10 | 0x04 = 20. The masks keep
        // it within 0 to 127.
        if (mode == PAGE) column = (column & 0x70) | c;
    } else if (c <= 0x1F) {
        if (mode == PAGE) column = ((c & 0x07) << 4) | (column & 0x0F);
    } else if (c >= 0x40 && c <= 0x7F) {
        start_line = c & 0x3F;
    } else if (c >= 0xB0 && c <= 0xB7) {
        if (mode == PAGE) page = c & 0x07;
    } else {
        switch (c) {
            case 0x20:
                // Value 3 is ignored, so mode stays one of the three that data_byte() handles.
                if ((a & 3) != 3) mode = a & 3;
                break;
            case 0x21:
                col_start = a & 0x7F;
                col_end = a2 & 0x7F;
                column = col_start;
                break;
            case 0x22:
                page_start = a & 0x07;
                page_end = a2 & 0x07;
                page = page_start;
                break;
            case 0x81:
                contrast = a;
                break;
            case 0x8D:
                charge_pump = (a & 0x04) != 0;
                break;
            case 0xA0:
            case 0xA1:
                seg_remap = c & 1;
                break;
            case 0xA4:
            case 0xA5:
                entire_on = c & 1;
                break;
            case 0xA6:
            case 0xA7:
                inverse = c & 1;
                break;
            case 0xA8:
                multiplex = a & 0x3F;
                break;
            case 0xAE:
            case 0xAF:
                display_on = c & 1;
                break;
            case 0xC0:
                com_remap = false;
                break;
            case 0xC8:
                com_remap = true;
                break;
            case 0xD3:
                display_offset = a & 0x3F;
                break;
            case 0xD5:
                clock_div = a;
                break;
            case 0xD9:
                precharge = a;
                break;
            case 0xDA:
                com_pins = a;
                break;
            case 0xDB:
                vcomh = a;
                break;
            case 0x2E:
                scrolling = false;
                break;
            case 0x2F:
                scrolling = true;
                break;
            case 0x26:
            case 0x27:
            case 0x29:
            case 0x2A:
            case 0xA3:
            case 0xE3:  // scroll set-up and no-op: accepted, no effect on the picture
                break;
            default:
                // Takes back the increment made above, so an unknown byte counts only in unknown.
                commands--;
                unknown++;
                last_unknown = c;
                break;
        }
    }
}

void Ssd1306::data_byte(uint8_t b) {
    ram_[static_cast<size_t>(page)][static_cast<size_t>(column)] = b;
    data_bytes++;
    switch (mode) {
        case PAGE:
            column = column >= WIDTH - 1 ? 0 : column + 1;
            break;
        case HORIZONTAL:
            // The end is tested by equality, so a window with start above end runs on through
            // column 127 to 0 until it meets col_end.
            if (column == col_end) {
                column = col_start;
                page = page == page_end ? page_start : (page + 1) % PAGES;
            } else {
                column = (column + 1) % WIDTH;
            }
            break;
        case VERTICAL:
            if (page == page_end) {
                page = page_start;
                column = column == col_end ? col_start : (column + 1) % WIDTH;
            } else {
                page = (page + 1) % PAGES;
            }
            break;
    }
}

bool Ssd1306::pixel(int x, int y) const {
    if (!lit()) return false;
    // Without re-map, x = 20 reads RAM column 107. entire_on bypasses RAM but not the inversion
    // below, so both settings together give a dark panel.
    bool on = entire_on || ram_pixel(seg_remap ? x : WIDTH - 1 - x, com_remap ? y : HEIGHT - 1 - y);
    return on != inverse;
}

std::string Ssd1306::picture_text(bool ram) const {
    std::string out;
    out.reserve((WIDTH + 1) * HEIGHT);
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) out += (ram ? ram_pixel(x, y) : pixel(x, y)) ? '#' : '.';
        out += '\n';
    }
    return out;
}

}  // namespace boxsim
