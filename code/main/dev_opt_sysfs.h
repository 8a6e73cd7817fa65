#pragma once

// Prefix put before every /sys path of the box's local I/O; empty on the box. Unit tests
// point it at a scratch tree.
extern const char *dev_opt_sysfs_root;
