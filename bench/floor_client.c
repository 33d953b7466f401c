/* The floor of the per-request benchmark: what any adapter must at least do, and nothing else.
 * Connects to 127.0.0.1:PORT, sends the environment texts as they are (no configuration, no
 * encoding), forwards CONTENT_LENGTH bytes of standard input, half-closes and copies the answer
 * to standard output, all through one buffer of SLICE bytes. Built statically.
 *
 * Usage: floor_client PORT [SLICE] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

#define MAX_SLICE (1 << 20)
static char buffer[MAX_SLICE];

static int send_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            return -1;
        }
        bytes += sent;
        count -= (size_t)sent;
    }
    return 0;
}

static void write_all(const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = write(1, bytes, count);
        if (written <= 0) {
            return;
        }
        bytes += written;
        count -= (size_t)written;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    size_t slice = argc > 2 ? (size_t)strtoul(argv[2], NULL, 10) : 8092;
    if (slice == 0 || slice > MAX_SLICE) {
        slice = MAX_SLICE;
    }
    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((unsigned short)atoi(argv[1]));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&target, sizeof target) != 0) {
        return 1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    /* The environment, each text with its terminator, gathered into as few sends as fit. */
    size_t used = 0;
    for (char** entry = environ; *entry != NULL; ++entry) {
        const size_t length = strlen(*entry) + 1;
        if (used + length > slice) {
            send_all(fd, buffer, used);
            used = 0;
        }
        if (length > slice) {
            send_all(fd, *entry, length);
        } else {
            memcpy(buffer + used, *entry, length);
            used += length;
        }
    }
    send_all(fd, buffer, used);
    const char* length_text = getenv("CONTENT_LENGTH");
    long long missing = length_text != NULL ? strtoll(length_text, NULL, 10) : 0;
    while (missing > 0) {
        const ssize_t got = read(0, buffer, missing < (long long)slice ? (size_t)missing : slice);
        if (got <= 0 || send_all(fd, buffer, (size_t)got) != 0) {
            break;
        }
        missing -= got;
    }
    shutdown(fd, SHUT_WR);
    for (;;) {
        const ssize_t got = recv(fd, buffer, slice, 0);
        if (got <= 0) {
            break;
        }
        write_all(buffer, (size_t)got);
    }
    return 0;
}
