#pragma once

// Cloud link and switch link.

// Link records from the settings, cloud and switch socket locks. Before any thread starts.
int socket_init(void);
// Starts the switch thread, then the cloud connection thread.
int socket_client_handle(void);
// Status reports; never returns.
void *update_status_thread(void *arg);
// The queue consumer: sends outbound frames, runs inbound commands; never returns.
void *socket_msg_handler_thread(void *arg);
