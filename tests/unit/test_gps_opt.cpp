/*
 * Checks how an RMC sentence becomes a stored position, first on text handed straight to
 * gps_opt_gprmc, then on bytes sent through a serial_pty and read by gps_opt_poll. nmea() builds
 * sentences with a matching checksum, parse() runs the parser on a pre-filled area, and
 * rmc_fields() reads the same text a second way for expect_fix_equals() to compare. The serial
 * tests share the globals gps_opt, gps_enable and box_status, which the Gps fixture resets. The
 * pty must be configured and its descriptor put in gps_opt.fd before the first poll.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dev_opt_box_status.h"
#include "dev_opt_uart.h"
#include "gps_opt.h"
#include "serial_pty.h"

namespace {

// The sentence with its checksum.
std::string nmea(const std::string &body) {
    // XOR of the bytes between $ and *, so the sum fits one byte and prints as two hex digits: the
    // body "AB" gives 0x41 ^ 0x42, written as *03.
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// The two empty fields before the last A matter: rmc_fields() takes a mode only when both are
// empty.
const std::string spec_body = "GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A";

gps_fix_t parse(const std::string &text, int *result) {
    gps_fix_t f;
    // A pattern that is neither zero nor a plausible fix lets the tests tell a cleared area from
    // one the parser left alone.
    memset(&f, 0x5A, sizeof f);
    *result = gps_opt_gprmc(text.c_str(), &f);
    return f;
}

bool all_zero(const gps_fix_t &f) {
    // Compares raw bytes, padding included, so a parser that reset just the named fields could
    // fail here.
    const auto *p = reinterpret_cast<const uint8_t *>(&f);
    for (size_t i = 0; i < sizeof f; i++)
        if (p[i]) return false;
    return true;
}

// Independent reading of one RMC sentence, field by field, with the same stop rule as the
// receiver's format: the first empty or malformed field ends the fields taken.
struct rmc_t {
    // The zero defaults stand for fields the scan did not reach, as they look in a cleared
    // gps_fix_t.
    std::string time, date;
    char status = 0, lat_dir = 0, lon_dir = 0, mode = 0;
    float lat = 0, lon = 0, speed = 0, course = 0;
};

rmc_t rmc_fields(const std::string &sentence) {
    // Drops the $ and stops before the star. Without a star, find returns npos and the rest of the
    // text is taken.
    std::string body = sentence.substr(1, sentence.find('*') - 1);
    std::vector<std::string> f;
    std::stringstream ss(body);
    for (std::string item; std::getline(ss, item, ',');) f.push_back(item);
    // getline yields no item after a final comma, so "a,b," would give two fields instead of
    // three.
    if (!body.empty() && body.back() == ',') f.push_back("");
    // Makes f[1] to f[12] valid indexes for a short sentence; the added fields are empty and so
    // end the scan below.
    f.resize(16);
    rmc_t r;
    auto number = [](const std::string &s, float *out) {
        if (s.empty()) return false;
        *out = std::stof(s);
        return true;
    };
    if (f[1].empty()) return r;
    r.time = f[1];
    if (f[2].size() != 1) return r;
    r.status = f[2][0];
    // The number is stored before the direction is checked, so a latitude followed by an empty
    // direction stays in r while lat_dir remains 0.
    if (!number(f[3], &r.lat) || f[4].size() != 1) return r;
    r.lat_dir = f[4][0];
    if (!number(f[5], &r.lon) || f[6].size() != 1) return r;
    r.lon_dir = f[6][0];
    // Evaluated left to right: with speed 0.045 and an empty course, the speed is kept, the course
    // stays 0 and the date is not taken.
    if (!number(f[7], &r.speed) || !number(f[8], &r.course) || f[9].empty()) return r;
    r.date = f[9];
    // With an empty mode field the character after the last comma is the star of the checksum, and
    // a scan for one character picks that up.
    if (f[10].empty() && f[11].empty()) r.mode = f[12].empty() ? '*' : f[12][0];
    return r;
}

void expect_fix_equals(const gps_fix_t &got, const rmc_t &want, const std::string &where) {
    EXPECT_EQ(std::string(got.utc_time), want.time) << where;
    EXPECT_EQ(got.fix_status, want.status) << where;
    // Exact float comparison: both readings must turn the same digits into the same float, with no
    // tolerance.
    EXPECT_EQ(got.latitude, want.lat) << where;
    EXPECT_EQ(got.lat_dir, want.lat_dir) << where;
    EXPECT_EQ(got.longitude, want.lon) << where;
    EXPECT_EQ(got.lon_dir, want.lon_dir) << where;
    EXPECT_EQ(got.speed, want.speed) << where;
    EXPECT_EQ(got.course, want.course) << where;
    EXPECT_EQ(std::string(got.date), want.date) << where;
    EXPECT_EQ(got.mode, want.mode) << where;
}

class Gps : public testing::Test {
   protected:
    void SetUp() override {
        memset(&gps_opt, 0, sizeof gps_opt);
        // 0 is a valid descriptor, so the memset alone would leave gps_opt pointing at standard
        // input.
        gps_opt.fd = -1;
        gps_enable = 0;
        box_status.change_flags = 0;
    }
    // The pty is a local of the test body and is gone by now, so its descriptor number must not
    // stay in the global.
    void TearDown() override { gps_opt.fd = -1; }
};

}  // namespace

TEST(GpsParse, ValidSentence) {
    int result;
    // Set beforehand, so that the 0 expected below can come only from the parser.
    gps_enable = 1;
    gps_fix_t f = parse(nmea(spec_body), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gps_enable, 0);  // every valid fix clears it
    EXPECT_STREQ(f.utc_time, "083559.00");
    EXPECT_EQ(f.fix_status, 'A');
    EXPECT_FLOAT_EQ(f.latitude, 2232.1234f);
    EXPECT_EQ(f.lat_dir, 'N');
    EXPECT_FLOAT_EQ(f.longitude, 11404.5678f);
    EXPECT_EQ(f.lon_dir, 'E');
    EXPECT_FLOAT_EQ(f.speed, 0.004f);
    EXPECT_FLOAT_EQ(f.course, 77.52f);
    EXPECT_STREQ(f.date, "091202");
    EXPECT_EQ(f.mode, 'A');

    // The printout is compared byte for byte, spelling included, so a change of wording in
    // gps_opt_print has to be made here too. The date field 091202 is day, month, year and prints
    // as 2002-12-09.
    testing::internal::CaptureStdout();
    gps_opt_print(f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "=============  GPS globle location  ==============\n"
              "GPS status: A  [A:useful V:useless]\n"
              "GPS modle : A  [A:auto D:diff]\n"
              "Date      : 2002-12-09\n"
              "Time      : 08:35:59\n"
              "Latitude  : 22.321N\n"
              "Longitude : 114.046E\n"
              "Speed     : 0.004m/s\n"
              "==================================================\n");
}

TEST(GpsParse, NoFixCases) {
    std::string v_body = spec_body;
    // Finds the status field: the mode at the end is also an A but has no comma after it.
    v_body.replace(v_body.find(",A,"), 3, ",V,");
    std::string sentence = nmea(spec_body);
    std::string bad_sum = sentence;
    // Swaps the first checksum digit for a different one, whatever it was, so the sum is sure to
    // be wrong.
    bad_sum[sentence.find('*') + 1] = sentence[sentence.find('*') + 1] == '0' ? '1' : '0';
    std::string garbled = sentence;
    garbled[sentence.find("2232")] = '9';  // checksum no longer matches
    const struct {
        const char *what;
        std::string text;
        // The nine-character text does contain $GNRMC yet must leave the area alone, so the length
        // has to be refused before anything is cleared. The status V row shows that no field of a
        // rejected sentence may remain, even when its checksum is right.
        bool area_zeroed;  // the area is cleared (a $GNRMC was found) or left as it was
    } cases[] = {
        {"status V", nmea(v_body), true},
        {"other talker only", nmea("GPRMC" + spec_body.substr(5)), false},
        {"nine characters", "$GNRMC,01", false},
        {"empty", "", false},
        {"cut before the checksum", sentence.substr(0, 40), true},
        {"cut inside the checksum", sentence.substr(0, sentence.find('*') + 2), true},
        {"wrong checksum", bad_sum, true},
        {"garbled field", garbled, true},
        {"time field too long",
         nmea("GNRMC,083559.000000001,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A"), true},
    };
    for (const auto &c : cases) {
        int result;
        gps_fix_t f = parse(c.text, &result);
        EXPECT_EQ(result, -1) << c.what;
        if (c.area_zeroed) {
            EXPECT_TRUE(all_zero(f)) << c.what;
        } else {
            // One byte is enough, since clearing the whole area would have changed the first one.
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(&f)[0], 0x5A) << c.what;
        }
    }
    int result;
    // A null area is refused even for a good sentence; the parse that follows shows that the same
    // text is otherwise accepted.
    EXPECT_EQ(gps_opt_gprmc(sentence.c_str(), nullptr), -1);
    parse(nmea(spec_body), &result);
    EXPECT_EQ(result, 0);
}

// Fields the format cannot take stop the scan; the status still decides.
TEST(GpsParse, ShortenedScans) {
    const struct {
        const char *what;
        std::string body;
        const char *date;
        char mode;
        bool fields_fit;  // every field fits its array
    } cases[] = {
        {"empty course", "GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A", "", 0, true},
        {"magnetic variation filled",
         "GNRMC,132827.20,A,4134.49941239,N,09345.03495785,W,0.482,33.532,180320,11.5985,E,D", "180320", 0,
         true},
        {"mode and navigational status",
         "GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,D,V", "091202", 'D', true},
        {"date too long", "GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,01234567890123456789,,,A",
         "0123456789012345", 0, false},
    };
    for (const auto &c : cases) {
        int result;
        // The second sentence is complete and valid, so a parser that skipped ahead to it would
        // return mode A and date 091202, which no row expects together.
        gps_fix_t f = parse("junk before " + nmea(c.body) + nmea(spec_body), &result);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(f.fix_status, 'A') << c.what;
        EXPECT_STREQ(f.date, c.date) << c.what;
        EXPECT_EQ(f.mode, c.mode) << c.what;
        // rmc_fields() knows no array sizes: for the overlong date it would return 20 characters
        // and mode A, while the parser keeps 16 and stops there.
        if (c.fields_fit) expect_fix_equals(f, rmc_fields(nmea(c.body)), c.what);
    }
}

// Each log is fed in chunks of one read, as they pile up between the reader's turns. The
// position stored is that of the first $GNRMC of the chunk it came from, which must be a
// whole, valid sentence; nothing is read after the fix and the change bit is raised once.
TEST_F(Gps, RealLogs) {
    // Found relative to this source file's path as compiled, so the source tree must be present
    // when the test runs.
    const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "../data/nmea";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no NMEA logs at " << dir;
    int logs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".log") continue;
        logs++;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Scans the whole log and looks at the status alone, not at the checksum. Moving at by one
        // after each hit keeps find from returning the same sentence again.
        const bool has_valid = log.find("$GNRMC") != std::string::npos && [&] {
            for (size_t at = 0; (at = log.find("$GNRMC", at)) != std::string::npos; at++)
                if (rmc_fields(log.substr(at, log.find('\n', at) - at)).status == 'A') return true;
            return false;
        }();

        // Different starts shift the chunk borders, so sentences are cut at other places in each
        // pass.
        for (size_t start : {size_t(0), size_t(517), size_t(1200)}) {
            const std::string where = entry.path().filename().string() + " from " + std::to_string(start);
            // Called by hand because one fixture object serves all passes, and a fix kept from the
            // previous pass would stop the polling.
            SetUp();
            serial_pty pty;
            ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
            gps_opt.fd = pty.slave();
            int last = -1;
            std::string fixed_chunk;
            testing::internal::CaptureStdout();
            for (size_t at = start; at < log.size() && fixed_chunk.empty(); at += UART_RECV_SIZE - 1) {
                std::string chunk = log.substr(at, UART_RECV_SIZE - 1);
                pty.send(chunk);
                gps_opt_poll(&last);
                // One poll must drain the whole chunk; leftover bytes would mix with the next
                // chunk and fixed_chunk would no longer name the source of the fix.
                ASSERT_EQ(serial_pty::pending(pty.slave()), 0) << where;
                if (last == 0) fixed_chunk = chunk;
            }
            std::string out = testing::internal::GetCapturedStdout();
            // Every log with a valid $GNRMC gives a fix from each of these starts.
            EXPECT_EQ(!fixed_chunk.empty(), has_valid) << where;
            if (fixed_chunk.empty()) {
                EXPECT_EQ(gps_opt.fix_status, 0) << where;
                EXPECT_EQ(box_status.change_flags & CHG_GPS, 0u) << where;
                continue;
            }
            size_t first = fixed_chunk.find("$GNRMC");
            ASSERT_NE(first, std::string::npos) << where;
            // Cuts the first $GNRMC out of the chunk up to its line end, leaving CR and LF out of
            // the fields.
            std::string sentence =
                fixed_chunk.substr(first, fixed_chunk.find_first_of("\r\n", first) - first);
            ASSERT_NE(sentence.find('*'), std::string::npos) << where << ": " << sentence;
            expect_fix_equals(gps_opt, rmc_fields(sentence), where + ": " + sentence);
            // Equal first and last positions mean at most one printout; both are npos when there
            // is none, which the next check rules out.
            EXPECT_EQ(out.find("GPS globle location"), out.rfind("GPS globle location")) << where;
            EXPECT_NE(out.find("=============  GPS globle location  ==============\n"), std::string::npos)
                << where;
            EXPECT_NE(out.find("GPS status: A"), std::string::npos) << where;
            EXPECT_NE(box_status.change_flags & CHG_GPS, 0u) << where;

            // After the fix: no more reads, no second change bit, the position stays.
            box_status.change_flags = 0;
            // Copies just the gps_fix_t part of gps_opt, the same part the memcmp below looks at.
            gps_fix_t kept = gps_opt;
            // A valid sentence with a different position, so reading it would show in the output,
            // the flag and the stored fields.
            pty.send(nmea("GNRMC,120000.00,A,1111.1111,S,02222.2222,W,1.0,2.0,010120,,,A"));
            testing::internal::CaptureStdout();
            gps_opt_poll(&last);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << where;
            EXPECT_GT(serial_pty::pending(pty.slave()), 0) << where;
            EXPECT_EQ(box_status.change_flags & CHG_GPS, 0u) << where;
            EXPECT_EQ(memcmp(&kept, static_cast<gps_fix_t *>(&gps_opt), sizeof kept), 0) << where;
        }
    }
    // Keeps the test from passing on an empty or thinned-out directory.
    EXPECT_GE(logs, 15);
}

// A sentence cut by the end of one read is not taken; the next read brings a whole one.
TEST_F(Gps, SentenceCutByTheReadIsSkipped) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    gps_opt.fd = pty.slave();
    std::string s = nmea(spec_body);
    int last = -1;
    // The first 30 characters end after the N of the latitude, so the status A has already arrived
    // when the read ends, and still no fix may be stored.
    pty.send("$GPGGA,083559.00,2232.1234,N,11404.5678,E,1,08,1.0,10.0,M,0.0,M,,*00\r\n" + s.substr(0, 30));
    gps_opt_poll(&last);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(gps_opt.fix_status, 0);
    EXPECT_EQ(box_status.change_flags & CHG_GPS, 0u);
    // Binary bytes, NUL included, before the sentence do not hide it.
    pty.send(s.substr(30) + std::string("\xb5\x62\x01\x00\x00\x07", 6) + s);
    // Captured just to keep the printout off the console; its text is checked in the parser test.
    testing::internal::CaptureStdout();
    gps_opt_poll(&last);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(last, 0);
    EXPECT_FLOAT_EQ(gps_opt.latitude, 2232.1234f);
    EXPECT_NE(box_status.change_flags & CHG_GPS, 0u);
}
