// ICMP probe: checksum, request and reply checks, and real probes over the box's network
// (eth0 to the LAN gateway, wwan0 through the carrier to the cloud host).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fd_guard.h"
#include "fournet_opt.h"
#include "net_opt.h"
#include "test_net_opt_peer.h"

namespace {

using namespace std::chrono_literals;

TEST(NetOptChecksum, KnownValues) {
    // Words summed in memory order, carries folded, complemented.
    const uint8_t zeros[16] = {0};
    EXPECT_EQ(cal_chksum(zeros, 16), 0xFFFF);
    const uint8_t two[4] = {0x01, 0x02, 0x03, 0x04};
    uint16_t w1, w2;
    memcpy(&w1, two, 2);
    memcpy(&w2, two + 2, 2);
    EXPECT_EQ(cal_chksum(two, 4), static_cast<uint16_t>(~(w1 + w2)));
    // Carry folding: 0xFFFF + 0x0001 = 0x10000 -> 0x0001 -> ~ = 0xFFFE.
    const uint8_t carry[4] = {0xFF, 0xFF, 0x01, 0x00};
    EXPECT_EQ(cal_chksum(carry, 4), 0xFFFE);
    // An odd last byte is the first byte of a word whose second byte is 0.
    const uint8_t odd[3] = {0x01, 0x02, 0x7F};
    const uint8_t padded[4] = {0x01, 0x02, 0x7F, 0x00};
    EXPECT_EQ(cal_chksum(odd, 3), cal_chksum(padded, 4));
}

TEST(NetOptPack, EchoRequestLayout) {
    net_probe_t p{};
    p.pid = 0x1234;
    ASSERT_EQ(pack(&p, 0), 16);
    EXPECT_EQ(p.sendpacket[0], 8);
    EXPECT_EQ(p.sendpacket[1], 0);
    uint16_t id;
    memcpy(&id, p.sendpacket + 4, 2);
    EXPECT_EQ(id, 0x1234) << "identifier in native order";
    EXPECT_EQ(p.sendpacket[6] | p.sendpacket[7], 0);
    uint32_t sec;
    memcpy(&sec, p.sendpacket + 8, 4);
    EXPECT_NEAR(static_cast<double>(sec), static_cast<double>(time(nullptr)), 2.0);
    // A correct checksum makes the message sum to zero.
    EXPECT_EQ(cal_chksum(p.sendpacket, 16), 0);
}

// An IPv4 datagram (20-byte header) carrying an ICMP message from src.
std::vector<uint8_t> datagram(const char *src, uint8_t type, uint16_t id, uint16_t seq, int icmp_len = 16) {
    std::vector<uint8_t> d(20 + static_cast<size_t>(icmp_len), 0);
    d[0] = 0x45;
    in_addr a;
    inet_pton(AF_INET, src, &a);
    memcpy(d.data() + 12, &a, 4);
    if (icmp_len >= 1) d[20] = type;
    if (icmp_len >= 8) {
        memcpy(d.data() + 24, &id, 2);
        memcpy(d.data() + 26, &seq, 2);
    }
    return d;
}

TEST(NetOptUnpack, OnlyTheMatchingReplyCounts) {
    net_probe_t p{};
    p.pid = 0x4321;
    struct {
        const char *name;
        std::vector<uint8_t> d;
        const char *target;
        int result;
    } cases[] = {
        {"reply", datagram("10.20.0.5", 0, 0x4321, 0), "10.20.0.5", 0},
        {"other source", datagram("10.20.0.6", 0, 0x4321, 0), "10.20.0.5", -1},
        {"non-canonical target", datagram("10.20.0.5", 0, 0x4321, 0), "10.20.000.5", -1},
        {"trailing blank", datagram("10.20.0.5", 0, 0x4321, 0), "10.20.0.5 ", -1},
        {"echo request", datagram("10.20.0.5", 8, 0x4321, 0), "10.20.0.5", -1},
        {"unreachable", datagram("10.20.0.5", 3, 0x4321, 0), "10.20.0.5", -1},
        {"other identifier", datagram("10.20.0.5", 0, 0x4322, 0), "10.20.0.5", -1},
        {"other sequence", datagram("10.20.0.5", 0, 0x4321, 1), "10.20.0.5", -1},
        {"short ICMP", datagram("10.20.0.5", 0, 0x4321, 0, 7), "10.20.0.5", -1},
        {"eight ICMP bytes", datagram("10.20.0.5", 0, 0x4321, 0, 8), "10.20.0.5", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack(&p, c.d.data(), static_cast<int>(c.d.size()), c.target), c.result);
    }
    auto opts = datagram("10.20.0.5", 0, 0x4321, 0, 16);
    opts.insert(opts.begin() + 20, 4, 0);  // a 24-byte header
    opts[0] = 0x46;
    EXPECT_EQ(unpack(&p, opts.data(), static_cast<int>(opts.size()), "10.20.0.5"), 0);
    EXPECT_EQ(unpack(&p, opts.data(), 10, "10.20.0.5"), -1) << "shorter than a header";
}

// The box's eth0 on a LAN with the gateway 192.168.1.1, behind which the cloud host
// 10.20.0.5 lies; wwan0 on the carrier 10.64.0.1, behind which the cloud host lies too.
class NetOptProbe : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!lan.ok() || !carrier.ok()) GTEST_SKIP() << "cannot make peer namespaces here";
        fournet_ip_set("eth0", "192.168.1.10");
        fournet_mask_set("eth0", "255.255.255.0");
        ASSERT_EQ(system("ip addr add 10.64.0.2/24 dev wwan0 && "
                         "ip route add default via 10.64.0.1 dev wwan0 metric 700"),
                  0);
    }
    template <typename F>
    static std::chrono::milliseconds timed(F f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    net_peer lan{"eth0", "192.168.1.1/24", "10.20.0.5/32"};
    net_peer carrier{"wwan0", "10.64.0.1/24", "10.20.0.5/32"};
};

