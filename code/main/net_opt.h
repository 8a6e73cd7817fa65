#pragma once

#include <netinet/in.h>

#include <cstdint>

// ICMP reachability probe: one echo request through eth0 (use_wwan 0) or wwan0 (any other
// value), one datagram examined. 0 = the target answered, 255 = it did not.
int NetIsOk(const char *target, uint8_t use_wwan);

// Target used when none is given.
constexpr const char *NET_DEFAULT_TARGET = "8.8.8.8";
constexpr int NET_PACKET_SIZE = 16;
constexpr int NET_RECV_SIZE = 4096;
constexpr int NET_WAIT_SEC = 2;

// State of one probe; every call keeps its own.
struct net_probe_t {
    int sockfd;
    sockaddr_in dest_addr;
    uint16_t pid;
    uint8_t sendpacket[NET_PACKET_SIZE];
    uint8_t recvpacket[NET_RECV_SIZE];
    sockaddr_in recv_addr;
};

// Internet checksum (RFC 1071) of len bytes; an odd last byte counts as its word's first byte.
uint16_t cal_chksum(const uint8_t *buf, int len);
// Fills probe->sendpacket with the echo request of sequence seq, time-stamped, checksummed.
int pack(net_probe_t *probe, uint16_t seq);
// 0 when the len bytes at buf (IPv4 header first) are the echo reply from target to this
// probe, -1 otherwise.
int unpack(const net_probe_t *probe, const uint8_t *buf, int len, const char *target);
