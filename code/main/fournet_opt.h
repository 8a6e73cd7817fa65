#pragma once

// Interface, address and route control. Stateless; every kernel request opens and closes
// its own control socket.

// The wired Ethernet port and the 4G modem's interface.
constexpr const char *FOURNET_WIRED = "eth0";
constexpr const char *FOURNET_WWAN = "wwan0";

int fournet_ip_set(const char *ifname, const char *addr);
int fournet_mask_set(const char *ifname, const char *mask);
// Adds a default route through gateway: 1 added, 0 failed.
int fournet_route_set(const char *gateway);
int set_local_mac(const char *ifname, const char *mac);
// Current IPv4 address of ifname as dotted text into out (16 bytes): 0, or -1.
int fournet_ip_get(const char *ifname, char *out);
// Binds sock to ifname (SO_BINDTODEVICE); the outcome is ignored, always 0.
int fournet_sock_ifrname_set(int sock, const char *ifname);
int is_valid_ip(const char *text);
int checkIP(const char *text);
// Resolves name to its first IPv4 address as dotted text into out (16 bytes): 0, or 1.
int hostname_to_ip(const char *name, char *out);

// Applies the stored wired settings to eth0: address, netmask, default route, MAC.
// Results are ignored; called once by device start-up.
void fournet_eth0_apply(void);
