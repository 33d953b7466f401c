// Name lookup and socket addresses, which POSIX systems and Windows Sockets offer alike. Included
// by each platform file after its own socket headers, so that this file names none of them.
#pragma once

#include "platform.h"

#include <cstring>

namespace vorlan {

// Every IPv4 and IPv6 address of `name`, in the resolver's order, at most `capacity`; with
// `numericOnly`, only an IPv6 literal is taken. Returns how many were found (0 on failure).
inline std::int32_t lookUpAddresses(const char* name, bool numericOnly, IpAddress* found,
                                    std::int32_t capacity) {
    addrinfo hints{};
    hints.ai_family = numericOnly ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) {
        return 0;
    }
    std::int32_t count = 0;
    for (const addrinfo* entry = list; entry != nullptr && count < capacity;
         entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            found[count].family = 4;
            std::memcpy(found[count].bytes,
                        &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
            ++count;
        } else if (entry->ai_family == AF_INET6) {
            found[count].family = 6;
            std::memcpy(found[count].bytes,
                        &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
            ++count;
        }
    }
    freeaddrinfo(list);
    return count;
}

// The socket address of `address` and `port` (host order) in `target`; returns its length.
inline int socketAddressOf(const IpAddress* address, std::uint16_t port, sockaddr_storage* target) {
    *target = sockaddr_storage{};
    if (address->family == 6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(target);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        std::memcpy(&ipv6->sin6_addr, address->bytes, 16);
        return static_cast<int>(sizeof *ipv6);
    }
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(target);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    std::memcpy(&ipv4->sin_addr, address->bytes, 4);
    return static_cast<int>(sizeof *ipv4);
}

} // namespace vorlan
