// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component's output: a queue in front of the line, written from the event loop.
//
// WriteData writes what the line takes at once, straight from the caller's bytes; the rest goes to
// the back of the queue, and a write notifier (on only while bytes wait) writes more each time the
// line has room. So a terminal that holds XOFF, or reads nothing for a while, holds its bytes in the
// queue and gets every one, in order, when it takes them again; meanwhile the event loop runs on,
// and the other direction keeps flowing. The callers bound the queue: a session stops reading its
// host while OutputFull() and goes on at OnOutputDrained.
//
// The only waits are Flush and ClosePort, at shut-down and close: each sleeps in poll(2), bounded.
// ClosePort gives the queue, and then the tty's own output queue while it moves, OutputTimeout in
// all, and drops what is left, so a stop never waits on a line that flow control holds.
#include "CommPortPrivate.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The queue is compacted once this much at its front has gone out, and no less than is still to
// go: each byte is then moved at most once on average, however long the queue.
constexpr qsizetype kCompactAfter = 64 * 1024;

// Waits while the tty's output queue shrinks, until the deadline, and no longer than kStallMs
// without a byte going out (flow control holding the line, a dead cable). True when nothing is
// left (a pseudo-terminal's queue is always empty).
bool drainedWhileMoving(int fd, const QDeadlineTimer& deadline)
{
    constexpr int kStallMs = 500;
    constexpr int kStepMs = 10;
    QDeadlineTimer stall(kStallMs);
    int previous = -1;
    int pending = 0;
    while (::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0) {
        if (deadline.hasExpired())
            return false;
        if (pending != previous)
            stall.setRemainingTime(kStallMs);
        else if (stall.hasExpired())
            return false;
        previous = pending;
        ::poll(nullptr, 0, kStepMs);
    }
    return true;
}

} // namespace

qsizetype TCommPortDriver::Port::pending() const
{
    return out.size() - outHead;
}

qsizetype TCommPortDriver::OutputPending() const
{
    return m_port ? m_port->pending() : 0;
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !DataPtr || DataSize <= 0)
        return 0;
    const char* bytes = static_cast<const char*>(DataPtr);
    Port& port = *m_port;
    if (port.pending() > 0) {
        port.out.append(bytes, DataSize);   // behind what waits; the notifier is on
        return DataSize;
    }
    int written = 0;
    while (written < DataSize) {
        const ssize_t n = ::write(port.fd(), bytes + written, size_t(DataSize - written));
        if (n > 0) {
            written += int(n);
            if (written < DataSize)
                break;   // a short write: the line is full, the notifier says when it has room
            continue;
        }
        const int error = n < 0 ? errno : EAGAIN;
        if (error == EINTR)
            continue;
        if (error != EAGAIN) {
            loseDevice(osErrorText(error));
            return 0;
        }
        break;
    }
    if (written < DataSize) {
        port.out.append(bytes + written, DataSize - written);
        if (port.writer)
            port.writer->setEnabled(true);
    }
    return DataSize;
}

// Writes from the queue what the line takes now. 0, or the errno that says the device is gone.
int TCommPortDriver::writeQueued()
{
    Port& port = *m_port;
    int error = 0;
    while (port.pending() > 0) {
        const qsizetype asked = port.pending();
        const ssize_t n = ::write(port.fd(), port.out.constData() + port.outHead, size_t(asked));
        if (n > 0) {
            port.outHead += n;
            if (n < asked)
                break;   // the line is full: another write now would only say EAGAIN
            continue;
        }
        // Set only here, as the loop ends: a signal that interrupted an earlier write of this
        // loop is not an error once a later write has gone through.
        const int why = n < 0 ? errno : EAGAIN;
        if (why == EINTR)
            continue;
        if (why != EAGAIN)
            error = why;
        break;
    }
    if (port.pending() == 0) {
        port.out.clear();
        port.outHead = 0;
    } else if (port.outHead >= kCompactAfter && port.outHead >= port.pending()) {
        port.out.remove(0, port.outHead);
        port.outHead = 0;
    }
    if (port.writer)
        port.writer->setEnabled(error == 0 && port.pending() > 0);
    return error;
}

void TCommPortDriver::onWritable()
{
    if (!m_port || m_port->pending() == 0)
        return;
    if (const int error = writeQueued()) {
        loseDevice(osErrorText(error));
        return;
    }
    if (m_port->pending() == 0)
        emit OnOutputDrained();
}

// Writes the queue out, sleeping in poll(2) while the line has no room, until it is empty or the
// deadline passed. 0, or the errno that says the device is gone.
int TCommPortDriver::drainQueue(const QDeadlineTimer& deadline)
{
    while (true) {
        if (const int error = writeQueued())
            return error;
        if (m_port->pending() == 0 || deadline.hasExpired())
            return 0;
        pollfd pfd{m_port->fd(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready > 0 && (pfd.revents & POLLNVAL))
            return EBADF;
    }
}

bool TCommPortDriver::Flush(int timeoutMs)
{
    if (!m_port || m_port->pending() == 0)
        return true;
    if (const int error = drainQueue(QDeadlineTimer(qMax(0, timeoutMs)))) {
        loseDevice(osErrorText(error));
        return false;
    }
    if (m_port->pending() > 0)
        return false;
    emit OnOutputDrained();
    return true;
}

void TCommPortDriver::releaseDevice(int drainMs)
{
    if (!m_port)
        return;
    const QDeadlineTimer deadline(qMax(0, drainMs));
    // This can run inside a notifier's own signal, so they are only deleted later; the
    // descriptor and its lock go now.
    for (QPointer<QSocketNotifier>* notifier : {&m_port->reader, &m_port->writer}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
        }
        *notifier = nullptr;   // the last drain below must not turn one on again
    }
    const bool drained = drainMs > 0 && drainQueue(deadline) == 0 && m_port->pending() == 0;
    if (m_port->tty.valid()) {
        const int fd = m_port->tty.get();
        // close() waits for the output to drain for as long as the tty's closing time (30 s on a
        // UART or a USB adapter): longer than a supervisor waits for a stop when XOFF holds the
        // line. Let the output drain while it moves, then drop the rest.
        if (!drained || !drainedWhileMoving(fd, deadline))
            commport::discardOutput(fd);
        if (m_port->hasOriginal)
            commport::restoreLine(fd, m_port->original);
    }
    m_port.reset();
}
