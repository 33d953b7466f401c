// Starts a program with an environment given entry by entry, so that tests can hand the
// adapter entries that no shell or scripting language lets through: no '=', a leading '='.
// Usage: exec_with_environment ENTRY... -- PROGRAM [ARGUMENT...]
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::vector<char*> environment;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        environment.push_back(argv[i]);
    }
    if (i + 1 >= argc) {
        std::fputs("usage: exec_with_environment ENTRY... -- PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    environment.push_back(nullptr);
    execve(argv[i + 1], argv + i + 1, environment.data());
    std::perror("execve");
    return 127;
}
