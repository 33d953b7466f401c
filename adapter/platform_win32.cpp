// The platform layer on Windows: Windows Sockets and the C run-time library's low-level I/O.
#include "platform.h"

// winsock2.h before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace vorlan {

namespace {

// Winsock and the run-time library count bytes in int.
constexpr std::size_t kLargestTransfer = 0x7FFFFFFF;

int transferCount(std::size_t count) {
    return static_cast<int>(count < kLargestTransfer ? count : kLargestTransfer);
}

SOCKET nativeSocket(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Sleep takes a 32-bit count, and its largest value means "for ever".
constexpr std::uint64_t kLongestSleep = INFINITE - 1;

} // namespace

void platformStartUp() {
    // Text mode would turn LF into CR LF on output and stop reading at the first 0x1A.
    // Standard error stays in text mode: it carries lines for the web server's error log.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A failure here shows up as failed connect attempts.
    WSADATA details;
    WSAStartup(MAKEWORD(1, 0), &details);
}

char* const* platformEnvironment() {
    return _environ;
}

std::uint32_t platformParseDotted(const char* text) {
    // inet_addr answers INADDR_NONE both for malformed text and for 255.255.255.255, the
    // limited broadcast address, which no application server listens on: both count as a
    // failed resolution.
    const unsigned long address = inet_addr(text);
    if (address == INADDR_NONE) {
        return 0;
    }
    return static_cast<std::uint32_t>(address);
}

std::uint32_t platformLookupHost(const char* name) {
    const hostent* found = gethostbyname(name);
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_length != 4 ||
        found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
        return 0;
    }
    std::uint32_t address = 0;
    std::memcpy(&address, found->h_addr_list[0], sizeof address);
    return address;
}

SocketHandle platformOpenStreamSocket() {
    const SOCKET created = socket(AF_INET, SOCK_STREAM, 0);
    return created == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(created);
}

namespace {

ConnectOutcome connectOutcome(int result) {
    if (result == 0) {
        return CONNECT_DONE;
    }
    switch (WSAGetLastError()) {
    case WSAEISCONN: // an interrupted attempt completed in the background
        return CONNECT_DONE;
    case WSAEINTR:    // a blocking call cancelled
    case WSAEMFILE:   // no socket descriptors left for the moment
    case WSAEALREADY: // an interrupted attempt is still under way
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
    return connectOutcome(
        connect(nativeSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

bool platformNamesLocalSocket(const char* host) {
    return std::strpbrk(host, "/\\") != nullptr;
}

bool platformLocalPathFits(const char* path) {
    return std::strlen(path) < sizeof sockaddr_un{}.sun_path;
}

SocketHandle platformOpenLocalSocket() {
    // Windows 10 (1803) and later have Unix-domain stream sockets; elsewhere this fails, and
    // every attempt with it.
    const SOCKET created = socket(AF_UNIX, SOCK_STREAM, 0);
    return created == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(created);
}

ConnectOutcome platformConnectLocal(SocketHandle socket, const char* path) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path, std::strlen(path) + 1);
    return connectOutcome(
        connect(nativeSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

void platformPrepareConnection(SocketHandle socket, bool overTcp) {
    if (overTcp) {
        const int on = 1;
        setsockopt(nativeSocket(socket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on);
    }
    // Winsock has no per-call "don't wait" flag: the socket itself stops waiting, and the one
    // receive that must wait does so in select.
    u_long nonBlocking = 1;
    ioctlsocket(nativeSocket(socket), FIONBIO, &nonBlocking);
}

namespace {

std::int64_t transferOutcome(int count) {
    if (count != SOCKET_ERROR) {
        return count;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// Waits until the socket is readable (when `forReading`) or writable (when `forWriting`).
bool waitReady(SOCKET socket, bool forReading, bool forWriting) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    if (forReading) {
        FD_SET(socket, &readable);
    }
    if (forWriting) {
        FD_SET(socket, &writable);
    }
    int ready;
    do {
        ready = select(0, &readable, &writable, nullptr, nullptr);
    } while (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return ready > 0;
}

} // namespace

std::int64_t platformSend(SocketHandle socket, const void* bytes, std::size_t count) {
    int sent;
    do {
        sent = send(nativeSocket(socket), static_cast<const char*>(bytes), transferCount(count), 0);
    } while (sent == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferOutcome(sent);
}

std::int64_t platformReceiveNow(SocketHandle socket, void* bytes, std::size_t count) {
    int received;
    do {
        received = recv(nativeSocket(socket), static_cast<char*>(bytes), transferCount(count), 0);
    } while (received == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferOutcome(received);
}

std::int64_t platformReceive(SocketHandle socket, void* bytes, std::size_t count) {
    for (;;) {
        const std::int64_t received = platformReceiveNow(socket, bytes, count);
        if (received != kWouldBlock) {
            return received;
        }
        if (!waitReady(nativeSocket(socket), true, false)) {
            return -1;
        }
    }
}

bool platformWaitSocket(SocketHandle socket, bool orReadable) {
    return waitReady(nativeSocket(socket), orReadable, true);
}

void platformShutdownSend(SocketHandle socket) {
    shutdown(nativeSocket(socket), SD_SEND);
}

void platformCloseSocket(SocketHandle socket) {
    closesocket(nativeSocket(socket));
}

std::int64_t platformReadInput(void* bytes, std::size_t count) {
    const int got = _read(_fileno(stdin), bytes, static_cast<unsigned>(transferCount(count)));
    return got < 0 ? 0 : got;
}

void platformWriteOutput(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const int written =
            _write(_fileno(stdout), next, static_cast<unsigned>(transferCount(count)));
        if (written <= 0) {
            return;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
}

void platformSleepMilliseconds(std::uint64_t milliseconds) {
    while (milliseconds > 0) {
        const std::uint64_t chunk = milliseconds < kLongestSleep ? milliseconds : kLongestSleep;
        Sleep(static_cast<DWORD>(chunk));
        milliseconds -= chunk;
    }
}

} // namespace vorlan
