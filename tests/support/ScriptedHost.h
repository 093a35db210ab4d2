// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// A telnet host for tests: listens on 127.0.0.1 (or on ::1 only) and serves one client at a time
// from its own thread, so it keeps reading and writing while the test's event loop is busy or blocked.
//
// Commands (send, sendAll, closeClient, resetClient) run on the host thread in the order they were
// given; sends given before a client arrives go to the first client. closeClient and resetClient
// return once done (bounded), without running events. sendAll, delivered and the waitFor functions
// keep processing the calling thread's events while they wait, so a test knows when a byte has
// reached the gateway's kernel and can then watch whether the gateway has read it. Each accepted
// client satisfies one waitForClient() call, and each client that closes its end satisfies one
// waitForClientClosed().

#include <QByteArray>
#include <QtGlobal>

#include <memory>

enum class Loopback { IPv4, IPv6 };   // 127.0.0.1, or ::1 alone (no IPv4-mapped clients)

class ScriptedHost {
public:
    // Port 0: one of the system's choice. A given port that is taken throws.
    explicit ScriptedHost(Loopback where = Loopback::IPv4, quint16 port = 0);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    quint16 port() const;
    bool waitForClient(int timeoutMs);
    void send(const QByteArray& bytes);
    // A send that returns once every byte is in the kernel; false when they were not all taken
    // within timeoutMs (the rest stays queued).
    bool sendAll(const QByteArray& bytes, int timeoutMs = 10000);
    // Waits until the client's kernel has acknowledged every byte sent so far.
    bool delivered(int timeoutMs = 5000);
    QByteArray received() const;                      // everything from every client since the last take, in order
    QByteArray take();                                // received(), and starts afresh
    bool waitForReceived(int count, int timeoutMs);
    void closeClient();                               // after pending sends: FIN, then reads on until the client closes
    void resetClient();                               // after pending sends: SO_LINGER 0 and close, so the client sees a reset
    bool waitForClientClosed(int timeoutMs);

    // Reading speed: at most bytesPerRead bytes, then a pause of pauseMs. (0, 0) reads at full speed.
    void setReadPace(int bytesPerRead, int pauseMs);
    // While held the host reads nothing, so the client's sends back up in the kernel.
    void holdReading(bool hold);
    int clientCount() const;                          // clients accepted so far

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A port on 127.0.0.1 with nothing listening (bound once, then closed), for "connection refused".
quint16 unusedLoopbackPort();
// Whether something listens on 127.0.0.1:port: a bind with SO_REUSEADDR, as a server makes it, fails then.
bool loopbackPortListening(quint16 port);

// For the life of the object, this thread and the processes it starts resolve names through a
// hosts file of the test's own: a private mount namespace with the file bound over /etc/hosts.
// Needs the right to mount (root); isActive() is false where that is not permitted, and why()
// says why. Afterwards the thread goes back to the system's namespace.
class PrivateHosts {
public:
    explicit PrivateHosts(const QByteArray& hostsFileText);
    ~PrivateHosts();
    PrivateHosts(const PrivateHosts&) = delete;
    PrivateHosts& operator=(const PrivateHosts&) = delete;

    bool isActive() const { return m_active; }
    QByteArray why() const { return m_why; }

private:
    int m_savedNamespace = -1;
    bool m_active = false;
    QByteArray m_why;
    QByteArray m_file;
};
