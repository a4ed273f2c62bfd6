// Entry point of the runtime. The command line and start-up come with the host.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argv;
    if (argc < 2) {
        std::printf("morvanecore: no project host built yet\n");
    }
    return 0;
}
