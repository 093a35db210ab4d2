// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SignalWatcher.h"

#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_WIN
// The console's stop events stand for the signals: Ctrl+C for SIGINT, Ctrl+Break for SIGBREAK, the
// console's close, the log-off and the system's shut-down for SIGTERM. The system runs the handler
// on a thread of its own; it counts the request, keeps the signal number and sets an event that
// the event loop waits on. The event is made once and never closed, like the pipe on Linux.
HANDLE g_wake = nullptr;
std::atomic<int> g_requests{0};
std::atomic<int> g_lastSignal{0};
// How long the handler of a close holds the process: the system ends a process that a close event
// left running after about five seconds anyway, and the orderly shut-down ends it sooner.
constexpr DWORD kCloseHoldMs = 30000;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    int signalNumber = SIGTERM;
    switch (event) {
    case CTRL_C_EVENT:
        signalNumber = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        signalNumber = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;   // not a stop request: the next handler decides
    }
    g_requests.fetch_add(1, std::memory_order_relaxed);
    g_lastSignal.store(signalNumber, std::memory_order_relaxed);
    ::SetEvent(g_wake);
    // After a Ctrl+C the process goes on and ends by itself. After the other three the system
    // ends it as soon as this returns: hold it here while the event loop runs the shut-down, whose
    // exit ends this thread with the rest.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        ::Sleep(kCloseHoldMs);
    return TRUE;
}
#else
// Made by the first watcher and never closed: the handler may run at any moment until the process
// is gone, and a write to a closed descriptor could land in a file opened later under its number.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_requests{0};
std::atomic<int> g_reloads{0};
std::atomic<bool> g_hangUpReloads{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Async-signal-safe: an atomic increment and write(2). A full pipe loses the byte, not the count.
void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (signalNumber == SIGHUP && g_hangUpReloads.load(std::memory_order_relaxed))
        g_reloads.fetch_add(1, std::memory_order_relaxed);
    else
        g_requests.fetch_add(1, std::memory_order_relaxed);
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// SIGINT and SIGHUP that the process was started with ignored (nohup, a background job of a
// script) stay ignored, as whoever started it asked. SIGTERM is always a stop request.
bool leftIgnored(int signalNumber)
{
    struct sigaction current {};
    return signalNumber != SIGTERM && ::sigaction(signalNumber, nullptr, &current) == 0
           && current.sa_handler == SIG_IGN;
}

#endif
} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
#ifdef Q_OS_WIN
    if (!g_wake) {
        g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);   // auto-reset: one wake per setting
        if (!g_wake || !::SetConsoleCtrlHandler(onConsoleEvent, TRUE))
            return;
    }
    ::ResetEvent(g_wake);   // requests an earlier watcher left untold are not ours
    g_lastSignal.store(0);
    m_countAtStart = g_requests.load();
    auto* notifier = new QWinEventNotifier(g_wake, this);
    connect(notifier, &QWinEventNotifier::activated, this, &SignalWatcher::drain);
#else
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    unsigned char stale[64];
    while (::read(g_pipe[0], stale, sizeof stale) > 0) {
        // requests an earlier watcher left unread are not ours
    }
    m_countAtStart = g_requests.load();
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kWatchedSignals)
        if (!leftIgnored(signalNumber))
            ::sigaction(signalNumber, &action, nullptr);
#endif
}

// The handler stays: back at SIG_DFL, a request in the last moments of the exit would end the
// process by the signal instead of with the shut-down's status.
SignalWatcher::~SignalWatcher() = default;

void SignalWatcher::setHangUpReloads(bool reloads)
{
#ifndef Q_OS_WIN
    g_hangUpReloads.store(reloads);
    m_reloadsHandled = g_reloads.load();
#else
    Q_UNUSED(reloads);
#endif
}

int SignalWatcher::requestCount() const
{
    return g_requests.load() - m_countAtStart;
}

// Empties the pipe into m_numbers: a notifier left readable would fire on and on.
void SignalWatcher::readPipe()
{
#ifndef Q_OS_WIN
    unsigned char bytes[64];
    ssize_t n;
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n && m_numbers.size() < 64; ++i)
            if (bytes[i] != SIGHUP || !g_hangUpReloads.load())   // a hang-up byte then is no stop
                m_numbers << bytes[i];
#else
    if (const int signalNumber = g_lastSignal.exchange(0); signalNumber != 0 && m_numbers.size() < 64)
        m_numbers << signalNumber;
#endif
}

int SignalWatcher::takeSignalNumber()
{
    readPipe();
    const int signalNumber = m_numbers.value(0, SIGTERM);
    m_numbers.clear();   // the requests of one telling
    return signalNumber;
}

// Told from the count, not the bytes: the count is exact even when the pipe was full, and a byte
// may come a moment after its count when another thread ran the handler.
void SignalWatcher::drain()
{
    readPipe();
    if (m_shuttingDown)
        return;   // a nested event loop of the shut-down: told when its slots have returned
#ifndef Q_OS_WIN
    const int reloads = g_reloads.load();
    if (reloads > m_reloadsHandled) {
        m_reloadsHandled = reloads;
        const QPointer<SignalWatcher> self(this);
        emit reloadRequested();
        if (!self)
            return;
    }
#endif
    const int requests = requestCount();
    const int signalNumber = takeSignalNumber();
    if (requests <= m_handled)
        return;
    m_handled = requests;
    const QPointer<SignalWatcher> self(this);
    m_shuttingDown = true;
    emit terminationRequested(signalNumber);
    if (!self)
        return;
    m_shuttingDown = false;
    const int during = requestCount();
    if (during <= m_handled)
        return;
    m_handled = during;
    emit repeatedRequestIgnored(takeSignalNumber());
}
