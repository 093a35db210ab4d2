// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The terminal's end of a real pseudo-terminal pair: the gateway opens the slave as its COM device,
// the test types into the master and reads what the gateway wrote.
//
// The master is read on a thread of its own, as a real terminal reads its line. An in-process
// gateway blocks in its serial writes while the line is full or held by XOFF; a terminal read from
// the test's thread between events could then never drain it. The keyboard (type) writes from the
// test's thread and runs its events meanwhile, so an in-process gateway reads what is typed.
//
// Every wait is bounded and keeps the test's events running.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A new pseudo-terminal pair for a test that plays the terminal: the master, raw and non-blocking,
// or -1; slavePath gets the device the gateway is to open.
int openTerminalMaster(QString& slavePath);

class TerminalPty {
public:
    TerminalPty();                 // a new pair, raw both ways, as a terminal line would be
    ~TerminalPty();
    TerminalPty(const TerminalPty&) = delete;
    TerminalPty& operator=(const TerminalPty&) = delete;

    bool isOpen() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }

    // The keyboard. False when not everything went out in time.
    bool type(const QByteArray& bytes, int timeoutMs = 10000);

    // On the terminal's own thread: send `before`, read nothing for ms, send `after`, read on.
    // Returns at once; stallOver() tells when `after` has gone out.
    void stall(const QByteArray& before, int ms, const QByteArray& after);
    bool stallOver() const { return m_stallOver; }

    qsizetype receivedSize() const;
    QByteArray received() const;    // everything the gateway wrote since the last take
    QByteArray take();
    // Waits until what arrived ends with `suffix`, or holds `count` bytes, or timeoutMs passed;
    // returns it and starts afresh.
    QByteArray takeUntil(const QByteArray& suffix, int timeoutMs = 5000);
    QByteArray takeCount(qsizetype count, int timeoutMs = 5000);
    QByteArray takeFor(int ms);     // whatever arrives within ms

    void pullCable();   // the master closed: the gateway's device goes away under it

private:
    void run();
    void wake() const;
    template <typename Pred>
    QByteArray takeWhen(Pred ready, int timeoutMs);

    int m_master = -1;
    int m_wake = -1;
    QString m_slavePath;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stallOver{true};
    QByteArray m_stallBefore, m_stallAfter;   // under m_mutex
    int m_stallMs = -1;                       // under m_mutex; -1: no stall asked for
};
