#pragma once

// Panel stand-in for the driver tests: file_i2c is pointed at one end of a packet socket
// pair, so every transfer arrives as one message, and a small page-addressing model turns
// the stream into the 128x64 picture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fonts.h"
#include "oled96.h"

class fake_panel {
   public:
    fake_panel() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        driver_ = sv[0];
        peer_ = sv[1];
        fcntl(peer_, F_SETFL, O_NONBLOCK);
        file_i2c = driver_;
        ram.fill(0);
    }
    ~fake_panel() {
        if (file_i2c.load() == driver_) {
            file_i2c = 0;
            close(driver_);
        }
        close(peer_);
    }
    int driver() const { return driver_; }

    // Applies every transfer sent so far; returns them.
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[512];
        for (;;) {
            ssize_t n = recv(peer_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            std::vector<uint8_t> t(buf, buf + n);
            apply(t);
            out.push_back(t);
        }
        return out;
    }

    // RAM of the panel: page * 128 + column.
    std::array<uint8_t, 128 * 8> ram;
    int page = 0, column = 0;

   private:
    void apply(const std::vector<uint8_t> &t) {
        if (t.empty()) return;
        if (t[0] == 0x40) {
            for (size_t i = 1; i < t.size(); i++) {
                if (column < 128) ram[page * 128 + column] = t[i];
                column++;
            }
            return;
        }
        for (size_t i = 1; i < t.size(); i++) {
            uint8_t c = t[i];
            if ((c & 0xF8) == 0xB0)
                page = c & 7;
            else if (c <= 0x0F)
                column = (column & 0xF0) | c;
            else if ((c & 0xF0) == 0x10)
                column = (column & 0x0F) | ((c & 0x0F) << 4);
        }
    }
    int driver_ = -1, peer_ = -1;
};

// The panel RAM expected for text drawn on a clear panel (column bytes from the tables).
struct expected_panel {
    std::array<uint8_t, 128 * 8> ram{};
    void normal(int x, int y, const std::string &text) {
        for (size_t i = 0; i < text.size() && x * 8 + i * 8 < 128; i++)
            for (int c = 0; c < 8; c++)
                ram[y * 128 + x * 8 + i * 8 + c] =
                    ucFont[static_cast<uint8_t>(text[i]) * FONT_NORMAL_CELL + c];
    }
    void large(int x, int y, const std::string &text) {
        for (size_t i = 0; i < text.size() && x * 16 + i * 16 < 128; i++)
            for (int row = 0; row < 3; row++)
                for (int c = 0; c < 16; c++)
                    ram[(y + row) * 128 + x * 16 + i * 16 + c] =
                        ucFont[FONT_LARGE_BASE + static_cast<uint8_t>(text[i]) * FONT_LARGE_CELL + row * 16 +
                               c];
    }
};
