// Interface, address and route control on the box's own interfaces; address checks and names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "conf_opt.h"
#include "fd_guard.h"
#include "fournet_opt.h"
#include "test_net_opt_peer.h"

namespace {

// Four numbers from 0 to 255 with dots between them are enough. Text after the fourth number is
// ignored, and leading zeros, blanks and a plus sign pass, so a result of 1 does not mean that the
// whole text is an address.
TEST(FournetCheck, CheckIP) {
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"1.2.3.4", 1},   {"1.2.3.4abc", 1}, {"010.0.0.1", 1},         {"255.255.255.255", 1},
        {"0.0.0.0", 1},   {" 1. 2.3.4", 1},  {"+1.2.3.4", 1},          {"1.2.3", 0},
        {"256.1.1.1", 0}, {"1,2.3.4", 0},    {"-1.0.0.0", 0},          {"1.2.3.256", 0},
        {"", 0},          {"cloud", 0},      {"99999999999.1.1.1", 0}, {"1.2.3.", 0},
    };
    for (auto &c : cases) EXPECT_EQ(checkIP(c.text), c.result) << c.text;
    EXPECT_EQ(checkIP(nullptr), 0);
}

TEST(FournetCheck, IsValidIpTakesWhatTheStandardParserTakes) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_valid_ip("192.168.1.1"), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The address is printed as one number in host byte order: 192 * 16777216 + 168 * 65536 + 1 *
    // 256 + 1 = 3232235777.
    EXPECT_EQ(out, "inet_aton:ip=3232235777\n");
    EXPECT_EQ(is_valid_ip("10.1"), 1) << "shortened form";
    EXPECT_EQ(is_valid_ip("0x7f.1"), 1) << "hexadecimal form";
    EXPECT_EQ(is_valid_ip(""), 0);
    EXPECT_EQ(is_valid_ip("gateway"), 0);
}

