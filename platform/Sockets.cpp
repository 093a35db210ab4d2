// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Sockets.h"

#include "NameService.h"
#include "PosixFile.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace {

constexpr qsizetype kMaxHostChars = 255;  // the component's host buffer holds 255 characters and a zero
constexpr qsizetype kMaxPortChars = 31;   // and its port buffer 31
constexpr qsizetype kHighWater = 1 << 20; // queued output above this makes a send wait for the socket
constexpr int kMaxTimeoutSeconds = 24 * 3600;
const QString kBoxCaption = QStringLiteral("WINSOCK ERROR");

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

struct ErrnoCode {
    int posix;
    int wsa;
};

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

// A system error that has no Winsock counterpart keeps its own number, which then reads
// "Not a WinSock error".
int winsockCode(int posixError)
{
    for (const auto& entry : kFromErrno) {
        if (entry.posix == posixError)
            return entry.wsa;
    }
    return posixError;
}

// Linger on, with a time of zero: close() then drops what the host has not taken and resets the
// connection, so a session given up ends at once, with nothing stale sent after it.
void setLingerZero(int fd)
{
    const linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

} // namespace

struct TSockets::Connection {
    enum class State { Connecting, Connected };

    Connection(quint64 id, int socketFd) : serial(id), fd(socketFd) {}
    ~Connection()
    {
        for (QSocketNotifier* notifier : {reader, writer}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater(); // may be the notifier whose activation is running now
            }
        }
        if (connectTimer) {
            connectTimer->stop();
            connectTimer->deleteLater();
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    qsizetype pendingSize() const { return pending.size() - pendingPos; }

    const quint64 serial;
    UniqueFd fd;
    State state = State::Connecting;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    QTimer* connectTimer = nullptr; // bounds this address's attempt while others remain to be tried
    std::vector<nameservice::HostAddress> untried; // the host's further addresses, in the resolver's order
    quint16 port = 0;
    bool outcomePosted = false; // the connect's outcome was known at once and is on its way as a queued call
    int receiveError = 0;       // a hard error that SReceive swallowed, reported after the data handler
    bool endSeen = false;       // a receive met the host's orderly close
    QByteArray pending;         // output the kernel has not taken yet, in order
    qsizetype pendingPos = 0;
};

TSockets::TSockets(QObject* parent) : QObject(parent) {}

TSockets::~TSockets()
{
    releaseConnection(true);
}

QString TSockets::errorDescription(int wsaCode)
{
    for (const auto& entry : kDescriptions) {
        if (entry.code == wsaCode)
            return QString::fromLatin1(entry.text);
    }
    return QStringLiteral("Not a WinSock error");
}

QString TSockets::errnoDescription(int posixError)
{
    return errorDescription(winsockCode(posixError));
}

int TSockets::resolvePort(const QString& portText)
{
    if (portText.isEmpty() || portText.size() > kMaxPortChars)
        return -1;
    const QByteArray text = portText.toLocal8Bit();
    if (const servent* service = ::getservbyname(text.constData(), "tcp"))
        return ntohs(static_cast<uint16_t>(service->s_port));
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > 65535)
            return -1;
    }
    return value;
}

int TSockets::socketValue() const
{
    return m_conn ? m_conn->fd.get() : -1;
}

bool TSockets::isCurrent(quint64 serial) const
{
    return m_conn && m_conn->serial == serial;
}

void TSockets::refuse(const QString& text)
{
    if (showMessage) {
        showMessage(kBoxCaption, text);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", qPrintable(kBoxCaption), qPrintable(text));
}

void TSockets::SConnect()
{
    if (Port.isEmpty()) {
        refuse(QStringLiteral("No Port Specified"));
        return;
    }
    if (IPAddr.isEmpty()) {
        refuse(QStringLiteral("No IP Address Specified"));
        return;
    }
    const int port = resolvePort(Port);
    if (port < 0) {
        refuse(QStringLiteral("Cannot convert port '%1'").arg(Port));
        return;
    }
    const QByteArray host = IPAddr.left(kMaxHostChars).toLocal8Bit();
    std::vector<nameservice::HostAddress> addresses = nameservice::resolveHost(host.constData());
    if (addresses.empty()) {
        refuse(QStringLiteral("Cannot convert host address"));
        return;
    }
    // A pending attempt (or an old session) gives way; nothing of it is reported any more.
    releaseConnection(true);
    connectToFirst(std::move(addresses), static_cast<quint16>(port), 0);
}

// Starts the connect to the first address that takes one; the others stay for when it fails.
// Whatever happens, the outcome of the whole attempt arrives from the event loop: a failure known
// at once moves on to the next address here, and only the last one's is posted.
void TSockets::connectToFirst(std::vector<nameservice::HostAddress> addresses, quint16 port, int lastError)
{
    std::size_t next = 0;
    while (next < addresses.size()) {
        const nameservice::HostAddress address = addresses[next++];
        const bool v6 = address.family == nameservice::HostAddress::Family::IPv6;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        const quint64 serial = m_nextSerial++;
        m_conn = std::make_unique<Connection>(serial, fd);
        m_conn->untried.assign(addresses.begin() + static_cast<std::ptrdiff_t>(next), addresses.end());
        m_conn->port = port;

        sockaddr_storage target{};
        const auto size = socklen_t(nameservice::socketAddress(address, port, target));
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), size);
        const int connectError = rc == 0 ? 0 : errno;
        if (connectError == EINPROGRESS || connectError == EINTR) {
            watchConnection();
            return;
        }
        if (connectError != 0 && !m_conn->untried.empty()) {
            lastError = connectError;
            releaseConnection(true);
            continue;
        }
        // Known at once (a loopback connect can be): still delivered from the event loop, so the
        // caller has finished its own steps before the outcome arrives.
        postOutcome(connectError);
        watchConnection();
        return;
    }
    // Not one address gave a socket: the attempt still ends in one event.
    m_conn = std::make_unique<Connection>(m_nextSerial++, -1);
    postOutcome(lastError);
}

