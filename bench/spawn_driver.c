/* Starts programs the way a web server starts a CGI program (posix_spawn, standard output to
 * /dev/null) and times each run from the spawn to the end of its wait.
 *
 * Usage: spawn_driver N GROUP [; GROUP]...
 *   GROUP: STDIN-FILE ENVIRONMENT-FILE PROGRAM [ARGS...]
 * ENVIRONMENT-FILE holds the NAME=value entries of the program's environment, each ended by a
 * NUL byte. The groups take turns request by request (A B C A B C ..., the first of each turn
 * rotating), so that every group sees the same load of the machine. Prints one line per group:
 * the median and the mean microseconds per run. A run that does not exit with status 0 stops
 * the driver with status 1. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_GROUPS 32

struct group {
    char** argv;
    char** envp;
    posix_spawn_file_actions_t actions;
    double* seconds;
};

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static char** read_environment(const char* path) {
    const int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        perror(path);
        exit(2);
    }
    char* text = malloc((size_t)info.st_size + 1);
    size_t done = 0;
    while (done < (size_t)info.st_size) {
        const ssize_t got = read(fd, text + done, (size_t)info.st_size - done);
        if (got <= 0) {
            perror(path);
            exit(2);
        }
        done += (size_t)got;
    }
    close(fd);
    size_t count = 0;
    for (size_t i = 0; i < done; ++i) {
        count += text[i] == '\0';
    }
    char** entries = calloc(count + 1, sizeof *entries);
    size_t next = 0;
    for (size_t start = 0; start < done; start += strlen(text + start) + 1) {
        entries[next++] = text + start;
    }
    return entries;
}

static int by_value(const void* left, const void* right) {
    const double a = *(const double*)left;
    const double b = *(const double*)right;
    return (a > b) - (a < b);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr,
                "usage: spawn_driver N STDIN-FILE ENVIRONMENT-FILE PROGRAM [ARGS...] [; ...]\n");
        return 2;
    }
    const long runs = strtol(argv[1], NULL, 10);
    struct group groups[MAX_GROUPS];
    int count = 0;
    for (int at = 2; at < argc && count < MAX_GROUPS;) {
        int end = at;
        while (end < argc && strcmp(argv[end], ";") != 0) {
            ++end;
        }
        if (end - at < 3) {
            fprintf(stderr, "spawn_driver: a group needs STDIN-FILE ENVIRONMENT-FILE PROGRAM\n");
            return 2;
        }
        struct group* g = &groups[count++];
        posix_spawn_file_actions_init(&g->actions);
        posix_spawn_file_actions_addopen(&g->actions, 0, argv[at], O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&g->actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&g->actions, 2, "/dev/null", O_WRONLY, 0);
        g->envp = read_environment(argv[at + 1]);
        g->argv = argv + at + 2;
        g->seconds = calloc((size_t)runs, sizeof(double));
        if (end < argc) {
            argv[end] = NULL; /* ends this group's arguments */
        }
        at = end + 1;
    }
    for (long run = 0; run < runs; ++run) {
        for (int turn = 0; turn < count; ++turn) {
            struct group* g = &groups[(run + turn) % count];
            const double started = now_seconds();
            pid_t child;
            if (posix_spawn(&child, g->argv[0], &g->actions, NULL, g->argv, g->envp) != 0) {
                perror("posix_spawn");
                return 1;
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                fprintf(stderr, "spawn_driver: %s failed (status %d)\n", g->argv[0], status);
                return 1;
            }
            g->seconds[run] = now_seconds() - started;
        }
    }
    for (int i = 0; i < count; ++i) {
        double total = 0;
        for (long run = 0; run < runs; ++run) {
            total += groups[i].seconds[run];
        }
        qsort(groups[i].seconds, (size_t)runs, sizeof(double), by_value);
        const double median =
            runs % 2 == 1 ? groups[i].seconds[runs / 2]
                          : (groups[i].seconds[runs / 2 - 1] + groups[i].seconds[runs / 2]) / 2;
        printf("%.3f %.3f\n", median * 1e6, total / (double)runs * 1e6);
    }
    return 0;
}
