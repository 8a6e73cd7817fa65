#pragma once

#include <cstddef>
#include <cstdint>

// Glyph tables of the OLED panel (column bytes, least significant bit at the top).
constexpr size_t FONT_TABLE_SIZE = 26300;
constexpr size_t FONT_NORMAL_CELL = 8;    // 8x8: glyph of code c at c * 8
constexpr size_t FONT_LARGE_BASE = 9728;  // 16x24: glyph of code c at FONT_LARGE_BASE + c * 64
constexpr size_t FONT_LARGE_CELL = 64;    // 3 pages of 16 columns drawn, 16 bytes unused
constexpr size_t FONT_LARGE_WIDTH = 16;

extern const uint8_t ucFont[FONT_TABLE_SIZE];
