#pragma once

// Display pages, keys and code entry.

// Builds the page ring; returns value unchanged.
int display_info_init(int value);
// Key thread: keys and display; never returns.
void *pthread_key_scan_handle(void *arg);
