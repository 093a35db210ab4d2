// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "FaultKit.h"
#include "TerminalPty.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 residentKiB()
{
    return residentKiB(::getpid());
}

int unreadBytes(int socketFd)
{
    int count = 0;
    if (socketFd < 0 || ::ioctl(socketFd, FIONREAD, &count) != 0)
        return -1;
    return count;
}

// ---------------------------------------------------------------------------------------------
// LiveTerminal

LiveTerminal::LiveTerminal()
{
    m_master = openTerminalMaster(m_slavePath);
    if (m_master < 0) {
        pullCable();
        return;
    }
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_received.reserve(1 << 16);
    m_thread = std::thread([this] { run(); });
}

LiveTerminal::~LiveTerminal()
{
    pullCable();
}

void LiveTerminal::wake() const
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void LiveTerminal::pullCable()
{
    m_stop = true;
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    if (m_master >= 0)
        ::close(m_master);
    if (m_wake >= 0)
        ::close(m_wake);
    m_master = m_wake = -1;
}

namespace {

// Writes everything on a non-blocking descriptor within the deadline, waiting in poll.
bool writeAll(int fd, const QByteArray& bytes, QDeadlineTimer deadline, bool runEvents)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        if (runEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd out {fd, POLLOUT, 0};
        ::poll(&out, 1, runEvents ? 1 : 5);
    }
    return true;
}

} // namespace

bool LiveTerminal::type(const QByteArray& bytes, int timeoutMs)
{
    return m_master >= 0 && writeAll(m_master, bytes, QDeadlineTimer(timeoutMs), true);
}

void LiveTerminal::stall(const QByteArray& before, int ms, const QByteArray& after)
{
    {
        const std::lock_guard lock(m_mutex);
        m_stallBefore = before;
        m_stallAfter = after;
        m_stallMs = ms;
        m_stallOver = false;
    }
    wake();
}

