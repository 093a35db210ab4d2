// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Sockets.h"

#include "NameService.h"
#include "NetErrorText.h"
#include "SocketApi.h"
#include "TcpConnect.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <algorithm>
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

} // namespace

// A connected socket; the connect itself is TcpConnect's.
struct TSockets::Connection {
    Connection(quint64 id, UniqueSocket socket) : serial(id), fd(std::move(socket)) {}
    ~Connection()
    {
        for (QSocketNotifier* notifier : {reader, writer}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater(); // may be the notifier whose activation is running now
            }
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    qsizetype pendingSize() const { return pending.size() - pendingPos; }

    const quint64 serial;
    UniqueSocket fd;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    int receiveError = 0;       // a hard error that SReceive swallowed, reported after the data handler
    bool endSeen = false;       // a receive met the host's orderly close
    QByteArray pending;         // output the kernel has not taken yet, in order
    qsizetype pendingPos = 0;
};

TSockets::TSockets(QObject* parent)
    : QObject(parent),
      m_connect(new TcpConnect([this](UniqueSocket socket, int error) { connectFinished(std::move(socket), error); },
                               this))
{
    socketapi::startup();   // the component starts the network layer when it is made
}

TSockets::~TSockets()
{
    releaseConnection(true);
}

QString TSockets::errorDescription(int wsaCode)
{
    return winsockErrorText(wsaCode);
}

QString TSockets::errnoDescription(int systemError)
{
    return networkErrorText(systemError);
}

int TSockets::resolvePort(const QString& portText)
{
    if (portText.isEmpty() || portText.size() > kMaxPortChars)
        return -1;
    const QByteArray text = portText.toLocal8Bit();
    socketapi::startup();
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
    return m_conn ? m_conn->fd.get() : m_connect->socket();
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
    SConnect(std::nullopt);
}

void TSockets::SConnect(std::optional<std::vector<nameservice::HostAddress>> resolved)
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
    std::vector<nameservice::HostAddress> addresses;
    if (resolved) {
        addresses = std::move(*resolved);
    } else {
        const QByteArray host = IPAddr.left(kMaxHostChars).toLocal8Bit();
        addresses = nameservice::resolveHost(host.constData());
    }
    if (addresses.empty()) {
        refuse(QStringLiteral("Cannot convert host address"));
        return;
    }
    // A pending attempt (or an old session) gives way; nothing of it is reported any more.
    releaseConnection(true);
    m_connect->start(std::move(addresses), static_cast<quint16>(port),
                     std::chrono::seconds(std::clamp(Timeout, 1, kMaxTimeoutSeconds)));
}

void TSockets::connectFinished(UniqueSocket socket, int systemError)
{
    if (systemError != 0) {
        const int code = winsockCode(systemError);
        emit OnErrorOccurred(-1, code, errorDescription(code));
        return;
    }
    const int fd = socket.get();
    m_conn = std::make_unique<Connection>(m_nextSerial++, std::move(socket));
    watchConnection();
    emit OnSessionConnected(fd);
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
    applyNotifiers();
}

void TSockets::onWritable(quint64 serial)
{
    if (!isCurrent(serial))
        return;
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
    if (!m_conn || Socket < 0 || Socket != m_conn->fd.get() || Buf == nullptr || Size <= 0)
        return -1;
    for (;;) {
        const long long n = socketapi::receive(Socket, Buf, static_cast<std::size_t>(Size));
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            // Where the system reports a reset as an end (wine does), the socket still knows.
            if (const int error = socketapi::endError(Socket)) {
                m_conn->receiveError = error;
                return -1;
            }
            m_conn->endSeen = true;
            return 0;
        }
        const int error = socketapi::lastError();
        if (socketapi::interrupted(error))
            continue;
        // Reading the error clears it in the kernel, and the socket would then look closed in
        // order; keep it so the next read notification reports the reset as an error.
        if (!socketapi::wouldBlock(error))
            m_conn->receiveError = error;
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
    if (m_conn->pendingSize() == 0) {
        done = sendNow(bytes, count);
        if (done < 0) {
            Len = 0;
            return -1;
        }
    }
    if (done < count)
        m_conn->pending.append(bytes + done, count - done);
    if (m_conn->pendingSize() > kHighWater && !drainBelowHighWater()) {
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
        const long long n = socketapi::send(m_conn->fd.get(), data + done, static_cast<std::size_t>(size - done));
        if (n > 0) {
            done += n;
            continue;
        }
        const int error = n < 0 ? socketapi::lastError() : socketapi::kConnectionEnded;
        if (socketapi::interrupted(error))
            continue;
        if (socketapi::wouldBlock(error))
            break;
        fail(error);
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
        const int ready = left > 0 ? socketapi::waitWritable(m_conn->fd.get(), static_cast<int>(left)) : 0;
        const int error = ready < 0 ? socketapi::lastError() : 0;
        if (ready < 0 && socketapi::interrupted(error))
            continue;
        if (ready <= 0) {
            fail(ready == 0 ? socketapi::kTimedOut : error);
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

void TSockets::fail(int systemError)
{
    const int fd = m_conn ? m_conn->fd.get() : -1;
    releaseConnection(true);
    const int code = winsockCode(systemError);
    emit OnErrorOccurred(fd, code, errorDescription(code));
}

void TSockets::Disconnect()
{
    m_connect->cancel();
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
    // Linger zero: unsent data is discarded and the host sees a reset at once, so a session given
    // up ends with nothing stale sent after it.
    if (abortive)
        socketapi::setLingerZero(conn->fd.get());
    return conn->fd.close() == 0 ? 0 : socketapi::lastError();
}

void TSockets::applyNotifiers()
{
    if (!m_conn || !m_conn->reader)
        return;
    m_conn->reader->setEnabled(!m_receivePaused);
    m_conn->writer->setEnabled(m_conn->pendingSize() > 0);
}

void TSockets::setReceivePaused(bool paused)
{
    m_receivePaused = paused;
    applyNotifiers();
}

QString TSockets::LocalHostName() const
{
    char name[129] = {};
    socketapi::startup();
    if (::gethostname(name, 128) != 0)
        return {};
    return QString::fromLocal8Bit(name, static_cast<qsizetype>(::strnlen(name, 128)));
}
