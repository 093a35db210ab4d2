// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ServiceNotify.h"

#include <algorithm>

#ifndef Q_OS_WIN
#include <systemd/sd-daemon.h>
#endif

namespace {

// The watchdog's period the manager asked for, in microseconds; zero when none.
uint64_t watchdogUsec()
{
    uint64_t usec = 0;
#ifndef Q_OS_WIN
    // sd_watchdog_enabled also checks WATCHDOG_PID: a child that inherited the variables keeps quiet.
    if (sd_watchdog_enabled(0, &usec) <= 0)
        usec = 0;
#endif
    return usec;
}

} // namespace

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent)
{
    const uint64_t usec = supervised() ? watchdogUsec() : 0;
    if (usec > 0) {
        m_watchdogTimeout = std::chrono::microseconds(usec);
        // Half the timeout, as the manager's documentation asks: one late beat is not yet a restart.
        const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(m_watchdogTimeout / 2);
        m_watchdog.setInterval(std::max<std::chrono::milliseconds::rep>(half.count(), 1));
        m_watchdog.setTimerType(Qt::PreciseTimer);
        connect(&m_watchdog, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
        m_watchdog.start();
    }
}

bool ServiceNotifier::supervised()
{
#ifdef Q_OS_WIN
    return false;   // Windows' service control manager speaks no such protocol: every call is a no-op
#else
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
#endif
}

void ServiceNotifier::ready()
{
    if (m_ready)
        return;
    m_ready = true;
    send("READY=1");
}

void ServiceNotifier::status(const QString& text)
{
    if (m_statusSent && text == m_status)
        return;
    m_status = text;
    m_statusSent = true;
    // One line: a newline would start a new assignment in the datagram.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    send("STATUS=" + line.toUtf8());
}

void ServiceNotifier::stopping()
{
    if (m_stopping)
        return;
    m_stopping = true;
    send("STOPPING=1");
}

void ServiceNotifier::send(const QByteArray& state)
{
    if (!supervised())
        return;
#ifndef Q_OS_WIN
    // A manager that has gone or a full socket buffer is no reason to stop serving the line.
    (void)sd_notify(0, state.constData());
#else
    Q_UNUSED(state);
#endif
}
