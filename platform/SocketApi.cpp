// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SocketApi.h"
#include "UniqueSocket.h"

#include <QSocketNotifier>

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <QWinEventNotifier>
#else
#include <poll.h>
#endif

namespace socketapi {

#ifdef _WIN32

namespace {

// The most one call moves: Winsock counts in int.
int callSize(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

// Winsock for the whole run: started by the first socket user, cleaned up at exit.
class WinsockGuard {
public:
    WinsockGuard()
    {
        WSADATA data{};
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockGuard()
    {
        if (m_started)
            ::WSACleanup();
    }
    WinsockGuard(const WinsockGuard&) = delete;
    WinsockGuard& operator=(const WinsockGuard&) = delete;

private:
    bool m_started = false;
};

int fromNative(SOCKET socket)
{
    return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

} // namespace

void startup()
{
    static const WinsockGuard guard;   // made once, thread-safe, by whoever comes first
}

int lastError()
{
    return ::WSAGetLastError();
}

bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

// A non-blocking connect answers WSAEWOULDBLOCK while it goes on.
bool connectUnderway(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

bool interrupted(int)
{
    return false;
}

int openStream(int family)
{
    startup();
    SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL)   // a system without the inherit flag
        socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET)
        return -1;
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(socket);
        ::WSASetLastError(error);
        return -1;
    }
    return fromNative(socket);
}

int closeSocket(int socket)
{
    return ::closesocket(native(socket)) == 0 ? 0 : -1;
}

void setNoDelay(int socket)
{
    const BOOL one = TRUE;
    ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setLingerZero(int socket)
{
    const linger off{1, 0};
    ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
}

int connectError(int socket)
{
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return ::WSAGetLastError();
    return error;
}

int peerError(int socket)
{
    sockaddr_storage peer{};
    int size = sizeof peer;
    if (::getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return ::WSAGetLastError();
    return 0;
}

namespace {

// The connect's event object lives as long as the notifier that waits on it.
class ConnectEvent : public QObject {
public:
    ConnectEvent(int socket, QObject* parent, std::function<void(int)> ended)
        : QObject(parent), m_socket(socket), m_event(::WSACreateEvent())
    {
        if (m_event == WSA_INVALID_EVENT || ::WSAEventSelect(native(socket), m_event, FD_CONNECT) != 0)
            return;   // never ends by itself then: the caller's time limit, or the next attempt, does
        m_notifier = new QWinEventNotifier(m_event, this);
        connect(m_notifier, &QWinEventNotifier::activated, this, [this, ended = std::move(ended)] {
            WSANETWORKEVENTS events{};
            if (::WSAEnumNetworkEvents(native(m_socket), m_event, &events) != 0 || !(events.lNetworkEvents & FD_CONNECT))
                return;
            ended(events.iErrorCode[FD_CONNECT_BIT]);
        });
    }
    ~ConnectEvent() override
    {
        delete m_notifier;   // before the event it waits on is closed
        if (m_event != WSA_INVALID_EVENT)
            ::WSACloseEvent(m_event);
    }
    // Ends the event selection now: a socket has one selection at a time, and the session's
    // notifiers make theirs next.
    void stop()
    {
        if (m_notifier)
            m_notifier->setEnabled(false);
        ::WSAEventSelect(native(m_socket), nullptr, 0);
    }

private:
    int m_socket;
    WSAEVENT m_event;
    QWinEventNotifier* m_notifier = nullptr;
};

} // namespace

ConnectWatch::ConnectWatch(int socket, QObject* context, std::function<void(int)> ended)
    : m_notifier(new ConnectEvent(socket, context, std::move(ended)))
{
}

void ConnectWatch::stop()
{
    if (auto* watch = static_cast<ConnectEvent*>(std::exchange(m_notifier, nullptr))) {
        watch->stop();
        watch->deleteLater();
    }
}

int endError(int socket)
{
    if (::send(native(socket), "", 0, 0) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET ? error : 0;
}

long long receive(int socket, void* buffer, std::size_t size)
{
    const int n = ::recv(native(socket), static_cast<char*>(buffer), callSize(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long long send(int socket, const void* data, std::size_t size)
{
    const int n = ::send(native(socket), static_cast<const char*>(data), callSize(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int waitWritable(int socket, int timeoutMs)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native(socket), &writable);
    FD_SET(native(socket), &failed);
    timeval patience{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &patience);   // the first argument is ignored
    return ready == SOCKET_ERROR ? -1 : ready;
}

#else

void startup() {}

int lastError()
{
    return errno;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool connectUnderway(int error)
{
    return error == EINPROGRESS || error == EINTR;
}

bool interrupted(int error)
{
    return error == EINTR;
}

int openStream(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int closeSocket(int socket)
{
    return ::close(socket);
}

void setNoDelay(int socket)
{
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setLingerZero(int socket)
{
    const linger off{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

int connectError(int socket)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

int peerError(int socket)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return errno;
    return 0;
}

ConnectWatch::ConnectWatch(int socket, QObject* context, std::function<void(int)> ended)
{
    auto* notifier = new QSocketNotifier(socket, QSocketNotifier::Write, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [ended = std::move(ended)] { ended(0); });
    m_notifier = notifier;
}

void ConnectWatch::stop()
{
    if (auto* notifier = static_cast<QSocketNotifier*>(std::exchange(m_notifier, nullptr))) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
}

int endError(int)
{
    return 0;
}

long long receive(int socket, void* buffer, std::size_t size)
{
    return ::recv(socket, buffer, size, MSG_DONTWAIT);
}

long long send(int socket, const void* data, std::size_t size)
{
    return ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int waitWritable(int socket, int timeoutMs)
{
    pollfd watch{socket, POLLOUT, 0};
    return ::poll(&watch, 1, timeoutMs);
}

#endif

ConnectWatch::~ConnectWatch()
{
    stop();
}

} // namespace socketapi

#ifdef _WIN32
void UniqueSocket::reset(int socket)
{
    const int saved = ::WSAGetLastError();
    if (m_socket >= 0)
        ::closesocket(socketapi::native(m_socket));
    m_socket = socket;
    ::WSASetLastError(saved);
}

int UniqueSocket::close()
{
    return socketapi::closeSocket(std::exchange(m_socket, -1));
}
#endif
