// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SocketApi.h"
#include "UniqueSocket.h"

#include <QSocketNotifier>

#include <algorithm>
#include <climits>

#ifndef _WIN32
#include <poll.h>
#endif

namespace socketapi {

#ifdef _WIN32

namespace {

// The most one call moves: Winsock counts in int.
int callSize(std::size_t size)
{
    // A larger buffer is cut to 2147483647 bytes, so the count that comes back can be short of
    // what was asked and the caller goes on from there.
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

// Winsock for the whole run: started by the first socket user, cleaned up at exit.
class WinsockGuard {
public:
    WinsockGuard()
    {
        WSADATA data{};
        // Kept because WSACleanup must balance a WSAStartup that succeeded; after a failed one the
        // destructor leaves it out.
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
    // The narrowing loses nothing that native() cannot restore: INVALID_SOCKET becomes -1, and
    // sign extension turns -1 back into INVALID_SOCKET.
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
        // closesocket may overwrite the thread's last error, so the code of the failed ioctlsocket
        // is put back for the caller's lastError().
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
    // Switches off Nagle's algorithm, so a small write goes out without waiting for the
    // acknowledgement of the one before. A failure is ignored: the connection works without it,
    // only slower.
    const BOOL one = TRUE;
    ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setLingerZero(int socket)
{
    // The fields are l_onoff = 1 and l_linger = 0: lingering is on, with no time, whatever the
    // variable's name suggests.
    const linger off{1, 0};
    ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
}

int connectError(int socket)
{
    int error = 0;
    int size = sizeof error;
    // Reading SO_ERROR also clears it, so a second call would answer 0 for the same failed
    // connect. Ask once and keep the result.
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return ::WSAGetLastError();
    return error;
}

// SO_ERROR reads 0 both for a connect that succeeded and for one still going on; asking for the
// peer tells the two apart. The address itself is not used.
int peerError(int socket)
{
    sockaddr_storage peer{};
    int size = sizeof peer;
    if (::getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return ::WSAGetLastError();
    return 0;
}

// A message-only window per watch: a message posted for an earlier watch, even one for a socket
// whose handle value came back, finds its window gone.
constexpr UINT kConnectMessage = WM_APP + 0x4b;

// Owned by the watch, while the window only borrows it through GWLP_USERDATA. That pointer is
// therefore zeroed in stop() before the state is deleted.
struct ConnectWatch::State {
    SOCKET socket;
    HWND window = nullptr;
    std::function<void(int)> ended;
};

namespace {

LRESULT CALLBACK connectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kConnectMessage)
        return ::DefWindowProcW(window, message, wParam, lParam);
    const auto* state = reinterpret_cast<const ConnectWatch::State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state && WSAGETSELECTEVENT(lParam) == FD_CONNECT && wParam == state->socket) {
        // stop() deletes the state and the function stored in it, so a copy is run that lives
        // until the call returns.
        const std::function<void(int)> ended = state->ended;   // the call may end the watch
        ended(WSAGETSELECTERROR(lParam));
    }
    return 0;
}

const wchar_t* connectWindowClass()
{
    // The static's initializer registers the class once for the process, even when two threads
    // make their first watch together.
    static const wchar_t* const name = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = connectWindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"KolvaneConnectWatch";
        ::RegisterClassW(&windowClass);
        return windowClass.lpszClassName;
    }();
    return name;
}

} // namespace

ConnectWatch::ConnectWatch(int socket, QObject*, std::function<void(int)> ended)
    : m_state(new State{native(socket), nullptr, std::move(ended)})
{
    // The window is given its state before the selection is made, so the first FD_CONNECT already
    // finds whom to call.
    m_state->window = ::CreateWindowW(connectWindowClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      ::GetModuleHandleW(nullptr), nullptr);
    if (!m_state->window)
        return;   // never ends by itself then: the caller's time limit, or the next attempt, does
    ::SetWindowLongPtrW(m_state->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_state));
    ::WSAAsyncSelect(m_state->socket, m_state->window, kConnectMessage, FD_CONNECT);
}

void ConnectWatch::stop()
{
    // The member is cleared first, so a second stop(), such as the destructor's, finds null and
    // does nothing.
    State* state = std::exchange(m_state, nullptr);
    if (!state)
        return;
    if (state->window) {
        // A socket has one selection at a time: this one ends before the session's notifiers
        // make theirs.
        ::WSAAsyncSelect(state->socket, state->window, 0, 0);
        ::SetWindowLongPtrW(state->window, GWLP_USERDATA, 0);
        ::DestroyWindow(state->window);
    }
    delete state;
}

int endError(int socket)
{
    if (::send(native(socket), "", 0, 0) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    // Just these three codes mean a broken connection. Another failure of the probe,
    // WSAEWOULDBLOCK for one, counts as an orderly end.
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET ? error : 0;
}

// A size of zero would give 0, which reads as the host's close, so ask for at least one byte;
// SReceive refuses anything less.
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
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 µs.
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
    // The flags take effect as the socket is made, leaving no gap in which a child started by
    // another thread could inherit it.
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int closeSocket(int socket)
{
    // Not repeated after EINTR: Linux has released the descriptor by then, and its number may
    // already belong to another file.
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

struct ConnectWatch::State {
    QSocketNotifier* notifier;   // deleted later: it may be the one whose activation is running
};

// The context is the notifier's parent and deletes it when it goes, so the watch has to be stopped
// before its context is destroyed.
ConnectWatch::ConnectWatch(int socket, QObject* context, std::function<void(int)> ended)
    : m_state(new State{new QSocketNotifier(socket, QSocketNotifier::Write, context)})
{
    // The callback lives in the notifier's own connection, so it outlasts a stop() made from
    // inside it. A connected socket stays writable, and the notifier fires again and again until
    // it is stopped.
    QObject::connect(m_state->notifier, &QSocketNotifier::activated, m_state->notifier,
                     [ended = std::move(ended)] { ended(0); });
}

void ConnectWatch::stop()
{
    if (State* state = std::exchange(m_state, nullptr)) {
        // deleteLater acts only when the event loop gets to it; disabling frees the descriptor at
        // once for the session's own write notifier.
        state->notifier->setEnabled(false);
        state->notifier->deleteLater();
        delete state;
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
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE, which by default
    // ends the process; with it the call fails with EPIPE.
    return ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int waitWritable(int socket, int timeoutMs)
{
    pollfd watch{socket, POLLOUT, 0};
    // poll reports POLLERR and POLLHUP unasked, so a broken socket also counts as ready. A signal
    // gives -1 with EINTR, after which drainBelowHighWater works out the time left and waits
    // again. A negative time would wait without end.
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
    // Closing may change the last error, so it is saved and restored: a socket dropped on an error
    // path leaves the code its caller is about to read.
    const int saved = ::WSAGetLastError();
    if (m_socket >= 0)
        ::closesocket(socketapi::native(m_socket));
    m_socket = socket;
    ::WSASetLastError(saved);
}

int UniqueSocket::close()
{
    // The member is -1 before the close is tried, so even a failed close is not repeated by a
    // later reset(). With no socket held, closesocket gets INVALID_SOCKET and the result is -1;
    // releaseConnection asks valid() first.
    return socketapi::closeSocket(std::exchange(m_socket, -1));
}
#endif
