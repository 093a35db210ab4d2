// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Parts the fault tests share.
//
// LiveTerminal: the terminal's end of a real pseudo-terminal that reads on a thread of its own, as a
// real terminal does. An in-process gateway blocks in its serial writes while the line is full or
// held by XOFF; a terminal read from the test's thread between events could then never drain it.
//
// LoopbackPeer: a bare telnet host on 127.0.0.1 whose every send the test makes itself, so the test
// knows exactly when a byte has reached the gateway and when the gateway has read it.
//
// GatewayProcess: the real executable, run headless with the test's environment, stopped by signals.
//
// Every wait is bounded; the ones that run on the test's thread keep its event loop running.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Processes the calling thread's events until done() holds or timeoutMs passed; the last done().
bool spinUntil(const std::function<bool()>& done, int timeoutMs);
void spinFor(int ms);

double cpuSeconds();          // user + system time of this process so far
qint64 residentKiB();         // VmRSS of this process
qint64 residentKiB(qint64 pid);

// Bytes a socket has received that nobody has read yet (FIONREAD); -1 for no socket.
int unreadBytes(int socketFd);

class LiveTerminal {
public:
    LiveTerminal();
    ~LiveTerminal();
    LiveTerminal(const LiveTerminal&) = delete;
    LiveTerminal& operator=(const LiveTerminal&) = delete;

    bool isOpen() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }

    // The keyboard, from the test's thread. Runs events while the line takes nothing, so an
    // in-process gateway reads what is typed. False when not everything went out in time.
    bool type(const QByteArray& bytes, int timeoutMs = 10000);

    // On the terminal's own thread: send `before`, read nothing for ms, send `after`, read on.
    // Returns at once; stallOver() tells when `after` has gone out.
    void stall(const QByteArray& before, int ms, const QByteArray& after);
    bool stallOver() const { return m_stallOver; }

    qsizetype receivedSize() const;
    QByteArray received() const;
    QByteArray take();
    // Waits (events running) until what arrived ends with `suffix`, or holds `count` bytes; returns it
    // and starts afresh.
    QByteArray takeUntil(const QByteArray& suffix, int timeoutMs = 5000);
    QByteArray takeCount(qsizetype count, int timeoutMs = 5000);
    QByteArray takeFor(int ms);

    void pullCable();   // the master closed: the gateway's device goes away under it

private:
    void run();
    void wake() const;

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

class LoopbackPeer {
public:
    LoopbackPeer();     // listening on 127.0.0.1, on a port of the system's choice
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    quint16 port() const { return m_port; }
    bool accept(int timeoutMs);
    bool connected() const { return m_client >= 0; }

    // Every byte into the kernel, events running meanwhile; false when the gateway stopped reading.
    bool sendAll(const QByteArray& bytes, int timeoutMs = 10000);
    // Waits until the gateway's kernel has every byte sent so far (nothing unacknowledged).
    bool delivered(int timeoutMs = 5000);

    QByteArray received();                                // all the gateway sent so far
    bool waitForReceived(qsizetype count, int timeoutMs = 5000);
    QByteArray take();
    bool closedByGateway();                               // end of stream or reset seen
    void close();
    void reset();                                         // SO_LINGER 0 and close: the gateway sees a reset

private:
    void pump();

    int m_listener = -1;
    int m_client = -1;
    quint16 m_port = 0;
    bool m_ended = false;
    QByteArray m_received;
};

// A listener on 127.0.0.1 whose one-place backlog is full: a further connect gets no answer at all,
// its SYNs are dropped, as with a host that has gone silent.
class SilentAddress {
public:
    SilentAddress() = default;
    ~SilentAddress();
    SilentAddress(const SilentAddress&) = delete;
    SilentAddress& operator=(const SilentAddress&) = delete;

    bool make();              // false when this kernel answers connects beyond a full backlog
    quint16 port() const { return m_port; }
    void open();              // room in the backlog again: a connect still trying would now get through
    bool anyoneArrived() const;

private:
    int m_listener = -1;
    int m_queued = -1;
    quint16 m_port = 0;
};

class GatewayProcess {
public:
    // program: the executable; wrapper: a command put in front of it (e.g. setpriv ...), may be empty.
    explicit GatewayProcess(const QString& program, const QStringList& wrapper = {});
    ~GatewayProcess();

    // Starts it and waits until it handles SIGTERM (its stop signals are caught).
    bool start(int timeoutMs = 10000);
    void signal(int signalNumber);
    bool waitForExit(int timeoutMs);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QProcess& process() { return m_process; }
    qint64 pid() const;
    QByteArray standardError();                           // everything so far
    bool waitForStandardError(const QByteArray& text, int timeoutMs);

private:
    QProcess m_process;
    QByteArray m_stderr;
};

// Socket inodes that the process holds (from /proc/<pid>/fd).
QList<quint64> socketInodes(qint64 pid);
// Inodes of sockets in the LISTEN state in /proc/net/tcp and tcp6, and of every bound UDP socket.
QList<quint64> listeningInodes();
