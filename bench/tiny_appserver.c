/* A trivial application server for the benchmark: on 127.0.0.1:PORT it serves one connection
 * at a time, reads the whole request until the client half-closes, then sends ANSWER bytes
 * (a CGI response padded to that size) and closes. Prints "listening on 127.0.0.1:PORT" once
 * ready; PORT 0 picks a free port.
 *
 * Usage: tiny_appserver PORT ANSWER-BYTES */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[1 << 16];

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const long long answer = strtoll(argv[2], NULL, 10);
    const char head[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    memset(buffer, 'x', sizeof buffer);
    memcpy(buffer, head, sizeof head - 1);
    const int listener = listenOnLoopback(argv[1], "tiny_appserver");
    if (listener < 0) {
        return 1;
    }
    for (;;) {
        const int client = acceptClient(listener);
        char sink[1 << 16];
        while (recv(client, sink, sizeof sink, 0) > 0) {
        }
        long long left = answer;
        int first = 1;
        while (left > 0) {
            const size_t chunk = left < (long long)sizeof buffer ? (size_t)left : sizeof buffer;
            if (send(client, buffer, chunk, 0) != (ssize_t)chunk) {
                break;
            }
            if (first) {
                memset(buffer, 'x', sizeof head - 1); /* the head goes out once */
                first = 0;
            }
            left -= (long long)chunk;
        }
        close(client);
        memcpy(buffer, head, sizeof head - 1);
    }
}
