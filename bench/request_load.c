/* Load for a server on 127.0.0.1: a new connection per request, each sending the same request
 * bytes (optionally followed by a half-close) and reading the answer to the end, which must
 * begin with the expected bytes.
 *
 *   request_load PORT REQUEST_FILE EXPECTED_PREFIX CONCURRENCY RATE SECONDS HALF_CLOSE
 *
 * RATE 0: full load, CONCURRENCY requests in flight at all times. RATE > 0: a new request
 * every 1/RATE s (open loop), at most CONCURRENCY in flight (a request due while all are in
 * flight starts when one ends, and counts as late). After SECONDS no new request starts; the
 * ones in flight finish. Prints "completed N failed N late N seconds S". One thread, epoll. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxInFlight = 1024, kMaxRequest = 1 << 16, kPrefixBytes = 64 };

struct Client {
    int fd;
    size_t sent;
    size_t received;
    char head[kPrefixBytes];
};

static char request[kMaxRequest];
static size_t requestSize;
static const char* expected;
static size_t expectedSize;
static struct sockaddr_in server;
static int halfClose;
static int poller;
static long completed, failed, late;
static int inFlight;

static double now(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec + time.tv_nsec / 1e9;
}

static void finish(struct Client* client, int ok) {
    epoll_ctl(poller, EPOLL_CTL_DEL, client->fd, NULL);
    close(client->fd);
    const size_t compared = client->received < expectedSize ? client->received : expectedSize;
    if (ok && compared == expectedSize && memcmp(client->head, expected, expectedSize) == 0) {
        ++completed;
    } else {
        ++failed;
    }
    free(client);
    --inFlight;
}

static void start(void) {
    struct Client* client = calloc(1, sizeof *client);
    client->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++inFlight;
    if (connect(client->fd, (struct sockaddr*)&server, sizeof server) != 0 &&
        errno != EINPROGRESS) {
        client->received = 0;
        finish(client, 0);
        return;
    }
    struct epoll_event event = {.events = EPOLLOUT, .data.ptr = client};
    epoll_ctl(poller, EPOLL_CTL_ADD, client->fd, &event);
}

static void sendRequest(struct Client* client) {
    const ssize_t sent =
        send(client->fd, request + client->sent, requestSize - client->sent, MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN) {
            finish(client, 0);
        }
        return;
    }
    client->sent += (size_t)sent;
    if (client->sent < requestSize) {
        return;
    }
    if (halfClose) {
        shutdown(client->fd, SHUT_WR);
    }
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = client};
    epoll_ctl(poller, EPOLL_CTL_MOD, client->fd, &event);
}

static void readAnswer(struct Client* client) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(client->fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (client->received < kPrefixBytes) {
                size_t take = kPrefixBytes - client->received;
                take = take < (size_t)got ? take : (size_t)got;
                memcpy(client->head + client->received, buffer, take);
            }
            client->received += (size_t)got;
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        finish(client, got == 0);
        return;
    }
}

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr,
                "usage: %s PORT REQUEST_FILE EXPECTED_PREFIX CONCURRENCY RATE SECONDS"
                " HALF_CLOSE\n",
                argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[2], "rb");
    if (file == NULL) {
        perror(argv[2]);
        return 2;
    }
    requestSize = fread(request, 1, sizeof request, file);
    fclose(file);
    expected = argv[3];
    expectedSize = strlen(expected);
    if (expectedSize > kPrefixBytes) {
        expectedSize = kPrefixBytes;
    }
    int concurrency = atoi(argv[4]);
    concurrency = concurrency < 1 ? 1 : concurrency > kMaxInFlight ? kMaxInFlight : concurrency;
    const double rate = atof(argv[5]);
    const double seconds = atof(argv[6]);
    halfClose = atoi(argv[7]);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[1]));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    poller = epoll_create1(0);

    const double began = now();
    const double end = began + seconds;
    double due = began;
    long owed = 0; /* paced requests due while all were in flight */
    struct epoll_event events[64];
    for (;;) {
        const double current = now();
        if (current < end) {
            if (rate <= 0) {
                while (inFlight < concurrency) {
                    start();
                }
            } else {
                for (; due <= current; due += 1 / rate) {
                    if (inFlight < concurrency) {
                        start();
                    } else {
                        ++owed;
                        ++late;
                    }
                }
                for (; owed > 0 && inFlight < concurrency; --owed) {
                    start();
                }
            }
        } else if (inFlight == 0 || current > end + 30) {
            break;
        }
        int wait = 100;
        if (rate > 0 && current < end) {
            wait = (int)((due - current) * 1000) + 1;
        }
        const int ready = epoll_wait(poller, events, 64, wait);
        for (int i = 0; i < ready; ++i) {
            struct Client* client = events[i].data.ptr;
            if (client->sent < requestSize) {
                sendRequest(client);
            } else {
                readAnswer(client);
            }
        }
    }
    printf("completed %ld failed %ld late %ld seconds %.3f\n", completed, failed + inFlight, late,
           now() - began);
    return 0;
}
