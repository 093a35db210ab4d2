// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TerminalPty.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Plays the terminal on the master end of a pseudo-terminal pair, while the gateway at the other
// end is served by the caller's event loop. Every wait therefore alternates short event-loop turns
// with short polls, up to a deadline. Incoming bytes collect in one buffer, which a read hands
// over whole and leaves empty, even on timeout.
int openTerminalMaster(QString& slavePath)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return -1;
    }
    slavePath = QString::fromLocal8Bit(::ptsname(master));
    // Raw both ways, so the bytes the test sees are exactly those the gateway wrote.
    termios attributes {};
    if (::tcgetattr(master, &attributes) == 0) {
        ::cfmakeraw(&attributes);
        ::tcsetattr(master, TCSANOW, &attributes);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

TerminalPty::TerminalPty()
{
    m_master = openTerminalMaster(m_slavePath);
}

TerminalPty::~TerminalPty()
{
    closeMaster();
}

void TerminalPty::closeMaster()
{
    // The -1 lets the destructor run after a test has already closed the master, without closing a
    // reused descriptor number.
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void TerminalPty::type(const QByteArray& bytes)
{
    qsizetype done = 0;
    QDeadlineTimer deadline(3000);
    // Events run below may close the master, so it is tested each round. After a short write of 4
    // out of 10 bytes, the next one sends the remaining 6.
    while (m_master >= 0 && done < bytes.size() && !deadline.hasExpired()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd fd {m_master, POLLOUT, 0};
        ::poll(&fd, 1, 5);
    }
}

void TerminalPty::pump()
{
    if (m_master < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        // Relies on O_NONBLOCK: an empty queue gives -1 instead of blocking. End of file and
        // errors also just end the loop.
        if (n <= 0)
            return;
        m_received.append(buffer, n);
    }
}

QByteArray TerminalPty::readUntil(const QByteArray& until, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pump();
        // Only the very end counts: waiting for "abc", a buffer of "abcd" waits on.
        if ((!until.isEmpty() && m_received.endsWith(until)) || deadline.hasExpired())
            break;
        pollfd fd {m_master, POLLIN, 0};
        ::poll(&fd, 1, 2);
    }
    return std::exchange(m_received, QByteArray());
}

QByteArray TerminalPty::readCount(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The count is a minimum: asking for 3 with 5 buffered returns all 5.
    while (m_received.size() < count && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pump();
        pollfd fd {m_master, POLLIN, 0};
        ::poll(&fd, 1, 2);
    }
    return std::exchange(m_received, QByteArray());
}

QByteArray TerminalPty::readFor(int ms)
{
    // An empty marker never matches, so this lasts the full time.
    return readUntil(QByteArray(), ms);
}