TEST_F(NetOptProbe, ReachableSilentAndMalformedTargets) {
    EXPECT_EQ(NetIsOk("192.168.1.1", 0), 0) << "the gateway over eth0";
    EXPECT_EQ(NetIsOk("192.168.1.1", 0), 0) << "again: nothing left open in between";
    EXPECT_EQ(NetIsOk("10.20.0.5", 1), 0) << "the cloud host over wwan0";

    int r = 0;
    auto spent = timed([&] { r = NetIsOk("192.168.1.77", 0); });
    EXPECT_EQ(r, 255) << "nobody has that address";
    EXPECT_GE(spent, 1800ms);
    EXPECT_LT(spent, 3500ms);

    spent = timed([&] { r = NetIsOk("192.168.001.001", 0); });
    EXPECT_EQ(r, 255) << "answered, but the source text differs";
    EXPECT_LT(spent, 1500ms) << "the first datagram decides";
    EXPECT_EQ(NetIsOk("192.168.1.1 ", 0), 255);

    testing::internal::CaptureStdout();
    EXPECT_EQ(NetIsOk("gateway", 0), 255);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[NetStatus]  error : sendto error sock : "), std::string::npos);
    EXPECT_NE(out.find("[NetStatus]  error : send_packet"), std::string::npos);
}

TEST_F(NetOptProbe, InterfaceChoiceFollowsTheRoutes) {
    // Without a default route through eth0 the cloud host cannot be reached over it.
    EXPECT_EQ(NetIsOk("10.20.0.5", 0), 255);
    ASSERT_EQ(fournet_route_set("192.168.1.1"), 1);
    EXPECT_EQ(NetIsOk("10.20.0.5", 0), 0);
}

TEST_F(NetOptProbe, NoDescriptorIsLeftBehind) {
    auto count_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) != -1) n++;
        return n;
    };
    int before = count_fds();
    NetIsOk("192.168.1.1", 0);
    NetIsOk("192.168.1.77", 0);
    NetIsOk("gateway", 1);
    EXPECT_EQ(count_fds(), before);
}

}  // namespace
