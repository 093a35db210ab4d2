// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent)
{
    uint64_t usec = 0;
    // sd_watchdog_enabled also checks WATCHDOG_PID: a child that inherited the variables keeps quiet.
    if (supervised() && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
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
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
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
    // A manager that has gone or a full socket buffer is no reason to stop serving the line.
    (void)sd_notify(0, state.constData());
}
