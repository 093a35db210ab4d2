// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The OS's socket calls where POSIX and Winsock differ, for the socket parts of platform/ alone
// (TcpConnect, TSockets, the name services). Every other line of those files is the same on both.
//
// Principles of operation:
// - A socket is an int everywhere above this file: -1 for none. A Winsock SOCKET is a kernel
//   handle, and Windows keeps handles within 32 bits (sign-extended), so the int holds it whole;
//   native() gives the OS's type back for the calls made directly (::connect, getaddrinfo's kin).
// - Error numbers are the OS's own: errno values on POSIX, WSA codes on Windows (the codes the
//   error texts are listed by). lastError() reads the one of the call just made; the k* constants
//   name the few a caller produces itself.
// - Winsock works only after WSAStartup: startup() makes that call once, on first use, and a
//   guard makes the matching WSACleanup at exit. Every entry point that reaches the network layer
//   (the socket component, the connect, the name services) calls it first; on POSIX it is nothing.
// - Sockets are made non-blocking and not inherited by child processes. Nothing here raises
//   SIGPIPE: a send to a closed connection is an error number, as on Windows.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX   // windows.h's min and max macros would break std::min and std::clamp
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <functional>
#include <memory>

class QObject;

namespace socketapi {

#ifdef _WIN32
using Native = SOCKET;
inline constexpr int kTimedOut = WSAETIMEDOUT;
inline constexpr int kNotConnected = WSAENOTCONN;
inline constexpr int kNoDestination = WSAEDESTADDRREQ;
inline constexpr int kConnectionEnded = WSAESHUTDOWN;
// Sign-extends, as Windows does with a 32-bit handle: -1 becomes INVALID_SOCKET.
inline Native native(int socket) { return static_cast<Native>(static_cast<INT_PTR>(socket)); }
#else
using Native = int;
inline constexpr int kTimedOut = ETIMEDOUT;
inline constexpr int kNotConnected = ENOTCONN;
inline constexpr int kNoDestination = EDESTADDRREQ;
inline constexpr int kConnectionEnded = EPIPE;
inline Native native(int socket) { return socket; }
#endif

void startup();

// The error number of the socket call that just failed.
int lastError();
// A non-blocking call that would have had to wait.
bool wouldBlock(int error);
// A non-blocking connect that goes on in the background (on POSIX also after EINTR, which leaves
// the connect under way in the kernel exactly as EINPROGRESS does).
bool connectUnderway(int error);
// A call a signal broke off; it is simply made again. Never on Windows.
bool interrupted(int error);

// A new non-blocking TCP socket of the family (AF_INET, AF_INET6); -1 with lastError() set.
int openStream(int family);
// 0, or -1 with lastError() set. The socket is gone either way.
int closeSocket(int socket);

void setNoDelay(int socket);
// Linger on with a time of zero: the close then drops what the host has not taken and resets the
// connection.
void setLingerZero(int socket);
// The error a background connect ended with (SO_ERROR), 0 when it connected; the call's own
// error when the question cannot be asked.
int connectError(int socket);
// 0 when the socket has a peer, else the error of the query (kNotConnected while the handshake
// is still going on).
int peerError(int socket);

// Watches a connect; made before ::connect is called. `ended` runs from the event loop when the
// system says the connect has ended, with the error it reported along (0: none reported;
// connectError() and peerError() tell). POSIX: a write notifier. Windows: FD_CONNECT posted to a
// message-only window of the watch's own, with the connect's error code. Winsock (wine's, at
// least) posts FD_CONNECT only to a selection made before the connect ended, and Qt's socket
// notifiers select later, from the event loop: a refused connect would never be heard of. stop() ends the watch at once
// (then the session's notifiers may take the socket over) and is safe from inside `ended`; the
// watch is stopped when it goes.
class ConnectWatch {
public:
    ConnectWatch(int socket, QObject* context, std::function<void(int reportedError)> ended);
    ~ConnectWatch();
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;
    void stop();

    struct State;   // the platform's

private:
    State* m_state = nullptr;
};

// After a receive met the end of the stream: 0 when the host closed in order, else the error the
// connection ended with. Linux's receive reports a reset itself, so there it is always 0; wine
// reports a reset as an orderly end (FD_CLOSE without error, recv 0) and tells it only to a send,
// so on Windows a send of zero bytes asks.
int endError(int socket);

// One non-blocking receive or send: the count, 0 for the host's orderly close (receive only), or
// -1 with lastError() set.
long long receive(int socket, void* buffer, std::size_t size);
long long send(int socket, const void* data, std::size_t size);
// Waits at most timeoutMs for room to send: >0 ready (or failed: the next send tells), 0 time-out,
// -1 with lastError() set.
int waitWritable(int socket, int timeoutMs);

} // namespace socketapi
