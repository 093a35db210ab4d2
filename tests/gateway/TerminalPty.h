// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The terminal's end of a real pseudo-terminal pair: the gateway opens the slave as its COM
// device, the test reads and writes the master as the terminal would.
#include <QByteArray>
#include <QString>

// A new pseudo-terminal pair for a test that plays the terminal: the master, raw and non-blocking,
// or -1; slavePath gets the device the gateway is to open.
int openTerminalMaster(QString& slavePath);

class TerminalPty {
public:
    TerminalPty();                 // a new pair; the slave is raw, as a terminal line would be
    ~TerminalPty();
    TerminalPty(const TerminalPty&) = delete;
    TerminalPty& operator=(const TerminalPty&) = delete;

    bool isOpen() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }

    void type(const QByteArray& bytes);          // as the terminal's keyboard
    // Everything the gateway wrote since the last take, waiting (with the event loop running) until
    // it ends with `until` or holds `count` bytes, or timeoutMs passed.
    QByteArray readUntil(const QByteArray& until, int timeoutMs = 3000);
    QByteArray readCount(int count, int timeoutMs = 3000);
    QByteArray readFor(int ms);                 // whatever arrives within ms
    void closeMaster();                          // the terminal's cable pulled

private:
    void pump();

    int m_master = -1;
    QString m_slavePath;
    QByteArray m_received;
};
