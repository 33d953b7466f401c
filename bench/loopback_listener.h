/* The listening side shared by the benchmark's servers: a socket on 127.0.0.1:PORT (0 picks a
 * free port) that announces "listening on 127.0.0.1:PORT" once ready, and accepted
 * connections with Nagle's algorithm off. */
#ifndef VORLAN_BENCH_LOOPBACK_LISTENER_H
#define VORLAN_BENCH_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* The listening socket, or -1 after printing why to standard error. */
static int listenOnLoopback(const char* portText, const char* programName) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(portText));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
        perror(programName);
        return -1;
    }
    printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stdout);
    return listener;
}

/* The next connection, with Nagle's algorithm off so that small answers leave at once. */
static int acceptClient(int listener) {
    for (;;) {
        const int client = accept(listener, NULL, NULL);
        if (client >= 0) {
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return client;
        }
    }
}

#endif
