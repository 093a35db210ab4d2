// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Parts the fault tests share, beside the terminal, the host and the waits of tests/support.
//
// SilentAddress: a loopback address where a connect is never answered.
// GatewayProcess: the real executable, run headless with the test's environment, stopped by signals.
// DatagramSocket: a notify or journal socket bound by the test, as systemd binds them.
//
// Every wait is bounded; the ones that run on the test's thread keep its event loop running.
#include "ScriptedHost.h"
#include "TerminalPty.h"
#include "Waits.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QProcess>
#include <QString>
#include <QStringList>

double cpuSeconds();          // user + system time of this process so far
double cpuSeconds(qint64 pid);   // of another process, from /proc/<pid>/stat; -1 when it cannot be read
qint64 residentKiB();         // VmRSS of this process
qint64 residentKiB(qint64 pid);
int openDescriptors();        // entries of /proc/self/fd
int openDescriptors(qint64 pid);

// Bytes a socket has received that nobody has read yet (FIONREAD); -1 for no socket.
int unreadBytes(int socketFd);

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

// A unix datagram socket bound at a path, as systemd binds its notify and journal sockets.
class DatagramSocket {
public:
    explicit DatagramSocket(const QByteArray& path);
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    bool valid() const { return m_fd >= 0; }

    // The datagrams that arrived since the last call, each whole.
    QByteArrayList take();
    // Waits (keeping the events running) until a datagram equal to `message` came; everything
    // received up to it is kept in `seen`.
    bool waitFor(const QByteArray& message, QByteArrayList& seen, int timeoutMs = 10000);

private:
    int m_fd = -1;
    QByteArrayList m_messages;
};

// Socket inodes that the process holds (from /proc/<pid>/fd).
QList<quint64> socketInodes(qint64 pid);
// Inodes of sockets in the LISTEN state in /proc/net/tcp and tcp6, and of every bound UDP socket.
QList<quint64> listeningInodes();
