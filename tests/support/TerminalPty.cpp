// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TerminalPty.h"
#include "Waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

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
    if (m_master < 0)
        return;
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

TerminalPty::~TerminalPty()
{
    pullCable();
}

void TerminalPty::wake() const
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void TerminalPty::pullCable()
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

bool TerminalPty::type(const QByteArray& bytes, int timeoutMs)
{
    return m_master >= 0 && writeAll(m_master, bytes, QDeadlineTimer(timeoutMs), true);
}

void TerminalPty::stall(const QByteArray& before, int ms, const QByteArray& after)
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

void TerminalPty::run()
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
                // No slave open (not yet, or the gateway closed its end): the master reads EIO and
                // polls as readable until the line is opened again. Do not spin on it meanwhile.
                if (n < 0 && errno == EIO)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            const std::lock_guard lock(m_mutex);
            m_received.append(buffer, n);
        }
    }
}

qsizetype TerminalPty::receivedSize() const
{
    const std::lock_guard lock(m_mutex);
    return m_received.size();
}

QByteArray TerminalPty::received() const
{
    const std::lock_guard lock(m_mutex);
    return QByteArray(m_received.constData(), m_received.size()); // a deep copy: nothing shared with the reader
}

QByteArray TerminalPty::take()
{
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_received, QByteArray());
}

// The test and the take happen under one lock: what is returned is exactly what satisfied ready,
// with nothing the reader appended in between.
template <typename Pred>
QByteArray TerminalPty::takeWhen(Pred ready, int timeoutMs)
{
    QByteArray taken;
    const bool arrived = spinUntil([&] {
        const std::lock_guard lock(m_mutex);
        if (!ready(m_received))
            return false;
        taken = std::exchange(m_received, QByteArray());
        return true;
    }, timeoutMs);
    return arrived ? taken : take();
}

QByteArray TerminalPty::takeUntil(const QByteArray& suffix, int timeoutMs)
{
    return takeWhen([&](const QByteArray& seen) { return seen.endsWith(suffix); }, timeoutMs);
}

QByteArray TerminalPty::takeCount(qsizetype count, int timeoutMs)
{
    return takeWhen([&](const QByteArray& seen) { return seen.size() >= count; }, timeoutMs);
}

QByteArray TerminalPty::takeFor(int ms)
{
    spinFor(ms);
    return take();
}
