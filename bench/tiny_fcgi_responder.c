/* A trivial FastCGI responder for the benchmark peer: on 127.0.0.1:PORT it serves one
 * connection at a time, reads records until the empty STDIN record ends the request, answers
 * with ANSWER bytes of STDOUT (the same CGI response the application server sends), an empty
 * STDOUT record and END_REQUEST, then closes. Prints "listening on 127.0.0.1:PORT" once ready.
 *
 * Usage: tiny_fcgi_responder PORT ANSWER-BYTES */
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

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN_RECORD = 5, STDOUT_RECORD = 6 };

static int read_exactly(int fd, unsigned char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t got = recv(fd, bytes, count, 0);
        if (got <= 0) {
            return -1;
        }
        bytes += got;
        count -= (size_t)got;
    }
    return 0;
}

static void put_header(unsigned char* at, int type, int id, size_t length) {
    at[0] = 1;
    at[1] = (unsigned char)type;
    at[2] = (unsigned char)(id >> 8);
    at[3] = (unsigned char)id;
    at[4] = (unsigned char)(length >> 8);
    at[5] = (unsigned char)length;
    at[6] = 0;
    at[7] = 0;
}

static void serve(int client, long long answer) {
    unsigned char header[8];
    unsigned char content[65536 + 256];
    int id = 1;
    for (;;) { /* the request: every record up to the empty STDIN */
        if (read_exactly(client, header, 8) != 0) {
            return;
        }
        const size_t length = ((size_t)header[4] << 8 | header[5]) + header[6];
        if (read_exactly(client, content, length) != 0) {
            return;
        }
        if (header[1] == BEGIN_REQUEST) {
            id = header[2] << 8 | header[3];
        }
        if (header[1] == STDIN_RECORD && length == header[6]) {
            break;
        }
    }
    static unsigned char out[8 + 32768];
    const char head[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    long long left = answer;
    int first = 1;
    while (left > 0) {
        const size_t chunk = left < 32768 ? (size_t)left : 32768;
        memset(out + 8, 'x', chunk);
        if (first) {
            memcpy(out + 8, head, sizeof head - 1 < chunk ? sizeof head - 1 : chunk);
            first = 0;
        }
        put_header(out, STDOUT_RECORD, id, chunk);
        if (send(client, out, 8 + chunk, 0) != (ssize_t)(8 + chunk)) {
            return;
        }
        left -= (long long)chunk;
    }
    unsigned char tail[8 + 8 + 8];
    put_header(tail, STDOUT_RECORD, id, 0);
    put_header(tail + 8, END_REQUEST, id, 8);
    memset(tail + 16, 0, 8); /* application status 0, request complete */
    send(client, tail, sizeof tail, 0);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const long long answer = strtoll(argv[2], NULL, 10);
    const int listener = listenOnLoopback(argv[1], "tiny_fcgi_responder");
    if (listener < 0) {
        return 1;
    }
    for (;;) {
        const int client = acceptClient(listener);
        serve(client, answer);
        close(client);
    }
}
