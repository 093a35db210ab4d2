// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component's writes, with write(2) only, never the event loop, so no handler starts
// while a write waits. What the line cannot take at once goes in a write that sleeps in the kernel
// (the descriptor blocking for that write alone), cut short by a timer's signal once the line took
// nothing for OutputTimeout; where no such timer can be had, poll(2) waits for room instead. A
// write that waited OutputTimeout in vain leaves the link stalled: later writes only try without
// waiting until the line takes a byte again.
#include "CommPortPrivate.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace commport {

// Bounds a write that sleeps in the kernel: a timer of the writing thread whose signal interrupts
// the write. Its handler does nothing and is set without SA_RESTART, so the write comes back with
// what it wrote so far, or with EINTR when it wrote nothing. Made only where the signal is free (no
// handler of anyone else on it); the timer reaches the thread that made it and no other.
class WriteAlarm {
public:
    static std::unique_ptr<WriteAlarm> make()
    {
        const int signalNumber = SIGRTMIN + kSignalOffset;
        if (!claimSignal(signalNumber))
            return {};
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        if (::pthread_sigmask(SIG_UNBLOCK, &only, nullptr) != 0)
            return {};
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signalNumber;
        event._sigev_un._tid = ::gettid();
        timer_t timer {};
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
            return {};
        return std::unique_ptr<WriteAlarm>(new WriteAlarm(timer, ::pthread_self()));
    }
    ~WriteAlarm() { ::timer_delete(m_timer); }
    WriteAlarm(const WriteAlarm&) = delete;
    WriteAlarm& operator=(const WriteAlarm&) = delete;

    bool onThisThread() const { return ::pthread_equal(::pthread_self(), m_thread) != 0; }
    // Rings ms from now, then every kRepeatMs until disarmed; 0 disarms. A thread descheduled
    // between the arming and the write takes the first ring before the write sleeps, and only a
    // later one ends that sleep. The deadline is taken before the timer starts: at any ring, it
    // has passed.
    bool set(int ms)
    {
        m_deadline = QDeadlineTimer(ms, Qt::PreciseTimer);
        itimerspec when {};
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = long(ms % 1000) * 1000000L;
        if (ms > 0)
            when.it_interval.tv_nsec = kRepeatMs * 1000000L;
        return ::timer_settime(m_timer, 0, &when, nullptr) == 0;
    }
    // The time set is up: a signal now is the alarm, not another's (a stop request).
    bool rang() const { return m_deadline.hasExpired(); }

private:
    static constexpr int kSignalOffset = 3;   // glibc keeps the lowest real-time signals for itself
    static constexpr long kRepeatMs = 50;

    WriteAlarm(timer_t timer, pthread_t thread) : m_timer(timer), m_thread(thread) {}

    static void ring(int) {}
    static bool claimSignal(int signalNumber)
    {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0)
            return false;
        if (current.sa_handler == &ring)
            return true;
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO))
            return false;
        struct sigaction action {};
        action.sa_handler = &ring;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;   // no SA_RESTART: the write must come back when the alarm rings
        return ::sigaction(signalNumber, &action, nullptr) == 0;
    }

    timer_t m_timer;
    pthread_t m_thread;   // the thread the timer's signal reaches
    QDeadlineTimer m_deadline;
};

} // namespace commport

using commport::WriteAlarm;

TCommPortDriver::Port::Port() = default;
TCommPortDriver::Port::~Port() = default;

namespace {

// Waits while the tty's output queue shrinks: at most kDrainLimitMs in all, and no longer than
// kDrainStallMs without a byte going out (flow control holding the line, a dead cable).
// True when nothing is left (a pseudo-terminal's queue is always empty).
bool drainedWhileMoving(int fd)
{
    constexpr int kDrainLimitMs = 10000;
    constexpr int kDrainStallMs = 500;
    constexpr int kStepMs = 10;
    const QDeadlineTimer limit(kDrainLimitMs);
    QDeadlineTimer stall(kDrainStallMs);
    int previous = -1;
    int pending = 0;
    while (::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0) {
        if (limit.hasExpired())
            return false;
        if (pending != previous)
            stall.setRemainingTime(kDrainStallMs);
        else if (stall.hasExpired())
            return false;
        previous = pending;
        ::poll(nullptr, 0, kStepMs);
    }
    return true;
}

} // namespace

