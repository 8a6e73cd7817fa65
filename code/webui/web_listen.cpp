/*
 * Opens the listening IPv4 socket on an address or a network interface, gives up the process's
 * capabilities and lists the addresses behind such a name. In both lookups, text that inet_pton
 * accepts is an address and anything else an interface name. The sockets come first and
 * listen_drop_privileges after them, since low ports and binding to a device can need
 * capabilities.
 */
#include "web_listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "fd_guard.h"

namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr size_t MAX_ADDRESSES = 64;  // of all interfaces together, looked through for one

// Reads errno, so it has to be called before anything else can change it.
std::string failed(const char *what, const std::string &where, int port) {
    return std::string(what) + " " + where + " port " + std::to_string(port) + ": " + strerror(errno);
}

}  // namespace

// Returns a descriptor that the caller owns, or -1 with why.
int listen_open(const std::string &where, int port, std::string &why) {
    fd_guard fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) {
        why = failed("socket for", where, port);
        return -1;
    }
    const int one = 1;
    // Lets a restarted boxweb bind again while old connections are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, where.c_str(), &sin.sin_addr) == 1) {
        // The address may be given to the interface after boxweb starts (boxd sets it).
        setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    } else {
        // IFNAMSIZ counts the closing zero, so with its value of 16 the longest name has 15
        // characters.
        if (where.size() >= IFNAMSIZ) {
            why = "no interface " + where;
            return -1;
        }
        // Any local address will do here, because the device binding below limits the socket to
        // that interface.
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, where.c_str(),
                       static_cast<socklen_t>(where.size())) != 0) {
            why = failed("cannot listen on interface", where, port);
            return -1;
        }
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(fd.get(), LISTEN_BACKLOG) != 0) {
        why = failed("cannot listen on", where, port);
        return -1;
    }
    return fd.release();
}

bool listen_drop_privileges(std::string &why) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    cap_t none = cap_init();
    const bool ok = none != nullptr && cap_set_proc(none) == 0;
    // The error text is taken before cap_free, which could change errno.
    if (!ok) why = std::string("cannot give up the capabilities: ") + strerror(errno);
    if (none) cap_free(none);
    return ok;
}

// Through the interface list of an AF_INET socket rather than netlink, which the service
// does not let boxweb open.
std::vector<std::string> listen_addresses(const std::string &where) {
    in_addr one;
    // An address is returned as given, without a check that the box has it.
    if (inet_pton(AF_INET, where.c_str(), &one) == 1) return {where};
    std::vector<std::string> out;
    fd_guard fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq reqs[MAX_ADDRESSES];
    ifconf conf{};
    conf.ifc_len = sizeof reqs;
    conf.ifc_req = reqs;
    // The kernel sets ifc_len to the bytes it filled, which the loop turns into a count. An empty
    // list means a failure here or no matching address.
    if (!fd.ok() || ioctl(fd.get(), SIOCGIFCONF, &conf) != 0) return out;
    for (size_t i = 0; i < static_cast<size_t>(conf.ifc_len) / sizeof(ifreq); i++) {
        // An address's label is the interface's name, or that name and ":" and a suffix.
        const std::string_view label(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ));
        // For "eth0" this takes "eth0" and "eth0:1" but not "eth01", where the next character is
        // no colon.
        if (label.substr(0, where.size()) != where ||
            (label.size() > where.size() && label[where.size()] != ':'))
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&reqs[i].ifr_addr);
        if (sin->sin_family == AF_INET && inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            out.emplace_back(text);
    }
    return out;
}
