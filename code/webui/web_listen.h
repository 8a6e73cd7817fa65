#pragma once

// The listening socket: on an interface (every address it has now or later, and only on it:
// the wired side, never the 4G modem) or on one IPv4 address (which may appear later). Binding
// to an interface and to port 80 are the only privileges boxweb needs; it drops every
// capability once the socket is made.

#include <string>
#include <vector>

// A listening TCP socket, or -1 with why.
int listen_open(const std::string &where, int port, std::string &why);
// Gives up every capability (permitted, effective, inheritable and ambient); false with why.
bool listen_drop_privileges(std::string &why);
// The IPv4 addresses it answers on now: those of the interface, or the one address.
std::vector<std::string> listen_addresses(const std::string &where);
