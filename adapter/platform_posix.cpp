// The platform layer on POSIX systems.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace vorlan {

void platformStartUp() {
    // A standard stream that the starting process left closed would hand its number to the
    // socket, and the body would then be read from the application server, or the answer
    // written back to it. /dev/null takes the lowest free number, which is the closed one.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
    // POSIX streams never translate line ends. A web server or application server that
    // closes early must not kill the adapter mid-exchange.
    std::signal(SIGPIPE, SIG_IGN);
}

char* const* platformEnvironment() {
    return environ;
}

std::uint32_t platformParseDotted(const char* text) {
    in_addr address{};
    if (inet_aton(text, &address) == 0) {
        return 0;
    }
    return address.s_addr;
}

std::uint32_t platformLookupHost(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return 0;
    }
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::uint32_t address = ipv4->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

SocketHandle platformOpenStreamSocket() {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    return descriptor < 0 ? kNoSocket : descriptor;
}

namespace {

ConnectOutcome connectOutcome(int result) {
    if (result == 0) {
        return CONNECT_DONE;
    }
    switch (errno) {
    case EISCONN: // an interrupted attempt completed in the background
        return CONNECT_DONE;
    case EINTR:
    case EMFILE:
    case EALREADY: // an interrupted attempt is still under way
        return CONNECT_RETRY;
    default:
        return CONNECT_FAILED;
    }
}

} // namespace

ConnectOutcome platformConnect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    return connectOutcome(connect(static_cast<int>(socket),
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

bool platformNamesLocalSocket(const char* host) {
    return std::strchr(host, '/') != nullptr;
}

bool platformLocalPathFits(const char* path) {
    return std::strlen(path) < sizeof sockaddr_un{}.sun_path;
}

SocketHandle platformOpenLocalSocket() {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    return descriptor < 0 ? kNoSocket : descriptor;
}

ConnectOutcome platformConnectLocal(SocketHandle socket, const char* path) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path, std::strlen(path) + 1);
    return connectOutcome(connect(static_cast<int>(socket),
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

void platformPrepareConnection(SocketHandle socket, bool overTcp) {
    // The socket stays in blocking mode: the transfers that must not wait say so per call.
    if (overTcp) {
        const int on = 1;
        setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

namespace {

std::int64_t transferOutcome(ssize_t count) {
    if (count >= 0) {
        return count;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
}

} // namespace

std::int64_t platformSend(SocketHandle socket, const void* bytes, std::size_t count) {
    ssize_t sent;
    do {
        sent = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return transferOutcome(sent);
}

std::int64_t platformReceive(SocketHandle socket, void* bytes, std::size_t count) {
    ssize_t received;
    do {
        received = recv(static_cast<int>(socket), bytes, count, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

std::int64_t platformReceiveNow(SocketHandle socket, void* bytes, std::size_t count) {
    ssize_t received;
    do {
        received = recv(static_cast<int>(socket), bytes, count, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return transferOutcome(received);
}

bool platformWaitSocket(SocketHandle socket, bool orReadable) {
    pollfd watched{};
    watched.fd = static_cast<int>(socket);
    watched.events = static_cast<short>(POLLOUT | (orReadable ? POLLIN : 0));
    int ready;
    do {
        ready = poll(&watched, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void platformShutdownSend(SocketHandle socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void platformCloseSocket(SocketHandle socket) {
    close(static_cast<int>(socket));
}

std::int64_t platformReadInput(void* bytes, std::size_t count) {
    ssize_t got;
    do {
        got = read(STDIN_FILENO, bytes, count);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? 0 : got;
}

void platformWriteOutput(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
}

void platformSleepMilliseconds(std::uint64_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace vorlan