void TCommPortDriver::releaseDevice()
{
    if (!m_port)
        return;
    // This can run inside the notifier's own signal, so it is only deleted later;
    // the descriptor and its lock go now.
    if (m_port->reader) {
        m_port->reader->setEnabled(false);
        m_port->reader->deleteLater();
    }
    if (m_port->tty.valid()) {
        const int fd = m_port->tty.get();
        // close() waits for the output to drain for as long as the tty's closing time (30 s on a
        // UART or a USB adapter): longer than a supervisor waits for a stop when XOFF holds the
        // line. Let the output drain while it moves, then drop the rest.
        if (m_stalled || !drainedWhileMoving(fd))
            commport::discardOutput(fd);
        if (m_port->hasOriginal)
            commport::restoreLine(fd, m_port->original);
    }
    m_port.reset();
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !DataPtr || DataSize <= 0)
        return 0;
    return writeSome(static_cast<const char*>(DataPtr), DataSize, qMax(0, OutputTimeout));
}

// Writes until all is out or the line took nothing for timeoutMs; on a stalled link the first
// byte must go at once. Straight to the descriptor, with poll(2): nothing here runs the event loop.
int TCommPortDriver::writeSome(const char* bytes, int size, int timeoutMs)
{
    const int fd = m_port->fd();
    int written = 0;
    QDeadlineTimer patience(m_stalled ? 0 : timeoutMs);
    while (m_port && written < size) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        if (n > 0) {
            written += int(n);
            m_stalled = false;
            patience.setRemainingTime(timeoutMs);
            // A short write filled the device's buffer: the next write would only say EAGAIN.
            // The rest goes in one write that sleeps until the line has taken it; where that
            // cannot be made, wait for room at once (each write to a pty costs a buffer push).
            if (written < size && writeSleeping(fd, bytes, size, timeoutMs, written))
                break;
            if (written < size && !waitForRoom(fd, patience))
                break;
            continue;
        }
        const int error = errno;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && error != EAGAIN) {
            loseDevice(m_port->name + QStringLiteral(": device lost (") + osErrorText(error) + u')');
            break;
        }
        if (patience.hasExpired()) {
            m_stalled = true;  // flow control held the output too long: the rest is lost
            break;
        }
        if (!waitForRoom(fd, patience))
            break;
    }
    return written;
}

// The rest of a write that filled the device's buffer, from bytes[written] on, in writes that sleep
// in the kernel until the line has taken them: a burst then costs one system call, not a poll and a
// write each time the terminal takes a few kilobytes. The alarm ends a sleep in which the line took
// nothing for timeoutMs: the link is then stalled and the rest is lost, as after a wait in vain.
// False when no such write can be made here (no alarm on this thread): nothing was tried.
bool TCommPortDriver::writeSleeping(int fd, const char* bytes, int size, int timeoutMs, int& written)
{
    Port& port = *m_port;
    if (!std::exchange(port.alarmTried, true)) {
        port.alarm = WriteAlarm::make();
        port.fileFlags = ::fcntl(fd, F_GETFL);
    }
    if (!port.alarm || !port.alarm->onThisThread() || port.fileFlags < 0
        || ::fcntl(fd, F_SETFL, port.fileFlags & ~O_NONBLOCK) != 0)
        return false;
    int error = 0;
    bool armed = port.alarm->set(qMax(1, timeoutMs));
    while (armed && written < size) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        error = n < 0 ? errno : 0;
        if (n > 0) {
            written += int(n);   // the line took bytes: the whole patience again
            armed = written == size || port.alarm->set(qMax(1, timeoutMs));
        } else if (n < 0 && error == EINTR && !port.alarm->rang()) {
            continue;   // another signal (a stop request) ended the sleep; the alarm runs on
        } else {
            break;
        }
    }
    port.alarm->set(0);
    ::fcntl(fd, F_SETFL, port.fileFlags);
    // Rung, or no bound could be set. Room that the kernel made without waking the writer (a pty
    // moving its buffer on to the reader's side) is filled first, as a wait for room would see it.
    while (written < size && (error == 0 || error == EINTR)) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        error = n < 0 ? errno : EAGAIN;
        if (n > 0) {
            written += int(n);
            error = 0;
        }
    }
    if (written < size && error == EAGAIN)
        m_stalled = true;   // flow control held the output too long: the rest is lost
    else if (written < size)
        loseDevice(m_port->name + QStringLiteral(": device lost (") + osErrorText(error) + u')');
    return true;
}

// Waits until the device takes output again or patience runs out (the next write then finds out
// which). False when the wait itself failed: the device hung up or poll could not wait.
bool TCommPortDriver::waitForRoom(int fd, const QDeadlineTimer& patience)
{
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, int(qMax<qint64>(0, patience.remainingTime())));
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        loseDevice(m_port->name + QStringLiteral(": device lost (hung up)"));
        return false;
    }
    return ready >= 0 || errno == EINTR;
}
