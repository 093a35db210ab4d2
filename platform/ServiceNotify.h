// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's messages to the service manager that started it (systemd's notify protocol, through
// libsystemd's sd_notify): READY=1 once it is up, STATUS=<text> when what it does changes, STOPPING=1
// when the orderly shut-down begins, and WATCHDOG=1 while its event loop runs.
//
// Principles of operation:
// - Without NOTIFY_SOCKET (not started by systemd, or Type= is not notify) every call does nothing.
//   On Windows there is no such manager: every call does nothing there.
// - The watchdog is kept from the event loop itself, by a timer at half of WATCHDOG_USEC: a gateway
//   stuck in a handler misses its beat and the manager restarts it. No thread keeps it alive.
// - A status equal to the last one sent is not sent again, so callers can tell every change they
//   see without counting.
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    // Starts the watchdog's timer when the manager asked for one.
    explicit ServiceNotifier(QObject* parent = nullptr);

    // True when a service manager listens (NOTIFY_SOCKET is set).
    static bool supervised();

    void ready();                          // READY=1, once
    void status(const QString& text);      // STATUS=text, when it changed
    void stopping();                       // STOPPING=1, once
    // The watchdog's period asked for (WATCHDOG_USEC), zero when none.
    std::chrono::microseconds watchdogTimeout() const { return m_watchdogTimeout; }

private:
    void send(const QByteArray& state);

    QTimer m_watchdog;
    std::chrono::microseconds m_watchdogTimeout{0};
    bool m_ready = false;
    bool m_stopping = false;
    QString m_status;
    bool m_statusSent = false;
};
