// Runs a program and writes its peak resident memory, in bytes, to a file:
//   dotveil_peak_rss OUT PROGRAM [ARG...]
// The program is forked from this small process, so that the peak the kernel
// keeps for it starts from nothing (a child spawned straight from a large
// test process would carry that process's peak over its exec). The exit
// status is the program's (128 + signal when one ended it).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 125;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 125;
    std::fprintf(out, "%lld\n", static_cast<long long>(usage.ru_maxrss) * 1024);
    std::fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
