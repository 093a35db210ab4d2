// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "FaultKit.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Gives fault tests their measurements and their difficult surroundings on Linux. Processor time,
// memory, descriptors and sockets are read from /proc and system calls, with a process id for
// another process or without one for the test itself. SilentAddress provides a loopback port that
// leaves connection attempts unanswered until open() is called. GatewayProcess runs the program
// under test and collects its error output, and DatagramSocket receives messages on a Unix socket
// path. The inode lists from socketInodes() and listeningInodes() can be matched to find which
// listening sockets a process holds.
double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system time are added, whole seconds and microseconds apart: 1 s + 2 s and 300000 +
    // 900000 microseconds give 4.2.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSeconds(qint64 pid)
{
    // The process may have ended already; then the file cannot be opened and -1 tells this apart
    // from zero seconds used.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name in parentheses may hold spaces: fields are counted after its ")".
    const QByteArray text = stat.readAll();
    // Skipping the ")" and the space makes the state letter, field 3 of the line, index 0. Field
    // 14 is therefore index 11 and field 15 index 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:  1234 kB" gives 1234. A process that has ended but is not yet reaped
    // has no such line, and the result is then -1.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 residentKiB()
{
    return residentKiB(::getpid());
}

int openDescriptors(qint64 pid)
{
    // QDir::System is needed for descriptors that are sockets or pipes, which are not regular
    // files. For the calling process the count includes the descriptor used to read the folder, so
    // compare two counts rather than rely on one.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

int openDescriptors()
{
    return openDescriptors(::getpid());
}

int unreadBytes(int socketFd)
{
    int count = 0;
    // Counts bytes without taking them from the socket. Zero means that nothing is waiting, -1
    // that the descriptor is not usable.
    if (socketFd < 0 || ::ioctl(socketFd, FIONREAD, &count) != 0)
        return -1;
    return count;
}

// ---------------------------------------------------------------------------------------------
// SilentAddress

namespace {

int connectTo(quint16 port)
{
    // Non-blocking, so connect returns while the handshake is still under way; connects() tells
    // how it ended. The caller owns the descriptor and must close it.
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
    // A socket becomes writable when its connection fails as well as when it succeeds, so SO_ERROR
    // has to be read to tell the two apart. A timeout makes poll return 0 and counts as not
    // connected.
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
    // On failure the descriptors stay in the members, and the destructor closes them.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so the kernel picks a free one and getsockname tells which.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 0) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    // Backlog 0 holds one connection that nobody accepts; the kernel drops every SYN after it.
    m_queued = connectTo(m_port);
    // The first connection must be complete before the probe starts, or the probe could take the
    // only place in the queue.
    if (!connects(m_queued, 2000))
        return false;
    // Checks that the address really is silent: a further connection must not complete within half
    // a second.
    const int probe = connectTo(m_port);
    const bool silent = !connects(probe, 500);
    ::close(probe);
    return silent;
}

void SilentAddress::open()
{
    // Taking the filler connection out of the queue frees its place, so a client that repeats its
    // SYN can now get through. The listener is non-blocking, so an empty queue does not hold the
    // test up.
    const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0)
        ::close(accepted);
    // The member is set to -1 so that the destructor does not close the same number again.
    if (m_queued >= 0)
        ::close(std::exchange(m_queued, -1));
}

bool SilentAddress::anyoneArrived() const
{
    // Takes the connection out of the queue and closes it, so each arrival is reported once.
    // Before open() the filler connection itself would be found here.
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
        // A wrapper list of w, a, b runs "w a b program": its first entry is started and the
        // gateway's path becomes the last argument.
        m_process.setProgram(wrapper.first());
        m_process.setArguments(wrapper.mid(1) + QStringList{program});
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardOutputFile(QProcess::nullDevice());
}

GatewayProcess::~GatewayProcess()
{
    // Kills outright, since a gateway in a fault test may not react to a polite signal, and waits
    // so that the process is reaped.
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
            // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so its bit is
            // 0x4000.
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signalNumber - 1)));
        }
    }
    return false;
}

} // namespace

bool GatewayProcess::start(int timeoutMs)
{
    // Being started is not enough: until the gateway has its SIGTERM handler, that signal would
    // simply kill it. The wait also ends when the process exits early, which is why running() is
    // checked once more for the result.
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
    // Without a running process the id is 0, and kill() with 0 would signal the test's own process
    // group.
    if (running())
        ::kill(pid_t(pid()), signalNumber);
}

bool GatewayProcess::waitForExit(int timeoutMs)
{
    spinUntil([&] { return !running(); }, timeoutMs);
    // Called for its side effect: it stores what the process wrote before it ended.
    standardError();
    return !running();
}

QByteArray GatewayProcess::standardError()
{
    // Reading empties QProcess's buffer, so the output is gathered in a member and each call
    // returns everything since the start.
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

bool GatewayProcess::waitForStandardError(const QByteArray& text, int timeoutMs)
{
    // Searches the gathered output, so a text that arrives in two pieces is found, and one written
    // earlier matches at once.
    return spinUntil([&] { return standardError().contains(text); }, timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// DatagramSocket

DatagramSocket::DatagramSocket(const QByteArray& path)
{
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    // The journal's entries may be large: room for them in the receive buffer.
    const int size = 1 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        // With -1 stored, take() gets an error from recv and returns an empty list, and the
        // destructor closes nothing.
        m_fd = -1;
    }
}

DatagramSocket::~DatagramSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArrayList DatagramSocket::take()
{
    QByteArray buffer(1 << 16, '\0');
    // Each recv returns one datagram. An empty one gives 0 and still counts as a message; the loop
    // ends with the error a non-blocking socket reports when nothing is left.
    for (ssize_t n; (n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0)) >= 0;)
        m_messages << buffer.first(n);
    return std::exchange(m_messages, {});
}

bool DatagramSocket::waitFor(const QByteArray& message, QByteArrayList& seen, int timeoutMs)
{
    return spinUntil([&] {
        // The caller's list keeps every message in order of arrival, including those before the
        // match. A message already in it satisfies the wait at once, and only a whole message
        // counts, not a part.
        seen << take();
        return seen.contains(message);
    }, timeoutMs);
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
        // readlink adds no terminator and gives -1 if the descriptor was closed after the folder
        // was listed; the text is then empty and the entry is skipped.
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
        // A table that is not there, such as the IPv6 ones on a system without it, just adds
        // nothing.
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Starts at 1 because the first line holds the column headings.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10)
                continue;
            // UDP has no listening state, so every UDP socket in the table is taken.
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
