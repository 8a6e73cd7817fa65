#pragma once

// Firmware update from the cloud server (message 601).

// Handler of message 601: the payload's first token is the package URL.
int socket_opt_parse_601(int sock, char *payload);