void LiveTerminal::run()
{
    char buffer[1 << 16];
    while (!m_stop) {
        int stallMs = -1;
        QByteArray before, after;
        {
            const std::lock_guard lock(m_mutex);
            stallMs = std::exchange(m_stallMs, -1);
            before = m_stallBefore;
            after = m_stallAfter;
        }
        if (stallMs >= 0) {
            // A terminal that has sent XOFF and then reads nothing: its screen is busy.
            writeAll(m_master, before, QDeadlineTimer(2000), false);
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            writeAll(m_master, after, QDeadlineTimer(2000), false);
            m_stallOver = true;
        }
        pollfd watch[2] = {{m_master, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(watch, 2, 100) < 0 && errno != EINTR)
            return;
        if (watch[1].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
        }
        if (!(watch[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        for (;;) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                // The gateway closed its end: the master reads EIO and polls as readable until it
                // opens the line again. Do not spin on it meanwhile.
                if (n < 0 && errno == EIO)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            const std::lock_guard lock(m_mutex);
            m_received.append(buffer, n);
        }
    }
}

qsizetype LiveTerminal::receivedSize() const
{
    const std::lock_guard lock(m_mutex);
    return m_received.size();
}

QByteArray LiveTerminal::received() const
{
    const std::lock_guard lock(m_mutex);
    return QByteArray(m_received.constData(), m_received.size());
}

QByteArray LiveTerminal::take()
{
    const std::lock_guard lock(m_mutex);
    QByteArray taken(m_received.constData(), m_received.size());
    m_received.clear();
    return taken;
}

QByteArray LiveTerminal::takeUntil(const QByteArray& suffix, int timeoutMs)
{
    spinUntil([&] {
        const std::lock_guard lock(m_mutex);
        return m_received.endsWith(suffix);
    }, timeoutMs);
    return take();
}

QByteArray LiveTerminal::takeCount(qsizetype count, int timeoutMs)
{
    spinUntil([&] { return receivedSize() >= count; }, timeoutMs);
    return take();
}

QByteArray LiveTerminal::takeFor(int ms)
{
    spinFor(ms);
    return take();
}

// ---------------------------------------------------------------------------------------------
// LoopbackPeer

LoopbackPeer::LoopbackPeer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer()
{
    close();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool LoopbackPeer::accept(int timeoutMs)
{
    return spinUntil([&] {
        if (m_client < 0)
            m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return m_client >= 0;
    }, timeoutMs);
}

bool LoopbackPeer::sendAll(const QByteArray& bytes, int timeoutMs)
{
    if (m_client < 0)
        return false;
    qsizetype done = 0;
    return spinUntil([&] {
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_client, bytes.constData() + done, size_t(bytes.size() - done),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            done += n;
        }
        pump();   // the gateway's replies must not back up behind our sends
        return done == bytes.size();
    }, timeoutMs);
}

bool LoopbackPeer::delivered(int timeoutMs)
{
    return spinUntil([&] {
        int unacknowledged = 0;
        return m_client >= 0 && ::ioctl(m_client, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }, timeoutMs);
}

void LoopbackPeer::pump()
{
    if (m_client < 0 || m_ended)
        return;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(m_client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            m_ended = true;
        return;
    }
}

QByteArray LoopbackPeer::received()
{
    pump();
    return m_received;
}

bool LoopbackPeer::waitForReceived(qsizetype count, int timeoutMs)
{
    return spinUntil([&] {
        pump();
        return m_received.size() >= count;
    }, timeoutMs);
}

QByteArray LoopbackPeer::take()
{
    pump();
    return std::exchange(m_received, QByteArray());
}

bool LoopbackPeer::closedByGateway()
{
    pump();
    return m_ended;
}

void LoopbackPeer::close()
{
    if (m_client >= 0)
        ::close(m_client);
    m_client = -1;
    m_ended = false;
}

void LoopbackPeer::reset()
{
    if (m_client < 0)
        return;
    const linger abortive {1, 0};
    ::setsockopt(m_client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

// ---------------------------------------------------------------------------------------------
// SilentAddress

namespace {

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

bool connects(int fd, int timeoutMs)
{
    pollfd watch {fd, POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof error;
    return ::poll(&watch, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
        && error == 0;
}

} // namespace

SilentAddress::~SilentAddress()
{
    for (int fd : {m_listener, m_queued})
        if (fd >= 0)
            ::close(fd);
}

bool SilentAddress::make()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 0) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    // Backlog 0 holds one connection that nobody accepts; the kernel drops every SYN after it.
    m_queued = connectTo(m_port);
    if (!connects(m_queued, 2000))
        return false;
    const int probe = connectTo(m_port);
    const bool silent = !connects(probe, 500);
    ::close(probe);
    return silent;
}

void SilentAddress::open()
{
    const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0)
        ::close(accepted);
    if (m_queued >= 0)
        ::close(std::exchange(m_queued, -1));
}

bool SilentAddress::anyoneArrived() const
{
    const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0)
        return false;
    ::close(accepted);
    return true;
}

// ---------------------------------------------------------------------------------------------
// GatewayProcess

GatewayProcess::GatewayProcess(const QString& program, const QStringList& wrapper)
{
    if (wrapper.isEmpty()) {
        m_process.setProgram(program);
    } else {
        m_process.setProgram(wrapper.first());
        m_process.setArguments(wrapper.mid(1) + QStringList{program});
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardOutputFile(QProcess::nullDevice());
}

GatewayProcess::~GatewayProcess()
{
    if (running()) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

namespace {

bool catchesSignal(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signalNumber - 1)));
        }
    }
    return false;
}

} // namespace

bool GatewayProcess::start(int timeoutMs)
{
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    // A wrapper such as setpriv execs the gateway in the same process, so its pid is the gateway's.
    return spinUntil([&] { return !running() || catchesSignal(pid(), SIGTERM); }, timeoutMs) && running();
}

qint64 GatewayProcess::pid() const
{
    return m_process.processId();
}

void GatewayProcess::signal(int signalNumber)
{
    if (running())
        ::kill(pid_t(pid()), signalNumber);
}

bool GatewayProcess::waitForExit(int timeoutMs)
{
    spinUntil([&] { return !running(); }, timeoutMs);
    standardError();
    return !running();
}

QByteArray GatewayProcess::standardError()
{
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

bool GatewayProcess::waitForStandardError(const QByteArray& text, int timeoutMs)
{
    return spinUntil([&] { return standardError().contains(text); }, timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// /proc

QList<quint64> socketInodes(qint64 pid)
{
    QList<quint64> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        // QFile::symLinkTarget makes "socket:[123]" an absolute path; read the link as it is.
        char buffer[128] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(name));
        const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer - 1);
        const QByteArray text(buffer, n > 0 ? int(n) : 0);
        if (text.startsWith("socket:[") && text.endsWith("]"))
            inodes << text.mid(8, text.size() - 9).toULongLong();
    }
    return inodes;
}

QList<quint64> listeningInodes()
{
    QList<quint64> inodes;
    // Columns: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...; st 0A is LISTEN.
    const auto collect = [&](const char* table, bool onlyListening) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10)
                continue;
            if (!onlyListening || fields[3] == "0A")
                inodes << fields[9].toULongLong();
        }
    };
    collect("/proc/net/tcp", true);
    collect("/proc/net/tcp6", true);
    collect("/proc/net/udp", false);
    collect("/proc/net/udp6", false);
    return inodes;
}
