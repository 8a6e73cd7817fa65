/*
 * Tests whether an IPv4 address answers an ICMP echo request sent through a chosen interface.
 * NetIsOk keeps the whole probe in a local net_probe_t and passes it through packing, sending,
 * waiting and checking. Just one datagram is read, so unrelated ICMP traffic that arrives first
 * counts as no answer.
 */
#include "net_opt.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fournet_opt.h"

namespace {

constexpr uint8_t ICMP_TYPE_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_TYPE_ECHO_REPLY = 0;

int send_packet(net_probe_t *probe) {
    ssize_t n = sendto(probe->sockfd, probe->sendpacket, NET_PACKET_SIZE, 0,
                       reinterpret_cast<const sockaddr *>(&probe->dest_addr), sizeof(probe->dest_addr));
    if (n < 0) {
        printf("[NetStatus]  error : sendto error sock : %d\r\n", probe->sockfd);
        return -1;
    }
    return 0;
}

// Waits up to NET_WAIT_SEC for one datagram; its length, or -1.
int recv_packet(net_probe_t *probe) {
    pollfd pfd{probe->sockfd, POLLIN, 0};
    // A timeout gives 0 and an error, including an interrupting signal, gives a negative value;
    // both end the wait without a retry.
    int r = poll(&pfd, 1, NET_WAIT_SEC * 1000);
    if (r <= 0) return -1;
    socklen_t fromlen = sizeof(probe->recv_addr);
    ssize_t n = recvfrom(probe->sockfd, probe->recvpacket, sizeof(probe->recvpacket), 0,
                         reinterpret_cast<sockaddr *>(&probe->recv_addr), &fromlen);
    if (n <= 0) {
        if (errno != EINTR) perror("recvfrom error");
        return -1;
    }
    return static_cast<int>(n);
}

void CloseSocket(net_probe_t *probe) {
    if (probe->sockfd >= 0) close(probe->sockfd);
    // Marks the descriptor as gone, so a second call closes nothing.
    probe->sockfd = -1;
}

}  // namespace

// Words are summed in host order; a ones' complement sum allows that as long as the result is
// stored in host order too. Bytes 08 00 00 01 give the checksum bytes f7 fe on either kind of
// machine.
uint16_t cal_chksum(const uint8_t *buf, int len) {
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        uint16_t w;
        memcpy(&w, buf + i, 2);
        sum += w;
    }
    if (i < len) {
        uint8_t last[2] = {buf[i], 0};
        uint16_t w;
        memcpy(&w, last, 2);
        sum += w;
    }
    // Two folds are needed because the first can carry again: 0x1ffff becomes 0x10000, then
    // 0x10001, whose low half is 1.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

int pack(net_probe_t *probe, uint16_t seq) {
    uint8_t *p = probe->sendpacket;
    memset(p, 0, NET_PACKET_SIZE);
    p[0] = ICMP_TYPE_ECHO_REQUEST;
    p[1] = 0;
    memcpy(p + 4, &probe->pid, 2);
    memcpy(p + 6, &seq, 2);
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t sec = static_cast<uint32_t>(tv.tv_sec);
    uint32_t usec = static_cast<uint32_t>(tv.tv_usec);
    memcpy(p + 8, &sec, 4);
    memcpy(p + 12, &usec, 4);
    // Must come after all other fields are filled, while the checksum bytes are still zero from
    // the memset.
    uint16_t sum = cal_chksum(p, NET_PACKET_SIZE);
    memcpy(p + 2, &sum, 2);
    return NET_PACKET_SIZE;
}

int unpack(const net_probe_t *probe, const uint8_t *buf, int len, const char *target) {
    if (len < 20) return -1;
    // The low four bits count 32-bit words, so 0x45 means a 20-byte header; options make it longer
    // and move the ICMP part.
    int hlen = (buf[0] & 0x0f) * 4;
    in_addr src;
    memcpy(&src, buf + 12, 4);
    char src_text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &src, src_text, sizeof(src_text));
    // Compared as text, so target must be plain dotted decimal as inet_ntop writes it; a host name
    // never matches.
    if (strcmp(src_text, target) != 0) return -1;
    if (len - hlen < 8) return -1;
    const uint8_t *icmp = buf + hlen;
    if (icmp[0] != ICMP_TYPE_ECHO_REPLY) return -1;
    uint16_t id, seq;
    memcpy(&id, icmp + 4, 2);
    memcpy(&seq, icmp + 6, 2);
    if (id != probe->pid || seq != 0) return -1;
    return 0;
}

int NetIsOk(const char *target, uint8_t use_wwan) {
    if (!target) target = NET_DEFAULT_TARGET;

    net_probe_t probe;
    memset(&probe, 0, sizeof(probe));
    probe.dest_addr.sin_family = AF_INET;
    probe.dest_addr.sin_port = 0;
    probe.dest_addr.sin_addr.s_addr = inet_addr(target);

    // Linux grants raw sockets only with CAP_NET_RAW; without it the result is 255. Received
    // datagrams include the IP header, which unpack expects.
    probe.sockfd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (probe.sockfd < 0) {
        printf("[NetStatus]  error : socket");
        return 255;
    }
    fournet_sock_ifrname_set(probe.sockfd, use_wwan ? "wwan0" : "eth0");
    probe.pid = static_cast<uint16_t>(getpid() & 0xffff);

    pack(&probe, 0);
    if (send_packet(&probe) < 0) {
        printf("[NetStatus]  error : send_packet");
        CloseSocket(&probe);
        return 255;
    }
    int n = recv_packet(&probe);
    int result = (n > 0 && unpack(&probe, probe.recvpacket, n, target) == 0) ? 0 : 255;
    CloseSocket(&probe);
    return result;
}
