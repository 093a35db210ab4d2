#include "NameService.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace nameservice {

std::optional<std::uint32_t> parseDottedAddress(const char* text)
{
    const in_addr_t address = inet_addr(text);
    if (address == INADDR_NONE)
        return std::nullopt;
    return address;
}

bool resolvesByName(const char* name)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    return rc == 0;
}

} // namespace nameservice
