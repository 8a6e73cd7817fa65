#include <cstdio>

int main(int argc, char **argv) {
    (void)argv;
    if (argc < 4) {
        printf("usage: clipcap SECONDS CLIP_PATH CAMERA_IP [USER PASSWORD]\n");
        return 1;
    }
    return 0;
}
