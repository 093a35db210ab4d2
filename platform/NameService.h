// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The system's name services, as the gateway asks them: whether a host text can be reached, and the
// addresses it stands for. Every call blocks; the gateway resolves on the window thread on purpose.
//
// A host text is read, as typed, in one of three ways:
//  - a dotted IPv4 address that inet_addr accepts: that one address, no lookup. "255.255.255.255"
//    is inet_addr's failure value, so it goes on to the resolver, as it always has;
//  - a text that starts with "[": an IPv6 literal in brackets, "[2001:db8::1]" or "[fe80::1%lo]",
//    parsed without a lookup. Anything else in brackets ("[]", "[127.0.0.1]", "[::1" without its
//    "]", text after the "]") stands for no address;
//  - anything else: a name for the resolver, which answers with IPv4 and IPv6 addresses alike.
//    Every address is kept, in the resolver's order, each once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sockaddr_storage;

namespace nameservice {

struct HostAddress {
    enum class Family { IPv4, IPv6 };
    Family family = Family::IPv4;
    std::array<std::uint8_t, 16> bytes{};   // network order; IPv4 uses the first 4
    std::uint32_t scopeId = 0;              // an IPv6 literal's zone ("%lo"), else 0

    bool operator==(const HostAddress&) const = default;
};

// inet_addr's reading of a dotted address; no value where it returns INADDR_NONE or for an empty text
// (so "255.255.255.255" gives no value, as with the classic parser).
std::optional<std::uint32_t> parseDottedAddress(const char* text);

// Every address the host text stands for (see above); empty when it stands for none.
std::vector<HostAddress> resolveHost(const char* hostAsTyped);

// True for a dotted IPv4 address, a bracketed IPv6 literal, or a name the resolver finds an
// address of either family for.
bool hostIsResolvable(const char* hostAsTyped);

// The connect check's second step, after parseDottedAddress: the same answer as hostIsResolvable.
bool resolvesByName(const char* name);

// The socket address for a connect to address:port; returns its size.
std::size_t socketAddress(const HostAddress& address, std::uint16_t port, sockaddr_storage& out);

// "127.0.0.1", "::1", "fe80::1%1": for the status of tests and messages.
std::string addressText(const HostAddress& address);

} // namespace nameservice
