// Switch link: the message texts made of the switch's datagrams, what is queued for the cloud
// server, traffic into the camera table, acknowledgements, sends to the switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socket_opt_fixture.h"
#include "socket_opt_ipc.h"
#include "socket_opt_switch.h"

namespace {

// The expected alarm and reply texts carry this device number until a test changes
// conf_setting.device_num.
constexpr const char *DEVICE = "00-11-22-33-44-55";

// Stores v low byte first, so 0x80000008 becomes the bytes 08 00 00 80. It overwrites four bytes
// that must already exist, because indexing does not lengthen the string.
void put32(std::string &d, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) d[off + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Replaces exactly as many bytes as t has and adds no zero. A text shorter than its field ends at
// the zeros already there, and one as long as the field has no end mark.
void put_text(std::string &d, size_t off, const std::string &t) {
    d.replace(off, t.size(), t);
}

// One 108-byte port record with every field set from a seed; the record's message-131 text.
struct port_record {
    std::string bytes = std::string(SWITCH_PORT_RECORD_LEN, '\0');
    std::string text;
};

// Bytes and expected text are built from the same values, so the two cannot drift apart. The
// layout is port, seed, a 32-byte name from offset 2, two bytes, eleven unsigned numbers from 36,
// four bytes, five signed numbers from 84 and four last bytes.
port_record make_record(uint8_t port, uint32_t traffic, int seed = 1) {
    port_record r;
    std::string &b = r.bytes;
    b[0] = static_cast<char>(port);
    b[1] = static_cast<char>(seed);
    put_text(b, 2, "ge" + std::to_string(port));
    b[34] = 1;
    b[35] = 2;
    std::vector<uint32_t> u(11);
    for (int i = 0; i < 11; i++) u[static_cast<size_t>(i)] = static_cast<uint32_t>(1000 * seed + i);
    u[2] = traffic;  // offset 44
    for (int i = 0; i < 11; i++) put32(b, 36 + 4 * static_cast<size_t>(i), u[static_cast<size_t>(i)]);
    b[80] = 3;
    b[81] = 4;
    b[82] = 'X';  // not read
    b[83] = 'Y';
    // The negative values come out right only if these fields are read as signed, while the eleven
    // before them are unsigned.
    std::vector<int32_t> s = {-1, -2000000000, 5, 6, -7};
    for (int i = 0; i < 5; i++)
        put32(b, 84 + 4 * static_cast<size_t>(i), static_cast<uint32_t>(s[static_cast<size_t>(i)]));
    b[104] = 7;
    b[105] = 8;
    b[106] = 9;
    b[107] = 'Z';  // not read
    // Fields are joined by "/" and the record ends with "|"; bytes 82, 83 and 107 leave no trace.
    // make_record(3, 1000) starts "3/1/ge3/1/2/1000/1001/1000/1003".
    r.text = std::to_string(port) + "/" + std::to_string(seed) + "/ge" + std::to_string(port) + "/1/2";
    for (uint32_t v : u) r.text += "/" + std::to_string(v);
    r.text += "/3/4";
    for (int32_t v : s) r.text += "/" + std::to_string(v);
    r.text += "/7/8/9|";
    return r;
}

class SwitchDatagram : public CloudLinkTest {
   protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        ipc_info_init();
    }
    // Hands the bytes straight to the handler without a socket. The size goes along, so zero bytes
    // inside a datagram count.
    void feed(const std::string &d) {
        switch_opt_datagram(reinterpret_cast<const uint8_t *>(d.data()), static_cast<int>(d.size()));
    }
    // Queued frames as (id, payload), checking that each header's length is the payload's.
    std::vector<std::pair<uint32_t, std::string>> sent() {
        std::vector<std::pair<uint32_t, std::string>> out;
        // Draining empties the queue, so each call returns just what was queued since the last
        // one. The header is 16 bytes, with the message id at offset 8 and the payload length at
        // 12, both big-endian.
        for (const queued_t &q : drain_queue()) {
            EXPECT_EQ(q.direction, QUEUE_DIR_OUT);
            EXPECT_TRUE(q.terminated);
            EXPECT_EQ(be32(q.data, 12), q.data.size() - 16);
            out.emplace_back(be32(q.data, 8), frame_payload(q));
        }
        return out;
    }
};

using frames = std::vector<std::pair<uint32_t, std::string>>;

TEST_F(SwitchDatagram, SwitchInformation) {
    // The type byte alone is accepted: the text fields come out empty and the four numbers as 0.
    feed(std::string(1, '\x01'));
    EXPECT_EQ(sent(), (frames{{130, "///0/////0/0/0|"}}));

    std::string d(SWITCH_INFO_LEN, '\0');
    d[0] = 0x01;
    put_text(d, 1, "PoE-8");
    put_text(d, 33, std::string(32, 'B'));  // fills its field: no zero before the next one
    put_text(d, 65, "sn/1|x");
    // Read as a signed char this byte would print as -56; the expected text has 200.
    d[97] = static_cast<char>(200);
    put_text(d, 98, "v2.1");
    put_text(d, 130, "00:11:22:33:44:55");
    put_text(d, 162, std::string(16, 'G'));
    put_text(d, 178, std::string(35, 'H'));
    put32(d, 213, 7);
    put32(d, 217, static_cast<uint32_t>(-8));
    put32(d, 221, 2147483647u);
    feed(d);
    EXPECT_EQ(sent(),
              (frames{{130, "PoE-8/" + std::string(32, 'B') + "/sn/1|x/200/v2.1/00:11:22:33:44:55/" +
                                std::string(16, 'G') + "/" + std::string(35, 'H') + "/7/-8/2147483647|"}}));

    // A datagram cut inside the record: the missing bytes count as zero.
    feed(d.substr(0, 100));
    // Bytes 0 to 99 remain, so the field that starts at 98 keeps "v2" of "v2.1", and the fields
    // after it are empty or 0.
    EXPECT_EQ(sent(), (frames{{130, "PoE-8/" + std::string(32, 'B') + "/sn/1|x/200/v2////0/0/0|"}}));
}

TEST_F(SwitchDatagram, PortRecordsAndTrafficIntoTheCameraTable) {
    // Port 3 appears twice and port 0 once, to show that one record reaches every camera on its
    // port and that 0 is matched like the others.
    const uint16_t ports[IPC_INFO_COUNT] = {3, 0, 7, 3, 9, 10, 11, 12};
    for (int i = 0; i < IPC_INFO_COUNT; i++) {
        server_set_ipc_info_t rec{};
        rec.port = ports[i];
        ipc_info_replace(i, &rec);
        server_set_ipc_info[i].traffic = -5;  // replace keeps a record's traffic
    }
    port_record a = make_record(3, 1000, 1);
    port_record b = make_record(0, 0x30000001, 2);
    // The eight bytes of "trailing" are less than a record and add nothing to the message.
    feed("\x03" + a.bytes + b.bytes + "trailing");
    EXPECT_EQ(sent(), (frames{{131, a.text + b.text}}));

    // Traffic is stored times eight in 32 bits: 1000 becomes 8000, and 0x30000001 becomes
    // 0x180000008, of which 0x80000008 is kept, a negative number. Cameras whose port has no
    // record keep -5.
    int32_t expect[IPC_INFO_COUNT] = {8000, static_cast<int32_t>(0x80000008u), -5, 8000, -5, -5, -5, -5};
    for (int i = 0; i < IPC_INFO_COUNT; i++) {
        server_set_ipc_info_t rec;
        ipc_info_get(i, &rec);
        EXPECT_EQ(rec.traffic, expect[i]) << "camera " << i << " on port " << ports[i];
    }

    // Shorter than one record: an empty 131.
    feed("\x03" + a.bytes.substr(0, 107));
    EXPECT_EQ(sent(), (frames{{131, ""}}));
}

TEST_F(SwitchDatagram, LargestFieldValues) {
    std::string r(SWITCH_PORT_RECORD_LEN, '\xff');
    // The 0xFF bytes would read as -1 here, which is short; the smallest 32-bit number takes
    // eleven characters, the longest a signed field can be.
    for (int i = 0; i < 5; i++) put32(r, 84 + 4 * static_cast<size_t>(i), 0x80000000u);
    put_text(r, 2, std::string(32, 'n'));
    char out[SWITCH_PORT_TEXT_MAX];
    int n = switch_port_record_text(reinterpret_cast<const uint8_t *>(r.data()), out, sizeof(out));
    std::string want = "255/255/" + std::string(32, 'n') + "/255/255";
    for (int i = 0; i < 11; i++) want += "/4294967295";
    want += "/255/255";
    for (int i = 0; i < 5; i++) want += "/-2147483648";
    want += "/255/255/255|";
    EXPECT_EQ(std::string(out), want);
    // 48 characters up to the second byte pair, 11 * 11 = 121 for the unsigned numbers, 8 for the
    // next pair, 5 * 12 = 60 for the signed ones and 13 for the end make 250.
    EXPECT_EQ(n, 250);
    EXPECT_LT(n, SWITCH_PORT_TEXT_MAX);

    // A too small buffer is never overrun.
    char small[20];
    memset(small, 'Q', sizeof(small));
    // With room for 10 bytes it writes nine characters and the zero, and returns what was written,
    // not the full length. The 'Q' at index 10 shows that nothing went past the limit.
    n = switch_port_record_text(reinterpret_cast<const uint8_t *>(r.data()), small, 10);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(small[10], 'Q');
}

// A full datagram of the longest records: more than 4080 characters of text are queued as
// several 131 messages, each within the limit and ending at a record.
TEST_F(SwitchDatagram, LongPortListIsSplitAtRecords) {
    std::string rec(SWITCH_PORT_RECORD_LEN, '\xff');
    for (int i = 0; i < 5; i++) put32(rec, 84 + 4 * static_cast<size_t>(i), 0x80000000u);
    put_text(rec, 2, std::string(32, 'n'));
    char one[SWITCH_PORT_TEXT_MAX];
    // The call fills one before the constructor copies from it, because arguments are evaluated
    // first.
    std::string text(one, static_cast<size_t>(switch_port_record_text(
                              reinterpret_cast<const uint8_t *>(rec.data()), one, sizeof(one))));
    int count = (SWITCH_BUF - 1) / SWITCH_PORT_RECORD_LEN;  // 37 records fit the receive buffer
    std::string d = "\x03";
    for (int i = 0; i < count; i++) d += rec;
    feed(d);
    frames f = sent();
    // Sixteen records make 4000 characters and a seventeenth would make 4250, above the limit of
    // 4080.
    ASSERT_EQ(f.size(), 3u);  // 16 + 16 + 5 records of 250 characters
    std::string all;
    for (const auto &[id, payload] : f) {
        EXPECT_EQ(id, 131u);
        EXPECT_LE(payload.size(), static_cast<size_t>(CLOUD_PAYLOAD_MAX));
        // A payload that is a whole multiple of one record's text has no record cut in two.
        EXPECT_EQ(payload.size() % text.size(), 0u);
        all += payload;
    }
    std::string want;
    for (int i = 0; i < count; i++) want += text;
    EXPECT_EQ(all, want);
}

TEST_F(SwitchDatagram, PortAlarms) {
    // Types 0x23 and 0x24 give message 110 ending in ":1", 0x25 and 0x26 give message 116 ending
    // in ":0". The second byte is the port, and a datagram without it counts as port 0.
    const struct {
        std::string datagram;
        uint32_t id;
        std::string text;
    } cases[] = {
        {"\x23\x05", 110, "W1@5:1"}, {"\x24\x08", 110, "W2@8:1"},
        {"\x25\x05", 116, "W1@5:0"}, {std::string("\x26\xff", 2), 116, "W2@255:0"},
        {"\x23", 110, "W1@0:1"},
    };
    for (const auto &c : cases) {
        feed(c.datagram);
        EXPECT_EQ(sent(), (frames{{c.id, std::string("{[") + DEVICE + "][" + c.text + "]}"}}));
    }
    // The number is taken from the settings for each message, so a change shows in the next one.
    strcpy(conf_setting.device_num, "00-00-00-00-00-01");
    feed("\x23\x05");
    EXPECT_EQ(sent(), (frames{{110, "{[00-00-00-00-00-01][W1@5:1]}"}}));
}

TEST_F(SwitchDatagram, AcknowledgementsAreRelayedAsReplies) {
    // Builds 35 bytes: type, an unread byte, the result and a 32-byte request id. Cutting the id
    // to 32 keeps put_text from lengthening the datagram.
    auto ack = [](uint8_t result, const std::string &id) {
        std::string d(35, '\0');
        d[0] = static_cast<char>(0xE0);
        d[1] = 0x55;  // not read
        d[2] = static_cast<char>(result);
        put_text(d, 3, id.substr(0, 32));
        return d;
    };
    feed(ack(1, "req-7"));
    feed(ack(0, "req-8"));
    // A result of 2 is reported as ok like 1; of the three values sent, just 0 gives fail.
    feed(ack(2, std::string(32, 'L')));  // no zero within the id: cut to 31
    EXPECT_EQ(sent(), (frames{{200, std::string("{[") + DEVICE + "][req-7][ok]}"},
                              {200, std::string("{[") + DEVICE + "][req-8][fail]}"},
                              {200, std::string("{[") + DEVICE + "][" + std::string(31, 'L') + "][ok]}"}}));

    // An empty request id, or one starting with the byte 1, and a cut datagram: no reply.
    feed(ack(1, ""));
    feed(ack(1, "\x01rest"));
    // The length is given because a plain literal would end at its zero byte. The result is there
    // but no id follows, which counts as an empty id.
    feed(std::string("\xe0\x00\x01", 3));
    EXPECT_TRUE(sent().empty());
}

TEST_F(SwitchDatagram, OtherTypesAndLinkDownQueueNothing) {
    feed("\x02 unknown");
    feed("\xf0\x01");
    EXPECT_TRUE(sent().empty());

    // With the server link down, the same types that queued messages in the tests above leave the
    // queue empty.
    server_link_status = 0;
    feed(std::string(1, '\x01'));
    feed("\x03" + make_record(1, 1).bytes);
    feed("\x23\x01");
    EXPECT_TRUE(sent().empty());
}

TEST(SwitchSocket, BindSendAndFailures) {
    EXPECT_EQ(creat_udp_server(nullptr, 7778), -1);
    EXPECT_EQ(creat_udp_server("10.255.255.1", 0), -1) << "an address this host does not have";

    // Port 0 lets the kernel choose a free port, which getsockname then reports for socket_switch.
    int peer = creat_udp_server("127.0.0.1", 0);
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&a), &len), 0);
    strcpy(socket_switch.ip, "127.0.0.1");
    socket_switch.port = ntohs(a.sin_port);

    int box = creat_udp_server("127.0.0.1", 0);
    ASSERT_GE(box, 0);
    // Success is 0, not the number of bytes sent.
    EXPECT_EQ(socket_send_to_switch(box, SWITCH_HEARTBEAT, 2), 0);
    char buf[16] = {0};
    ASSERT_EQ(recv(peer, buf, sizeof(buf), 0), 2);
    EXPECT_EQ(memcmp(buf, SWITCH_HEARTBEAT, 2), 0);

    close(box);
    // Nothing is opened between the close and this call, so the descriptor number cannot have been
    // given to another socket.
    EXPECT_EQ(socket_send_to_switch(box, "\x10\x01", 2), -1) << "a closed socket";
    close(peer);
}

}  // namespace
