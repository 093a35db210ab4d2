// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "NameService.h"

#include "SocketApi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace nameservice {

namespace {

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Hands back an owner that frees the list, or an empty one when the lookup fails; the reason for
// the failure is not passed on. A null list is never given to freeaddrinfo, as unique_ptr skips
// its deleter then.
AddrInfoList lookUp(const char* text, int family, int flags)
{
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;   // one entry per address, not one per socket type
    hints.ai_flags = flags;            // no AI_ADDRCONFIG: a machine with IPv6 on loopback only still reaches ::1
    addrinfo* found = nullptr;
    socketapi::startup();
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        found = nullptr;
    return AddrInfoList(found, &freeaddrinfo);
}

// Gives no value for a family other than IPv4 and IPv6, and collect() passes over such entries.
std::optional<HostAddress> fromSockaddr(const sockaddr* address)
{
    HostAddress out;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // Already in network order, so the bytes are copied unswapped. The other 12 stay zero,
        // which lets the defaulted == find equal IPv4 addresses equal.
        std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
        return out;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        out.family = HostAddress::Family::IPv6;
        std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
        // The zone takes part in ==, so the same link-local address on two interfaces stays two
        // entries.
        out.scopeId = v6->sin6_scope_id;
        return out;
    }
    return std::nullopt;
}

std::vector<HostAddress> collect(const AddrInfoList& list)
{
    std::vector<HostAddress> addresses;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        const std::optional<HostAddress> address = entry->ai_addr ? fromSockaddr(entry->ai_addr) : std::nullopt;
        // A linear search rather than a set, to keep the resolver's order.
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    return addresses;
}

// "[literal]" with nothing after the "]": the literal is parsed as a number, never looked up.
std::vector<HostAddress> bracketedLiteral(std::string_view text)
{
    const std::size_t close = text.find(']');
    // "[::1]" has 5 characters and its "]" at 4, so it passes and leaves "::1". A "]" at 1 means
    // empty brackets.
    if (close == std::string_view::npos || close + 1 != text.size() || close == 1)
        return {};
    const std::string inner(text.substr(1, close - 1));
    // AI_NUMERICHOST refuses names without asking a server, and AF_INET6 refuses an IPv4 literal.
    return collect(lookUp(inner.c_str(), AF_INET6, AI_NUMERICHOST));
}

} // namespace

std::optional<std::uint32_t> parseDottedAddress(const char* text)
{
    if (text[0] == '\0')
        return std::nullopt;   // INADDR_NONE from current parsers; older Winsock ones (and wine's) say 0.0.0.0
    // The value is in network order, as resolveHost needs it for its memcpy. Short forms are
    // accepted too: "127.1" is 127.0.0.1.
    const auto address = inet_addr(text);   // in_addr_t on POSIX, unsigned long on Winsock: 32 bits either way
    if (address == INADDR_NONE)
        return std::nullopt;
    return static_cast<std::uint32_t>(address);
}

std::vector<HostAddress> resolveHost(const char* hostAsTyped)
{
    if (const std::optional<std::uint32_t> dotted = parseDottedAddress(hostAsTyped)) {
        HostAddress address;
        std::memcpy(address.bytes.data(), &*dotted, 4);
        return {address};
    }
    if (hostAsTyped[0] == '\0')
        return {};   // no name: Winsock's resolver would answer with this machine's own addresses
    // Decided before the general lookup, so a malformed literal ends as no address and does not
    // become a name query.
    if (hostAsTyped[0] == '[')
        return bracketedLiteral(hostAsTyped);
    return collect(lookUp(hostAsTyped, AF_UNSPEC, 0));
}

bool hostIsResolvable(const char* hostAsTyped)
{
    // Runs the whole resolution, so it blocks as long as resolveHost does.
    return !resolveHost(hostAsTyped).empty();
}

bool resolvesByName(const char* name)
{
    return hostIsResolvable(name);
}

std::size_t socketAddress(const HostAddress& address, std::uint16_t port, sockaddr_storage& out)
{
    // Clears the whole storage first, so the fields not set below, such as the IPv6 flow label,
    // are zero.
    out = {};
    if (address.family == HostAddress::Family::IPv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        // The port is swapped to network order here, while the address bytes are in it already:
        // port 23 goes out as the bytes 0x00 0x17.
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), sizeof v6.sin6_addr);
        v6.sin6_scope_id = address.scopeId;
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address.bytes.data(), sizeof v4.sin_addr);
    return sizeof v4;
}

std::string addressText(const HostAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = address.family == HostAddress::Family::IPv6;
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text))
        return {};
    std::string out = text;
    // inet_ntop knows nothing of the zone, so it is added by hand, as a number and not as the
    // interface's name.
    if (v6 && address.scopeId != 0)
        out += "%" + std::to_string(address.scopeId);
    return out;
}

} // namespace nameservice