void TSockets::postOutcome(int posixError)
{
    const quint64 serial = m_conn->serial;
    m_conn->outcomePosted = true;
    QMetaObject::invokeMethod(
        this, [this, serial, posixError] { finishConnect(serial, posixError); }, Qt::QueuedConnection);
}

void TSockets::watchConnection()
{
    Connection& conn = *m_conn;
    const quint64 serial = conn.serial;
    conn.reader = new QSocketNotifier(conn.fd.get(), QSocketNotifier::Read, this);
    conn.writer = new QSocketNotifier(conn.fd.get(), QSocketNotifier::Write, this);
    conn.reader->setEnabled(false);
    conn.writer->setEnabled(false);
    connect(conn.reader, &QSocketNotifier::activated, this, [this, serial] { onReadable(serial); });
    connect(conn.writer, &QSocketNotifier::activated, this, [this, serial] { onWritable(serial); });
    // The last address has no time limit of its own: like a host with one address, it waits for
    // the network layer's verdict.
    if (!conn.untried.empty() && !conn.outcomePosted) {
        conn.connectTimer = new QTimer(this);
        conn.connectTimer->setSingleShot(true);
        connect(conn.connectTimer, &QTimer::timeout, this, [this, serial] { finishConnect(serial, ETIMEDOUT); });
        conn.connectTimer->start(std::chrono::seconds(std::clamp(Timeout, 1, kMaxTimeoutSeconds)));
    }
    applyNotifiers();
}

void TSockets::finishConnect(quint64 serial, int posixError)
{
    if (!isCurrent(serial) || m_conn->state != Connection::State::Connecting)
        return;
    if (posixError != 0) {
        if (m_conn->untried.empty()) {
            fail(posixError);
            return;
        }
        std::vector<nameservice::HostAddress> rest = std::move(m_conn->untried);
        const quint16 port = m_conn->port;
        releaseConnection(true);
        connectToFirst(std::move(rest), port, posixError);
        return;
    }
    m_conn->state = Connection::State::Connected;
    if (m_conn->connectTimer)
        m_conn->connectTimer->stop();
    applyNotifiers();
    emit OnSessionConnected(m_conn->fd.get());
}

