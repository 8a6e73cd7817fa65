#include "main.h"

#include <cstdio>

// boxd takes no arguments. Anything on its command line is a person trying it out (boxd --help
// on a PC), whom the daemon's first steps (eth0's address, routes, /cfg) must not reach.
int main(int argc, char **argv) {
    if (argc > 1) {
        fprintf(stderr,
                "usage: %s\n"
                "boxd takes no arguments: it is the box's controller daemon, started by its service\n"
                "(see man 8 boxd); on a PC run it in the simulated box (sim/run).\n",
                argv[0]);
        return 2;
    }
    return boxd_main();
}
