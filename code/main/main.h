#pragma once

// Start-up and supervision loop; never returns while the box runs.
int boxd_main(void);
int check_root_file(void);
int global_info_init(void);

extern int board_type;
