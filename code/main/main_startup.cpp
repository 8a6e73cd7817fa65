#include <unistd.h>

#include "main.h"

int board_type = 0;

int check_root_file(void) { return 0; }
int global_info_init(void) { return 0; }

int boxd_main(void) {
    for (;;) usleep(1000);
}