TEST(FournetResolve, AddressesAndNames) {
    // The longest dotted address has 15 characters, which leaves one byte for the terminator. The
    // buffer is cleared between lookups so that an earlier result cannot satisfy a later check.
    char out[16];
    memset(out, 0, sizeof(out));
    EXPECT_EQ(hostname_to_ip("10.20.0.5", out), 0);
    EXPECT_STREQ(out, "10.20.0.5");
    memset(out, 0, sizeof(out));
    EXPECT_EQ(hostname_to_ip("localhost", out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
    // Failure is 1 here, not -1. The .invalid domain is reserved and does not resolve.
    EXPECT_EQ(hostname_to_ip("no-such-host.invalid", out), 1);
}

// eth0 on a LAN with the gateway 192.168.1.1; wwan0 with the modem's address.
class FournetIf : public ::testing::Test {
   protected:
    void SetUp() override {
        // Both peers are built with the fixture object, before SetUp runs, so their state can be
        // tested here. Skipping in SetUp also keeps the test body from running.
        if (!lan.ok() || !carrier.ok()) GTEST_SKIP() << "cannot make peer namespaces here";
        // Only wwan0 gets an address here. eth0 starts without one, and each test that needs it
        // sets address and mask itself.
        ASSERT_EQ(system("ip addr add 10.64.0.2/24 dev wwan0"), 0);
    }
    net_peer lan{"eth0", "192.168.1.1/24"};
    net_peer carrier{"wwan0", "10.64.0.1/24"};
    // Asks the kernel directly, so what the setters did is not judged by the getters of the same
    // module.
    static std::string read_request(const char *ifname, unsigned long req) {
        fd_guard s(socket(AF_INET, SOCK_DGRAM, 0));
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
        if (ioctl(s.get(), req, &ifr) < 0) return "error";
        if (req == SIOCGIFHWADDR) {
            // Six pairs of digits, five colons and the terminator make 18 bytes.
            char mac[18];
            auto *b = reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data);
            snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            return mac;
        }
        sockaddr_in sin;
        // The netmask shares a union with ifr_addr, so this one copy serves address and netmask
        // requests alike.
        memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
        return inet_ntoa(sin.sin_addr);
    }
};

TEST_F(FournetIf, AddressNetmaskAndReadBack) {
    char out[16] = {0};
    testing::internal::CaptureStderr();
    // An interface without an address gives the same -1 as one that does not exist, so callers
    // cannot tell the two apart.
    EXPECT_EQ(fournet_ip_get("eth0", out), -1) << "no address yet";
    EXPECT_EQ(fournet_ip_get("nosuch0", out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl error"), std::string::npos);

    // The address has to come before the mask: the kernel keeps the mask with the address, and
    // setting an address gives it the default mask of its class.
    EXPECT_EQ(fournet_ip_set("eth0", "192.168.1.10"), 0);
    EXPECT_EQ(fournet_mask_set("eth0", "255.255.255.0"), 0);
    memset(out, 0, sizeof(out));
    EXPECT_EQ(fournet_ip_get("eth0", out), 0);
    EXPECT_STREQ(out, "192.168.1.10");
    EXPECT_EQ(read_request("eth0", SIOCGIFNETMASK), "255.255.255.0");
    memset(out, 0, sizeof(out));
    EXPECT_EQ(fournet_ip_get("wwan0", out), 0);
    EXPECT_STREQ(out, "10.64.0.2");
    EXPECT_EQ(fournet_ip_set("nosuch0", "10.1.1.1"), -1);
}

TEST_F(FournetIf, DefaultRoute) {
    fournet_ip_set("eth0", "192.168.1.10");
    fournet_mask_set("eth0", "255.255.255.0");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Success is 1 and failure 0 here, unlike the address calls, which return 0 and -1. Adding a
    // route that is already there counts as a failure too.
    EXPECT_EQ(fournet_route_set(""), 0);
    EXPECT_EQ(fournet_route_set("192.168.1.1"), 1);
    EXPECT_EQ(fournet_route_set("192.168.1.1"), 0) << "the same route twice";
    EXPECT_EQ(fournet_route_set("172.31.9.1"), 0) << "outside every connected subnet";
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("gateway was invalid!"), std::string::npos);
    EXPECT_NE(err.find("ioctl(SIOCADDRT) error in set_default_route\n"), std::string::npos);
}

TEST_F(FournetIf, MacAddress) {
    EXPECT_EQ(set_local_mac("eth0", "00:11:22:33:44:55"), 0);
    EXPECT_EQ(read_request("eth0", SIOCGIFHWADDR), "00:11:22:33:44:55");
    // Only the first byte of a '-' text parses; the kernel refuses the all-zero address.
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_local_mac("eth0", "00-11-22-33-44-66"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SIOCSIFHWADDR"), std::string::npos);
    // The refused call leaves the address of the first call in place.
    EXPECT_EQ(read_request("eth0", SIOCGIFHWADDR), "00:11:22:33:44:55");
    EXPECT_EQ(set_local_mac(nullptr, "00:11:22:33:44:55"), -1);
    EXPECT_EQ(set_local_mac("eth0", nullptr), -1);
}

TEST_F(FournetIf, StartupSettingsApplyToEth0) {
    // The settings are a global shared with other code, so all fields are cleared before the four
    // used here are filled in.
    memset(&conf_setting, 0, sizeof(conf_setting));
    strcpy(conf_setting.ip_addr, "192.168.1.10");
    strcpy(conf_setting.mask, "255.255.255.0");
    strcpy(conf_setting.gateway, "192.168.1.1");
    strcpy(conf_setting.mac_addr, "00:00:00:00:00:01");
    fournet_eth0_apply();
    char out[16] = {0};
    EXPECT_EQ(fournet_ip_get("eth0", out), 0);
    EXPECT_STREQ(out, "192.168.1.10");
    EXPECT_EQ(read_request("eth0", SIOCGIFNETMASK), "255.255.255.0");
    EXPECT_EQ(read_request("eth0", SIOCGIFHWADDR), "00:00:00:00:00:01");
    EXPECT_EQ(fournet_route_set("192.168.1.1"), 0) << "the default route is there already";
}

// The source address the kernel picks for a datagram socket sent towards the LAN gateway
// tells which interface it is bound to.
std::string source_towards_gateway(const char *bind_to) {
    fd_guard s(socket(AF_INET, SOCK_DGRAM, 0));
    if (bind_to) {
        // The result is 0 even for an unknown interface name, so it says nothing about whether the
        // socket was bound; only the source address found below does.
        EXPECT_EQ(fournet_sock_ifrname_set(s.get(), bind_to), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "192.168.1.1", &to.sin_addr);
    // Connecting a datagram socket sends nothing. It makes the kernel choose a route and with it
    // the local address, so no one has to listen on the port.
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return "unreachable";
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    getsockname(s.get(), reinterpret_cast<sockaddr *>(&from), &len);
    // inet_ntoa returns a static buffer that its next call overwrites; the conversion to
    // std::string copies the text first.
    return inet_ntoa(from.sin_addr);
}

TEST_F(FournetIf, BindToDevice) {
    fournet_ip_set("eth0", "192.168.1.10");
    fournet_mask_set("eth0", "255.255.255.0");
    EXPECT_EQ(source_towards_gateway(nullptr), "192.168.1.10");
    // The gateway is not in wwan0's subnet, but for a socket bound to a device the kernel treats
    // the target as directly attached and uses that device's address. Unbound, the same target
    // goes out by eth0.
    EXPECT_EQ(source_towards_gateway("wwan0"), "10.64.0.2");
    EXPECT_EQ(source_towards_gateway("eth0"), "192.168.1.10");
    EXPECT_EQ(source_towards_gateway("nosuch0"), "192.168.1.10") << "an unknown name leaves it unbound";
}

}  // namespace
