#pragma once
// The system's IPv4 name services, as the connect check asks them: a dotted-address parse and a
// name lookup. Both block; the gateway resolves on the window thread on purpose.
#include <cstdint>
#include <optional>

namespace nameservice {

// inet_addr's reading of a dotted address; no value where it returns INADDR_NONE
// (so "255.255.255.255" gives no value, as with the classic parser).
std::optional<std::uint32_t> parseDottedAddress(const char* text);

// True when the resolver finds an IPv4 address for the name.
bool resolvesByName(const char* name);

} // namespace nameservice