void TSockets::onWritable(quint64 serial)
{
    if (!isCurrent(serial))
        return;
    if (m_conn->state == Connection::State::Connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(m_conn->fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        if (error == 0 && ::getpeername(m_conn->fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0
            && errno == ENOTCONN)
            return; // woken before the handshake ended
        finishConnect(serial, error);
        return;
    }
    if (flushPending())
        applyNotifiers();
}

// One notification, one receive: the data handler makes it. The host's orderly close is that
// receive's 0 (the notification after its last bytes), an error is what that receive met; either
// is reported as soon as the handler has returned, so the closing texts come after its output.
void TSockets::onReadable(quint64 serial)
{
    if (!isCurrent(serial))
        return;
    if (const int swallowed = std::exchange(m_conn->receiveError, 0)) {
        fail(swallowed);
        return;
    }
    if (!m_conn->endSeen) {
        emit OnDataAvailable(m_conn->fd.get());
        // The handler may have run a nested event loop that dropped or replaced this socket, or
        // paused receiving; then what is left waits for its own notification.
        if (!isCurrent(serial) || m_receivePaused)
            return;
        if (const int swallowed = std::exchange(m_conn->receiveError, 0)) {
            fail(swallowed);
            return;
        }
        if (!m_conn->endSeen)
            return;
    }
    const int fd = m_conn->fd.get();
    releaseConnection(false);
    emit OnSessionClosed(fd);
}

int TSockets::SReceive(int Socket, void* Buf, int& Size)
{
    if (!m_conn || Socket < 0 || Socket != m_conn->fd.get() || m_conn->state != Connection::State::Connected
        || Buf == nullptr || Size <= 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(Socket, Buf, static_cast<size_t>(Size), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            m_conn->endSeen = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        // Reading the error clears it in the kernel, and the socket would then look closed in
        // order; keep it so the next read notification reports the reset as an error.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            m_conn->receiveError = errno;
        return -1;
    }
}

int TSockets::SSend(int Socket, const void* Data, int& Len)
{
    if (!m_conn || Socket < 0 || Socket != m_conn->fd.get() || Data == nullptr || Len <= 0) {
        Len = 0;
        return 0;
    }
    const char* bytes = static_cast<const char*>(Data);
    const qsizetype count = Len;
    qsizetype done = 0;
    if (m_conn->state == Connection::State::Connected && m_conn->pendingSize() == 0) {
        done = sendNow(bytes, count);
        if (done < 0) {
            Len = 0;
            return -1;
        }
    }
    if (done < count)
        m_conn->pending.append(bytes + done, count - done);
    if (m_conn->state == Connection::State::Connected && m_conn->pendingSize() > kHighWater
        && !drainBelowHighWater()) {
        Len = 0;
        return -1;
    }
    applyNotifiers();
    return Len;
}

void TSockets::SetText(const QByteArray& S)
{
    if (!m_conn || S.isEmpty())
        return;
    int len = static_cast<int>(std::min<qsizetype>(S.size(), std::numeric_limits<int>::max()));
    SSend(m_conn->fd.get(), S.constData(), len);
}

// Sends as much as the kernel takes at once. Returns that count, or -1 when the socket failed
// (the error event has been raised then).
qsizetype TSockets::sendNow(const char* data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::send(m_conn->fd.get(), data + done, static_cast<size_t>(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(n < 0 ? errno : EPIPE);
        return -1;
    }
    return done;
}

bool TSockets::flushPending()
{
    Connection& conn = *m_conn;
    const qsizetype sent = sendNow(conn.pending.constData() + conn.pendingPos, conn.pendingSize());
    if (sent < 0)
        return false;
    conn.pendingPos += sent;
    if (conn.pendingSize() == 0) {
        conn.pending.clear();
        conn.pendingPos = 0;
    } else if (conn.pendingPos > conn.pending.size() / 2) {
        conn.pending.remove(0, conn.pendingPos); // compacting only past half keeps the copying linear
        conn.pendingPos = 0;
    }
    return true;
}

// Waits without dispatching events: a caller that keeps sending faster than the host reads is
// held here rather than growing the queue without bound.
bool TSockets::drainBelowHighWater()
{
    using Clock = std::chrono::steady_clock;
    const auto patience = std::chrono::seconds(std::clamp(Timeout, 1, kMaxTimeoutSeconds));
    auto deadline = Clock::now() + patience;
    while (m_conn->pendingSize() > kHighWater) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch{m_conn->fd.get(), POLLOUT, 0};
        const int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            fail(ready == 0 ? ETIMEDOUT : errno);
            return false;
        }
        const qsizetype before = m_conn->pendingSize();
        if (!flushPending())
            return false;
        if (m_conn->pendingSize() < before)
            deadline = Clock::now() + patience;
    }
    return true;
}

void TSockets::fail(int posixError)
{
    const int fd = m_conn ? m_conn->fd.get() : -1;
    releaseConnection(true);
    const int code = winsockCode(posixError);
    emit OnErrorOccurred(fd, code, errorDescription(code));
}

void TSockets::Disconnect()
{
    if (!m_conn)
        return;
    const int fd = m_conn->fd.get();
    if (const int closeError = releaseConnection(true)) {
        const int code = winsockCode(closeError);
        emit OnErrorOccurred(fd, code, errorDescription(code));
    }
}

// Drops the current socket before anything is reported, so handlers that run afterwards see no
// socket and no notification of the old one can arrive.
int TSockets::releaseConnection(bool abortive)
{
    const std::unique_ptr<Connection> conn = std::move(m_conn);
    if (!conn)
        return 0;
    if (!conn->fd.valid())
        return 0; // an attempt that never got a socket
    if (abortive)
        setLingerZero(conn->fd.get()); // unsent data is discarded and the host sees a reset at once
    return conn->fd.close() == 0 ? 0 : errno;
}

void TSockets::applyNotifiers()
{
    if (!m_conn || !m_conn->reader)
        return;
    const bool connected = m_conn->state == Connection::State::Connected;
    m_conn->reader->setEnabled(connected && !m_receivePaused);
    m_conn->writer->setEnabled(connected ? m_conn->pendingSize() > 0 : !m_conn->outcomePosted);
}

void TSockets::setReceivePaused(bool paused)
{
    m_receivePaused = paused;
    applyNotifiers();
}

QString TSockets::LocalHostName() const
{
    char name[129] = {};
    if (::gethostname(name, 128) != 0)
        return {};
    return QString::fromLocal8Bit(name, static_cast<qsizetype>(::strnlen(name, 128)));
}
