// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "NetErrorText.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace {

// One row of the phrase table. The text points at a string literal, which lives as long as the
// program, so rows need no ownership.
struct CodeText {
    int code;
    const char* text;
};

// Short phrases in the style of the Winsock error list; they reach the terminal and the status log.
constexpr CodeText kDescriptions[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10059, "Too many references"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10091, "Network subsystem is unavailable"},
    {10092, "WinSock version not supported"},
    {10093, "WinSock not initialised"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11002, "Host not found, try again"},
    {11003, "Non-recoverable name server error"},
    {11004, "No address record for this name"},
};

#ifndef _WIN32
// On Windows the system's error numbers are the Winsock codes themselves (and the C library's
// errno has no names for several of these).
struct ErrnoCode {
    // Given by its errno name in the table, since the numbers differ between systems: ECONNREFUSED
    // is 111 on Linux and 61 on macOS.
    int posix;
    int wsa;
};

// Several errno values may share one code, so the way back is not unique: EACCES and EPERM both
// become 10013, ENOBUFS and ENOMEM both 10055. The resolver's codes 11001 to 11004 have no row,
// because they do not come from errno; their phrases are reached by passing the code to
// winsockErrorText directly. A new row needs a code that kDescriptions holds, or its error still
// reads as unknown.
constexpr ErrnoCode kFromErrno[] = {
    {EINTR, 10004}, {EBADF, 10009}, {EACCES, 10013}, {EPERM, 10013}, {EFAULT, 10014},
    {EINVAL, 10022}, {EMFILE, 10024}, {ENFILE, 10024}, {EAGAIN, 10035}, {EINPROGRESS, 10036},
    {EALREADY, 10037}, {ENOTSOCK, 10038}, {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041}, {ENOPROTOOPT, 10042}, {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050}, {ENETUNREACH, 10051}, {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {ENOBUFS, 10055}, {ENOMEM, 10055}, {EISCONN, 10056},
    {ENOTCONN, 10057}, {EPIPE, 10058}, {ESHUTDOWN, 10058}, {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {ELOOP, 10062}, {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064}, {EHOSTUNREACH, 10065},
};
#endif

} // namespace

// A system error that has no Winsock counterpart keeps its own number, which then reads
// "Not a WinSock error".
int winsockCode(int posixError)
{
#ifdef _WIN32
    return posixError;
#else
    // The first match wins, so an errno value belongs in the table once.
    for (const auto& entry : kFromErrno) {
        if (entry.posix == posixError)
            return entry.wsa;
    }
    // ENOENT, for example, comes back as 2, and no phrase has that code.
    return posixError;
#endif
}

// Takes Winsock codes, not errno values: on Linux a raw 111 finds nothing here, while 10061 gives
// "Connection refused". Callers that hold an errno go through networkErrorText.
QString winsockErrorText(int wsaCode)
{
    for (const auto& entry : kDescriptions) {
        // The phrases are plain ASCII, which fromLatin1 converts unchanged; one with other
        // characters in UTF-8 would come out garbled.
        if (entry.code == wsaCode)
            return QString::fromLatin1(entry.text);
    }
    return QStringLiteral("Not a WinSock error");
}

QString networkErrorText(int posixError)
{
    // On Linux ETIMEDOUT is 110, which becomes 10060 and then "Connection timed out".
    return winsockErrorText(winsockCode(posixError));
}
