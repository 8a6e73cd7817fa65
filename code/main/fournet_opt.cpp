/*
 * Turns text settings into kernel requests for an interface's address, netmask, MAC and default
 * route, and reads addresses back or resolves host names to dotted text. The address and netmask
 * setters share one ioctl helper, while the route and MAC setters fill their own request
 * structures. fournet_eth0_apply runs these setters in order from conf_setting. Success is 0 for
 * the setters and lookups, but 1 for fournet_route_set and the two text checks.
 */
#include "fournet_opt.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"
#include "fd_guard.h"

namespace {

void ifreq_name(ifreq &ifr, const char *ifname) {
    memset(&ifr, 0, sizeof(ifr));
    // A name longer than the field is cut to 15 characters, so the terminator always fits.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname ? ifname : "");
}

sockaddr_in inet_sockaddr(in_addr_t addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = 0;
    sin.sin_addr.s_addr = addr;
    return sin;
}

// SIOCSIFADDR / SIOCSIFNETMASK with the text converted by inet_addr (bad text: all ones).
int fournet_addr_request(const char *ifname, const char *text, unsigned long request) {
    fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) return -1;
    ifreq ifr;
    ifreq_name(ifr, ifname);
    sockaddr_in sin = inet_sockaddr(inet_addr(text ? text : ""));
    // ifr_addr and ifr_netmask share one union in ifreq, so this copy serves both requests.
    memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ioctl(sock.get(), request, &ifr) < 0 ? -1 : 0;
}

// One "%d" conversion as scanf does it: blanks skipped, optional sign, at least one digit.
bool scan_decimal(const char *&p, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    // An overflowing number stays far outside 0..255, so checkIP rejects it instead of seeing a
    // wrapped value.
    if (errno == ERANGE) v = (v < 0) ? LONG_MIN : LONG_MAX;
    out = v;
    p = end;
    return true;
}

}  // namespace

int fournet_ip_set(const char *ifname, const char *addr) {
    return fournet_addr_request(ifname, addr, SIOCSIFADDR);
}

int fournet_mask_set(const char *ifname, const char *mask) {
    return fournet_addr_request(ifname, mask, SIOCSIFNETMASK);
}

int fournet_route_set(const char *gateway) {
    if (!is_valid_ip(gateway)) {
        puts("gateway was invalid!");
        return 0;
    }
    fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) {
        perror("Socket create error.\n");
        return 0;
    }
    rtentry rt{};
    sockaddr_in dst = inet_sockaddr(INADDR_ANY);
    sockaddr_in gw = inet_sockaddr(inet_addr(gateway));
    memcpy(&rt.rt_dst, &dst, sizeof(dst));
    memcpy(&rt.rt_genmask, &dst, sizeof(dst));
    memcpy(&rt.rt_gateway, &gw, sizeof(gw));
    rt.rt_flags = RTF_GATEWAY;
    // With no device named, the kernel picks the interface from the gateway, which must already be
    // reachable through a configured network.
    rt.rt_dev = nullptr;
    rt.rt_metric = 0;
    if (ioctl(sock.get(), SIOCADDRT, &rt) < 0) {
        perror("ioctl(SIOCADDRT) error in set_default_route\n");
        return 0;
    }
    return 1;
}

int set_local_mac(const char *ifname, const char *mac) {
    if (!ifname || !mac) return -1;
    fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) {
        perror("socket");
        return -1;
    }
    ifreq ifr;
    ifreq_name(ifr, ifname);
    // The kernel refuses a hardware address whose family differs from the interface's type.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    unsigned int b[6] = {0, 0, 0, 0, 0, 0};
    sscanf(mac, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    // "%02x" also takes a sign, so "-1" scans as 0xffffffff; the mask keeps the low byte, 0xff.
    for (int i = 0; i < 6; i++) ifr.ifr_hwaddr.sa_data[i] = static_cast<char>(b[i] & 0xff);
    int ret = ioctl(sock.get(), SIOCSIFHWADDR, &ifr);
    if (ret < 0) {
        perror("SIOCSIFHWADDR");
        return -1;
    }
    return 0;
}

int fournet_ip_get(const char *ifname, char *out) {
    fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr;
    ifreq_name(ifr, ifname);
    // If the socket could not be opened, this fails on descriptor -1, so one check covers both
    // failures. An interface without an IPv4 address fails here too.
    if (ioctl(sock.get(), SIOCGIFADDR, &ifr) < 0) {
        perror("ioctl error");
        return -1;
    }
    sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    if (!inet_ntop(AF_INET, &sin.sin_addr, out, INET_ADDRSTRLEN)) return -1;
    return 0;
}

int fournet_sock_ifrname_set(int sock, const char *ifname) {
    char name[32] = {0};
    snprintf(name, sizeof(name), "%s", ifname ? ifname : "");
    setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name));
    return 0;
}

int is_valid_ip(const char *text) {
    in_addr addr;
    if (!text || inet_aton(text, &addr) == 0) return 0;
    printf("inet_aton:ip=%lu\n", static_cast<unsigned long>(ntohl(addr.s_addr)));
    return 1;
}

// The text read as "%d%c%d%c%d%c%d": seven conversions, '.' separators, parts 0..255;
// anything after the fourth number is not looked at.
int checkIP(const char *text) {
    if (!text) return 0;
    const char *p = text;
    long part[4];
    for (int i = 0; i < 4; i++) {
        if (!scan_decimal(p, part[i])) return 0;
        if (i < 3) {
            // "10.0.0" ends here after its third number, where the terminator stands instead of a
            // dot.
            if (*p != '.') return 0;
            p++;
        }
    }
    for (long v : part)
        if (v < 0 || v > 255) return 0;
    return 1;
}

int hostname_to_ip(const char *name, char *out) {
    hostent he;
    hostent *result = nullptr;
    char buf[2048];
    int herr = 0;
    // result is checked besides the return code, because a lookup can end without an error code
    // and still find no host. The entry's pointers lead into buf, so the address is copied out
    // before returning.
    if (!name || gethostbyname_r(name, &he, buf, sizeof(buf), &result, &herr) != 0 || !result) {
        fprintf(stderr, "gethostbyname: %s\n", hstrerror(herr));
        return 1;
    }
    if (result->h_addrtype != AF_INET || !result->h_addr_list || !result->h_addr_list[0]) return 1;
    in_addr addr;
    memcpy(&addr, result->h_addr_list[0], sizeof(addr));
    if (!inet_ntop(AF_INET, &addr, out, INET_ADDRSTRLEN)) return 1;
    return 0;
}

// The order matters: setting an address makes the kernel derive a default netmask, so the mask
// follows it, and the route needs both to reach its gateway. A failed step does not stop the later
// ones.
void fournet_eth0_apply(void) {
    fournet_ip_set("eth0", conf_setting.ip_addr);
    fournet_mask_set("eth0", conf_setting.mask);
    fournet_route_set(conf_setting.gateway);
    set_local_mac("eth0", conf_setting.mac_addr);
}
