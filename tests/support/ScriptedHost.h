#pragma once

// A telnet host for tests: listens on 127.0.0.1 and serves one client at a time from its own
// thread, so it keeps reading and writing while the test's event loop is busy or blocked.
//
// Commands (send, closeClient, resetClient) run on the host thread in the order they were given;
// sends given before a client arrives go to the first client. closeClient and resetClient return
// once done (bounded), without running events. The waitFor functions keep processing the calling
// thread's events while they wait. Each accepted client satisfies one waitForClient() call, and
// each client that closes its end satisfies one waitForClientClosed().

#include <QByteArray>
#include <QtGlobal>

#include <memory>

class ScriptedHost {
public:
    ScriptedHost();
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    quint16 port() const;
    bool waitForClient(int timeoutMs);
    void send(const QByteArray& bytes);
    QByteArray received() const;                      // everything from every client, in order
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
