// The panel model on its own: control bytes, addressing modes, picture orientation.
#include <gtest/gtest.h>

#include <vector>

#include "ssd1306.h"

namespace {

using boxsim::Ssd1306;

void send(Ssd1306 &p, std::vector<uint8_t> bytes) {
    p.transfer(bytes.data(), bytes.size());
}

Ssd1306 powered() {
    Ssd1306 p;
    send(p, {0x00, 0x8D, 0x14, 0xA1, 0xC8, 0xAF});
    return p;
}

TEST(Ssd1306, ControlBytesWithContinuationBit) {
    Ssd1306 p;
    // Co=1 control bytes each carry one byte: command AF, data 0xFF, then a data stream.
    send(p, {0x80, 0xAF, 0xC0, 0xFF, 0x40, 0x01, 0x02});
    EXPECT_TRUE(p.display_on);
    EXPECT_EQ(p.data_bytes, 3u);
    EXPECT_TRUE(p.ram_pixel(0, 7));
    EXPECT_TRUE(p.ram_pixel(1, 0));
    EXPECT_TRUE(p.ram_pixel(2, 1));
    EXPECT_EQ(p.column, 3);
}

TEST(Ssd1306, PanelIsDarkUntilPoweredAndOn) {
    Ssd1306 p;
    send(p, {0x00, 0xA5});  // entire display on
    send(p, {0x00, 0xAF});
    EXPECT_FALSE(p.pixel(0, 0)) << "charge pump still off";
    send(p, {0x00, 0x8D, 0x14});
    EXPECT_TRUE(p.pixel(0, 0));
    send(p, {0x00, 0xA7});
    EXPECT_FALSE(p.pixel(0, 0));
    send(p, {0x00, 0xA4, 0x8D, 0x10});
    EXPECT_FALSE(p.lit());
}

TEST(Ssd1306, ArgumentsMaySpanTransfers) {
    Ssd1306 p;
    send(p, {0x00, 0x81});
    send(p, {0x00, 0x10});
    EXPECT_EQ(p.contrast, 0x10);
    EXPECT_EQ(p.column, 0) << "0x10 was the argument, not a column command";
}

TEST(Ssd1306, AddressingModes) {
    {
        Ssd1306 p;  // page mode wraps within the page
        send(p, {0x00, 0xB3, 0x0F, 0x17});
        EXPECT_EQ(p.column, 127);
        send(p, {0x40, 0xFF, 0xFF});
        EXPECT_EQ(p.page, 3);
        EXPECT_EQ(p.column, 1);
        EXPECT_TRUE(p.ram_pixel(0, 24));
    }
    {
        Ssd1306 p;  // horizontal mode: window columns 10..11, pages 1..2
        send(p, {0x00, 0x20, 0x00, 0x21, 10, 11, 0x22, 1, 2});
        send(p, {0x40, 0x01, 0x01, 0x01, 0x01, 0x01});
        EXPECT_TRUE(p.ram_pixel(10, 8) && p.ram_pixel(11, 8) && p.ram_pixel(10, 16) && p.ram_pixel(11, 16));
        EXPECT_EQ(p.page, 1);  // wrapped to the start of the window, where the fifth byte went
        EXPECT_EQ(p.column, 11);
    }
    {
        Ssd1306 p;  // vertical mode
        send(p, {0x00, 0x20, 0x01, 0x21, 0, 127, 0x22, 0, 7});
        send(p, {0x40, 0x01, 0x01});
        EXPECT_TRUE(p.ram_pixel(0, 0) && p.ram_pixel(0, 8));
        EXPECT_EQ(p.column, 0);
        EXPECT_EQ(p.page, 2);
    }
}

TEST(Ssd1306, OrientationFollowsRemapSettings) {
    Ssd1306 p = powered();
    send(p, {0x00, 0xB0, 0x00, 0x10});
    send(p, {0x40, 0x01});  // RAM pixel (0, 0)
    EXPECT_TRUE(p.pixel(0, 0));
    send(p, {0x00, 0xA0});  // segment re-map off: mirrored left to right
    EXPECT_TRUE(p.pixel(127, 0));
    send(p, {0x00, 0xC0});  // COM scan not remapped: upside down as well
    EXPECT_TRUE(p.pixel(127, 63));
    EXPECT_FALSE(p.pixel(0, 0));
}

TEST(Ssd1306, UnknownCommandsAreCounted) {
    Ssd1306 p;
    send(p, {0x00, 0xB8, 0xFE});
    EXPECT_EQ(p.unknown, 2u);
    EXPECT_EQ(p.last_unknown, 0xFE);
    EXPECT_EQ(p.page, 0);
}

}  // namespace
