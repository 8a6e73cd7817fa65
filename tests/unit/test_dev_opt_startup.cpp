/*
 * Checks how edited serial settings reach the open ports, using pseudo-terminals in place of real
 * ones. Each test changes conf_setting, runs an update and compares three things: the printed
 * line, the row in dev_uart and the terminal attributes. The row is the record of what was last
 * asked for, and a port is configured again only when the settings differ from it. Set-up
 * therefore makes settings, rows and ports agree before a test starts.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <string>

#include "conf_opt.h"
#include "dev_opt_startup.h"
#include "dev_opt_uart.h"
#include "serial_pty.h"

namespace {

termios attrs(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

// Compared field by field, since padding bytes in the struct may differ between equal settings.
bool same_attrs(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Rows 0 to 2 on pseudo-terminals, opened with the factory settings as at start-up.
class SerialSettings : public testing::Test {
   protected:
    void SetUp() override {
        conf_setting = {};
        conf_setting.rs232_baud = conf_setting.rs485_baud = 115200;
        conf_setting.rs232_databit = conf_setting.rs485_databit = 8;
        conf_setting.rs232_stopbit = conf_setting.rs485_stopbit = 1;
        conf_setting.rs232_parity = conf_setting.rs485_parity = 'N';
        conf_setting.reclosing_baud = 9600;
        conf_setting.reclosing_databit = 8;
        conf_setting.reclosing_stopbit = 1;
        conf_setting.reclosing_parity = 'N';
        const int32_t bauds[UART_ROWS] = {115200, 115200, 9600};
        for (int i = 0; i < UART_ROWS; i++) {
            // Mind the order: the row takes stop bits before parity, while dev_uart_config takes
            // parity before stop bits.
            dev_uart[i] = {pty[i].slave(), bauds[i], 8, 1, 'N'};
            dev_uart_config(pty[i].slave(), bauds[i], 8, 'N', 1);
        }
    }
    void TearDown() override {
        // The descriptors in the rows come from pty, which is destroyed after this, so the rows
        // must not keep them.
        for (auto &row : dev_uart) row = {};
    }

    // Mode 1 is the one that applies settings. An empty result means that no row was found
    // changed.
    std::string update(uint8_t mode = 1) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev_opt_setting_update(mode), 0);
        return testing::internal::GetCapturedStdout();
    }

    serial_pty pty[UART_ROWS];
};

}  // namespace

TEST_F(SerialSettings, OnlyChangedRowIsReconfigured) {
    // Confirms that settings and rows agree at the start; otherwise the output below could come
    // from an older difference.
    EXPECT_EQ(update(), "");
    termios rs232_before = attrs(pty[0].slave());

    conf_setting.rs485_parity = 'E';
    EXPECT_EQ(update(), "dev : rs485 baud : 115200 databit : 8 parity : E stopbit : 1\r\n");
    EXPECT_EQ(dev_uart[UART_RS485].parity, 'E');
    EXPECT_EQ(attrs(pty[1].slave()).c_iflag & INPCK, tcflag_t(INPCK));
    EXPECT_TRUE(same_attrs(attrs(pty[0].slave()), rs232_before));
    // Unchanged settings: nothing printed, nothing applied.
    EXPECT_EQ(update(), "");
}

TEST_F(SerialSettings, ValuesOutsideTheTablesAreRecordedAndFallBack) {
    conf_setting.rs232_baud = 14400;
    conf_setting.rs232_databit = 9;
    conf_setting.rs232_parity = 'S';
    conf_setting.rs232_stopbit = 2;
    EXPECT_EQ(update(), "dev : rs232 baud : 14400 databit : 9 parity : S stopbit : 2\r\n");
    // The row keeps the requested 14400 although the port falls back to 115200. Storing the
    // fallback instead would make every later update see a difference and configure the port
    // again.
    EXPECT_EQ(dev_uart[UART_RS232].baud, 14400);
    EXPECT_EQ(dev_uart[UART_RS232].databit, 9);
    termios t = attrs(pty[0].slave());
    EXPECT_EQ(cfgetospeed(&t), B115200);
    // Parity 'S' leaves parity checking off, while the 2 stop bits are valid and still applied
    // alongside the fallbacks.
    EXPECT_EQ(t.c_iflag & INPCK, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(update(), "");

    conf_setting.rs485_baud = 9600;
    EXPECT_EQ(update(), "dev : rs485 baud : 9600 databit : 8 parity : N stopbit : 1\r\n");
    t = attrs(pty[1].slave());
    EXPECT_EQ(cfgetospeed(&t), B9600);
}

TEST_F(SerialSettings, BreakerRowAndOtherModesUntouched) {
    termios before = attrs(pty[2].slave());
    conf_setting.reclosing_baud = 115200;
    conf_setting.reclosing_parity = 'O';
    conf_setting.rs485_baud = 57600;
    // Modes 0 and 2 leave the rs485 change waiting, and the later call in mode 1 picks it up. The
    // reclosing row is not updated even then: it stays at 9600 and 'N'.
    EXPECT_EQ(update(0), "");
    EXPECT_EQ(update(2), "");
    EXPECT_EQ(dev_uart[UART_RS485].baud, 115200);
    EXPECT_EQ(update(), "dev : rs485 baud : 57600 databit : 8 parity : N stopbit : 1\r\n");
    EXPECT_EQ(dev_uart[UART_RECLOSING].baud, 9600);
    EXPECT_EQ(dev_uart[UART_RECLOSING].parity, 'N');
    EXPECT_TRUE(same_attrs(attrs(pty[2].slave()), before));
}

// A port that never opened keeps the new settings in its row; the configuration reports
// its failure.
TEST_F(SerialSettings, RowWithoutPortRecordsSettings) {
    dev_uart[UART_RS232].fd = -1;
    conf_setting.rs232_baud = 4800;
    testing::internal::CaptureStderr();
    EXPECT_EQ(update(), "dev : rs232 baud : 4800 databit : 8 parity : N stopbit : 1\r\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set_port/tcgetattr"), std::string::npos);
    EXPECT_EQ(dev_uart[UART_RS232].baud, 4800);
    EXPECT_EQ(dev_uart[UART_RS232].fd, -1);
    // The settings were recorded despite the failure, so the same values are not tried again on
    // the next update.
    EXPECT_EQ(update(), "");
}
