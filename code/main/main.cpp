#include "main.h"

int main(void) {
    return boxd_main();
}
