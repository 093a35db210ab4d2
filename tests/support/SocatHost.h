// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

#include <QProcess>
#include <QString>

// socat listening on a free port of 127.0.0.1 and running a program for each connection, as the
// tests' real telnet host (inetutils telnetd behind it). A free port found a moment ago can be
// taken by another test before socat binds it, and socat then exits: start() tries the next
// free port, up to five times, and says what socat wrote when it never listens.
class SocatHost {
public:
    SocatHost() = default;
    SocatHost(const SocatHost&) = delete;
    SocatHost& operator=(const SocatHost&) = delete;
    ~SocatHost();

    // listenOptions go after "TCP-LISTEN:<port>,bind=127.0.0.1,reuseaddr" (",fork" or empty);
    // exec is socat's second address.
    bool start(const QString& socat, const QString& listenOptions, const QString& exec);
    quint16 port() const { return m_port; }
    const QString& why() const { return m_why; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_why;
};
