// The platform layer on POSIX systems.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace vorlan {

namespace {

void fillClosedStandardStreams() {
    // /dev/null takes the lowest free number, which is the closed one. One poll asks about all
    // three: a closed one comes back as POLLNVAL.
    pollfd streams[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(streams, 3, 0) > 0) {
        for (const pollfd& stream : streams) {
            if ((stream.revents & POLLNVAL) != 0) {
                open("/dev/null", O_RDWR);
            }
        }
    }
}

// A standard stream that the starting process left closed would hand its number to the
// socket, and the body would then be read from the application server, or the answer written
// back to it. The lowest free number is always given out first, so the first descriptor the
// adapter opens shows whether one is closed, and the usual run pays no call for the check:
// only a descriptor that came out as a standard stream is moved above them, and the closed
// streams are filled with /dev/null.
int aboveStandardStreams(int descriptor) {
    if (descriptor < 0 || descriptor > STDERR_FILENO) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD, STDERR_FILENO + 1);
    close(descriptor);
    fillClosedStandardStreams();
    return moved;
}

} // namespace

void platformStartUp() {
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
    const int descriptor = aboveStandardStreams(socket(AF_INET, SOCK_STREAM, 0));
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
    const int descriptor = aboveStandardStreams(socket(AF_UNIX, SOCK_STREAM, 0));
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

std::int32_t platformWaitExchange(SocketHandle socket, bool forAnswer, bool forOutput) {
    constexpr short trouble = POLLERR | POLLHUP | POLLNVAL;
    pollfd watched[2]{};
    watched[0].fd = static_cast<int>(socket);
    watched[0].events = static_cast<short>(POLLOUT | (forAnswer ? POLLIN : 0));
    watched[1].fd = forOutput ? STDOUT_FILENO : -1; // poll passes over a negative one
    watched[1].events = POLLOUT;
    int ready;
    do {
        ready = poll(watched, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return kWaitFailed;
    }
    std::int32_t found = 0;
    if ((watched[0].revents & (POLLOUT | trouble)) != 0) {
        found |= READY_TO_SEND;
    }
    if (forAnswer && (watched[0].revents & (POLLIN | trouble)) != 0) {
        found |= READY_ANSWER;
    }
    if ((watched[1].revents & (POLLOUT | trouble)) != 0) {
        found |= READY_FOR_OUTPUT;
    }
    return found;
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

bool platformWriteOutput(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

std::int64_t platformWriteOutputNow(const void* bytes, std::size_t count) {
    // Standard output is shared with the web server, so it cannot be switched to non-blocking
    // mode. A pipe that poll calls writable has room for PIPE_BUF bytes at least (a socket for
    // as much), so a write of that much does not wait.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&output, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return kWouldBlock;
    }
    if (ready < 0) {
        return -1;
    }
    const std::size_t portion = count < PIPE_BUF ? count : PIPE_BUF;
    ssize_t written;
    do {
        written = write(STDOUT_FILENO, bytes, portion);
    } while (written < 0 && errno == EINTR);
    return written > 0 ? written : -1;
}

bool platformFinishOutput() {
    return true; // platformWriteOutputNow writes at once
}

namespace {

// Most files fit at once; a larger one grows the text on the heap. Kept smaller than a page, so
// that it shares one with other static data instead of costing a page fault of its own.
char settingsStart[1024];
char* settingsText = nullptr;

} // namespace

std::FILE* platformOpenSettings(const char* path) {
    // Read whole in one read: a read that comes back short has met the end of a regular file,
    // so no second read asks for it. The descriptor is left to the end of the process, which
    // saves a close; O_CLOEXEC would cost a call of its own in some C libraries.
    const int file = aboveStandardStreams(open(path, O_RDONLY));
    if (file < 0) {
        return nullptr;
    }
    char* text = settingsStart;
    std::size_t capacity = sizeof settingsStart;
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(file, text + length, capacity - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
        if (length < capacity) {
            break;
        }
        char* grown = static_cast<char*>(std::malloc(capacity * 2));
        if (grown == nullptr) {
            break;
        }
        std::memcpy(grown, text, length);
        if (text != settingsStart) {
            std::free(text);
        }
        text = grown;
        capacity *= 2;
    }
    settingsText = text != settingsStart ? text : nullptr;
    return length == 0 ? nullptr : fmemopen(text, length, "r");
}

void platformCloseSettings(std::FILE* settings) {
    if (settings != nullptr) {
        std::fclose(settings);
    }
    std::free(settingsText);
    settingsText = nullptr;
}

void platformSleepMilliseconds(std::uint64_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::int64_t platformSecondsSinceEpoch() {
    // The C library reads the clock through the vDSO, whose two pages cost a page fault each on
    // first touch: dearer than the one system call for a program that asks the time once.
    timespec now{};
#ifdef SYS_clock_gettime
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) {
        return static_cast<std::int64_t>(time(nullptr));
    }
#else
    clock_gettime(CLOCK_REALTIME, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec);
}

} // namespace vorlan
