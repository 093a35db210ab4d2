// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// TSockets on Winsock against a real host on 127.0.0.1 (and ::1 where the system has it): the
// connect and its refusal, every byte value both ways, the host's orderly close told apart from
// a reset, the abortive disconnect, the name services, and a large transfer each way.
//
// The host is a QTcpServer on a thread of its own, so it keeps reading while TSockets waits for
// room to send without running events.

#include "NameService.h"
#include "NetErrorText.h"
#include "Sockets.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int kWaitMs = 10000;

struct Event {
    QString kind;   // "connected", "data", "closed", "error"
    int socket = -1;
    int error = 0;
    QString msg;
};

// Every event in order; like the gateway's data handler, one receive of at most 8192 bytes per
// read notification.
class Recorder {
public:
    explicit Recorder(TSockets& sockets) : m_sockets(sockets)
    {
        sockets.showMessage = [this](const QString& caption, const QString& text) { boxes << caption + "|" + text; };
        QObject::connect(&sockets, &TSockets::OnSessionConnected, [this](int s) { events.push_back({"connected", s, 0, {}}); });
        QObject::connect(&sockets, &TSockets::OnSessionClosed, [this](int s) { events.push_back({"closed", s, 0, {}}); });
        QObject::connect(&sockets, &TSockets::OnErrorOccurred,
                         [this](int s, int error, const QString& msg) { events.push_back({"error", s, error, msg}); });
        QObject::connect(&sockets, &TSockets::OnDataAvailable, [this](int s) {
            ++dataEvents;
            QByteArray buffer(8193, '\0');
            int size = 8192;
            const int n = m_sockets.SReceive(s, buffer.data(), size);
            if (n > 0)
                data.append(buffer.constData(), n);
        });
    }

    int count(const QString& kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    QStringList kinds() const
    {
        QStringList list;
        for (const Event& e : events)
            list << e.kind;
        return list;
    }

    QList<Event> events;   // all but the data notifications
    int dataEvents = 0;
    QByteArray data;
    QStringList boxes;

private:
    TSockets& m_sockets;
};

// One client at a time, served from the host's own thread.
class Host {
public:
    enum class Reading { On, Held };   // held: the host reads nothing, so the client's sends back up

    explicit Host(const QHostAddress& where = QHostAddress(QHostAddress::LocalHost), Reading reading = Reading::On)
    {
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        m_thread.start();
        onHostThread([&] {
            auto* server = new QTcpServer(m_context);
            if (!server->listen(where, 0))
                return;
            m_port = server->serverPort();
            QObject::connect(server, &QTcpServer::newConnection, m_context, [this, server, reading] {
                while (QTcpSocket* client = server->nextPendingConnection()) {
                    m_client = client;
                    if (reading == Reading::Held) {
                        client->setReadBufferSize(1);   // Qt itself stops taking from the kernel
                        continue;
                    }
                    QMutexLocker lock(&m_mutex);
                    ++m_clients;
                    QObject::connect(client, &QTcpSocket::readyRead, m_context, [this, client] {
                        const QByteArray bytes = client->readAll();
                        QMutexLocker lock(&m_mutex);
                        m_received += bytes;
                    });
                    QObject::connect(client, &QTcpSocket::disconnected, m_context, [this] {
                        QMutexLocker lock(&m_mutex);
                        m_clientEnded = true;
                    });
                }
            });
        });
    }
    ~Host()
    {
        onHostThread([&] { delete m_context; });
        m_thread.quit();
        m_thread.wait();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    quint16 port() const { return m_port; }
    bool listening() const { return m_port != 0; }
    int clients() const { QMutexLocker lock(&m_mutex); return m_clients; }
    bool clientEnded() const { QMutexLocker lock(&m_mutex); return m_clientEnded; }
    QByteArray received() const { QMutexLocker lock(&m_mutex); return m_received; }

    void send(const QByteArray& bytes)
    {
        onHostThread([&] { if (m_client) m_client->write(bytes); });
    }
    // FIN after what was sent.
    void closeClient()
    {
        onHostThread([&] { if (m_client) m_client->disconnectFromHost(); });
    }
    // Linger zero and close: the client sees a reset.
    void resetClient()
    {
        onHostThread([&] {
            if (!m_client)
                return;
            const linger off{1, 0};
            ::setsockopt(SOCKET(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char*>(&off), sizeof off);
            m_client->abort();
        });
    }

private:
    template <typename F>
    void onHostThread(F f)
    {
        QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject* m_context = nullptr;   // lives on m_thread; parent of the server and its clients
    QTcpSocket* m_client = nullptr; // used on m_thread only
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    int m_clients = 0;
    bool m_clientEnded = false;
    QByteArray m_received;
};

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();   // closed again when probe goes
}

QByteArray everyByteValue()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

nameservice::HostAddress loopback(bool v6)
{
    nameservice::HostAddress address;
    if (v6) {
        address.family = nameservice::HostAddress::Family::IPv6;
        address.bytes[15] = 1;
    } else {
        address.bytes = {127, 0, 0, 1};
    }
    return address;
}

// A listener on ::1 whose one-place backlog is full, so that further connects go unanswered: a
// host gone silent. silent() is false where the system answers them anyway.
class SilentListener {
public:
    explicit SilentListener(quint16 port)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        m_listener = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (m_listener == INVALID_SOCKET || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 0) != 0)
            return;
        m_queued = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (::connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        // The proof: one more connect that does not end within a while.
        m_probe = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ::ioctlsocket(m_probe, FIONBIO, &on);
        ::connect(m_probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fd_set done;
        FD_ZERO(&done);
        FD_SET(m_probe, &done);
        fd_set failed = done;
        timeval patience{0, 300000};
        m_silent = ::select(0, nullptr, &done, &failed, &patience) == 0;
    }
    ~SilentListener()
    {
        for (SOCKET s : {m_probe, m_queued, m_listener})
            if (s != INVALID_SOCKET)
                ::closesocket(s);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool silent() const { return m_silent; }

private:
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_queued = INVALID_SOCKET;
    SOCKET m_probe = INVALID_SOCKET;
    bool m_silent = false;
};

bool connectTo(TSockets& sockets, Recorder& rec, const QString& host, quint16 port)
{
    sockets.IPAddr = host;
    sockets.Port = QString::number(port);
    sockets.SConnect();
    if (!rec.events.isEmpty())
        return false;   // never from inside SConnect
    return QTest::qWaitFor([&] { return !rec.events.isEmpty(); }, kWaitMs) && rec.events.last().kind == "connected";
}

} // namespace

class TestSocketsWin : public QObject {
    Q_OBJECT

private slots:
    void everyByteValueBothWays();
    void refusedPort();
    void errorPhrases_data();
    void errorPhrases();
    void sessionEnd_data();
    void sessionEnd();
    void disconnectIsAbortive();
    void ipv6Loopback();
    void everyAddressTried_data();
    void everyAddressTried();
    void secondConnectDropsPending();
    void nameServices();
    void unresolvableHostRefused();
    void resolvePort_data();
    void resolvePort();
    void localHostName();
    void largeTransferKeepsEveryByte();
    void sendGivesUpWhenHostTakesNothing();
};

void TestSocketsWin::everyByteValueBothWays()
{
    Host host;
    QVERIFY(host.listening());
    TSockets sockets;
    Recorder rec(sockets);

    // A few connects for the figure: the first one also starts Winsock's own machinery.
    QList<double> millis;
    for (int i = 0; i < 5; ++i) {
        rec.events.clear();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
        millis << clock.nsecsElapsed() / 1e6;
        QCOMPARE(rec.events.first().socket, sockets.socketValue());
    }
    std::sort(millis.begin(), millis.end());
    qInfo("connect to 127.0.0.1, SConnect to OnSessionConnected: fastest %.2f ms, median %.2f ms, slowest %.2f ms",
          millis.first(), millis[millis.size() / 2], millis.last());
    QTRY_COMPARE_WITH_TIMEOUT(host.clients(), 5, kWaitMs);

    const QByteArray all = everyByteValue();
    int len = int(all.size());
    QCOMPARE(sockets.SSend(sockets.socketValue(), all.constData(), len), 256);
    QCOMPARE(len, 256);
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), all, kWaitMs);
    host.send(all);
    QTRY_COMPARE_WITH_TIMEOUT(rec.data, all, kWaitMs);
    QCOMPARE(rec.kinds(), QStringList("connected"));
    QVERIFY(rec.boxes.isEmpty());
}

// The phrase the terminal gets is the one the Linux build shows for ECONNREFUSED.
void TestSocketsWin::refusedPort()
{
    TSockets sockets;
    Recorder rec(sockets);
    QVERIFY(!connectTo(sockets, rec, "127.0.0.1", unusedLoopbackPort()));
    QCOMPARE(rec.kinds(), QStringList("error"));
    QCOMPARE(rec.events[0].error, WSAECONNREFUSED);
    QCOMPARE(rec.events[0].msg, QStringLiteral("Connection refused"));
    QCOMPARE(sockets.socketValue(), -1);
    QTest::qWait(50);
    QCOMPARE(rec.events.size(), 1);
}

// The system's error numbers are Winsock codes here, read by the one table: the same phrases as
// the Linux build gives for the matching errno values.
void TestSocketsWin::errorPhrases_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("refused") << int(WSAECONNREFUSED) << "Connection refused";
    QTest::newRow("reset") << int(WSAECONNRESET) << "Connection reset by peer";
    QTest::newRow("timed out") << int(WSAETIMEDOUT) << "Connection timed out";
    QTest::newRow("network unreachable") << int(WSAENETUNREACH) << "Network is unreachable";
    QTest::newRow("host unreachable") << int(WSAEHOSTUNREACH) << "No route to host";
    QTest::newRow("aborted") << int(WSAECONNABORTED) << "Connection aborted";
    QTest::newRow("host down") << int(WSAEHOSTDOWN) << "Host is down";
    QTest::newRow("not a socket error") << 5 << "Not a WinSock error";
}

void TestSocketsWin::errorPhrases()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(winsockCode(code), code);
    QCOMPARE(TSockets::errnoDescription(code), text);
    QCOMPARE(TSockets::errorDescription(code), text);
}

void TestSocketsWin::sessionEnd_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("msg");

    QTest::newRow("host closes in order") << false << "closed" << 0 << QString();
    QTest::newRow("host resets") << true << "error" << int(WSAECONNRESET) << "Connection reset by peer";
}

// The host's orderly close comes after all its data; a reset is an error, never a close.
void TestSocketsWin::sessionEnd()
{
    QFETCH(bool, reset);
    QFETCH(QString, last);
    QFETCH(int, error);
    QFETCH(QString, msg);

    Host host;
    TSockets sockets;
    Recorder rec(sockets);
    QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
    QTRY_COMPARE_WITH_TIMEOUT(host.clients(), 1, kWaitMs);
    const int socket = sockets.socketValue();

    const QByteArray payload = pattern(3 * 8192 + 5);   // more than one receive: read notifications repeat
    host.send(payload);
    if (reset) {
        QTRY_COMPARE_WITH_TIMEOUT(rec.data.size(), payload.size(), kWaitMs);
        host.resetClient();
    } else {
        host.closeClient();
    }
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 2, kWaitMs);
    QCOMPARE(rec.data, payload);
    QVERIFY(rec.dataEvents >= 4);
    QCOMPARE(rec.kinds(), QStringList({"connected", last}));
    QCOMPARE(rec.events.last().socket, socket);
    QCOMPARE(rec.events.last().error, error);
    QCOMPARE(rec.events.last().msg, msg);
    QCOMPARE(sockets.socketValue(), -1);
    int size = 8192;
    char buffer[8192];
    QCOMPARE(sockets.SReceive(socket, buffer, size), -1);
    if (!reset)
        QTRY_VERIFY_WITH_TIMEOUT(host.clientEnded(), kWaitMs);   // released, not left half open
    QTest::qWait(50);
    QCOMPARE(rec.events.size(), 2);
}

// Disconnect drops what is queued, reports nothing more of the socket, and the host sees the end.
void TestSocketsWin::disconnectIsAbortive()
{
    Host host;
    TSockets sockets;
    Recorder rec(sockets);
    QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
    QTRY_COMPARE_WITH_TIMEOUT(host.clients(), 1, kWaitMs);
    host.send("unread");
    host.closeClient();
    QThread::msleep(200);   // the data and the close reach this side, and no event is run for them
    sockets.Disconnect();
    QCOMPARE(sockets.socketValue(), -1);
    sockets.Disconnect();   // nothing left: no error
    QTRY_VERIFY_WITH_TIMEOUT(host.clientEnded(), kWaitMs);
    QTest::qWait(50);
    QVERIFY(!rec.kinds().contains("closed"));
    QCOMPARE(rec.count("error"), 0);
}

void TestSocketsWin::ipv6Loopback()
{
    Host host{QHostAddress(QHostAddress::LocalHostIPv6)};
    if (!host.listening())
        QSKIP("no IPv6 loopback on this system (a host cannot listen on ::1)");
    TSockets sockets;
    Recorder rec(sockets);
    if (!connectTo(sockets, rec, "[::1]", host.port())) {
        QCOMPARE(rec.kinds(), QStringList("error"));
        QSKIP(qPrintable("a listener on ::1 but no connect to it: " + rec.events.last().msg));
    }
    QCOMPARE(sockets.IPAddr, QStringLiteral("[::1]"));
    sockets.SetText("ping");
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("ping"), kWaitMs);
    host.send("pong");
    host.closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("closed"), 1, kWaitMs);
    QCOMPARE(rec.data, QByteArray("pong"));
}

void TestSocketsWin::everyAddressTried_data()
{
    QTest::addColumn<QString>("first");   // what ::1 does at the port
    QTest::addColumn<bool>("hostOnSecond"); // whether 127.0.0.1 has the host
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("msg");

    QTest::newRow("first refuses, second accepts") << "refuses" << true << QStringList("connected") << QString();
    QTest::newRow("first silent, second accepts") << "silent" << true << QStringList("connected") << QString();
    QTest::newRow("both refuse") << "refuses" << false << QStringList("error") << "Connection refused";
    QTest::newRow("first silent, second refuses") << "silent" << false << QStringList("error") << "Connection refused";
}

// A host with two addresses, ::1 first: the connect goes on to the next address after a refusal,
// or after Timeout when the first does not answer, and one event ends the attempt.
void TestSocketsWin::everyAddressTried()
{
    QFETCH(QString, first);
    QFETCH(bool, hostOnSecond);
    QFETCH(QStringList, kinds);
    QFETCH(QString, msg);

    std::unique_ptr<Host> host;
    quint16 port = unusedLoopbackPort();
    if (hostOnSecond) {
        host = std::make_unique<Host>();
        port = host->port();
    }
    std::unique_ptr<SilentListener> silent;
    if (first == "silent") {
        silent = std::make_unique<SilentListener>(port);
        if (!silent->silent())
            QSKIP("this system answers connects beyond a full backlog");
    }
    TSockets sockets;
    sockets.Timeout = 1;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("twofold.test");   // only shown: the addresses are given
    sockets.Port = QString::number(port);
    sockets.SConnect(std::vector{loopback(true), loopback(false)});
    QVERIFY(rec.events.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 1, kWaitMs);
    QTest::qWait(first == "silent" ? 1200 : 100);   // nothing more, not even from the silent address
    QCOMPARE(rec.kinds(), kinds);
    QCOMPARE(rec.events.first().msg, msg);
    if (host) {
        QTRY_COMPARE_WITH_TIMEOUT(host->clients(), 1, kWaitMs);
        host->send("second");
        QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("second"), kWaitMs);
    } else {
        QCOMPARE(sockets.socketValue(), -1);
    }
}

// A connect still under way gives way to the next: only the second reports, and it works.
void TestSocketsWin::secondConnectDropsPending()
{
    Host host;
    SilentListener silent(host.port());
    if (!silent.silent())
        QSKIP("this system answers connects beyond a full backlog");
    TSockets sockets;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("[::1]");
    sockets.Port = QString::number(host.port());
    sockets.SConnect();
    QTest::qWait(200);
    QVERIFY(rec.events.isEmpty());
    QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
    host.send("second");
    QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("second"), kWaitMs);
    QCOMPARE(rec.kinds(), QStringList("connected"));
}

// How a host text is read, through Winsock's name services.
void TestSocketsWin::nameServices()
{
    auto texts = [](const char* host) {
        QStringList list;
        for (const nameservice::HostAddress& address : nameservice::resolveHost(host))
            list << QString::fromStdString(nameservice::addressText(address));
        return list;
    };
    QCOMPARE(texts("127.0.0.1"), QStringList("127.0.0.1"));
    QCOMPARE(texts("127.1"), QStringList("127.0.0.1"));
    QCOMPARE(texts("[::1]"), QStringList("::1"));
    QCOMPARE(texts("[2001:db8::1]"), QStringList("2001:db8::1"));
    QCOMPARE(texts("[127.0.0.1]"), QStringList());
    QCOMPARE(texts("[::1]x"), QStringList());
    QVERIFY(texts("localhost").contains("127.0.0.1") || texts("localhost").contains("::1"));
    QVERIFY(!nameservice::hostIsResolvable("nonexistent..invalid"));
    QVERIFY(!nameservice::hostIsResolvable(""));
    QVERIFY(nameservice::hostIsResolvable("127.0.0.1"));
    QVERIFY(!nameservice::parseDottedAddress("255.255.255.255"));
}

void TestSocketsWin::unresolvableHostRefused()
{
    TSockets sockets;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("nonexistent..invalid");
    sockets.Port = QStringLiteral("23");
    sockets.SConnect();
    QCOMPARE(rec.boxes, QStringList("WINSOCK ERROR|Cannot convert host address"));
    QCOMPARE(sockets.socketValue(), -1);
    QTest::qWait(20);
    QVERIFY(rec.events.isEmpty());
}

void TestSocketsWin::resolvePort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    QTest::newRow("service name") << "telnet" << 23;
    QTest::newRow("decimal") << "2323" << 2323;
    QTest::newRow("too large") << "65536" << -1;
    QTest::newRow("unknown service") << "nosuchservice" << -1;
}

void TestSocketsWin::resolvePort()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(TSockets::resolvePort(text), port);
}

void TestSocketsWin::localHostName()
{
    const QString name = TSockets().LocalHostName();
    QVERIFY(!name.isEmpty());
    QVERIFY(name.size() <= 128);
}

// 16 MiB each way: to the host through SSend, whose queue makes it wait for room without running
// events, and from the host one 8192-byte receive per read notification, as the gateway reads.
void TestSocketsWin::largeTransferKeepsEveryByte()
{
    Host host;
    TSockets sockets;
    Recorder rec(sockets);
    QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
    QTRY_COMPARE_WITH_TIMEOUT(host.clients(), 1, kWaitMs);

    const QByteArray big = pattern(16 << 20);
    QElapsedTimer clock;
    clock.start();
    int len = int(big.size());
    QCOMPARE(sockets.SSend(sockets.socketValue(), big.constData(), len), len);
    QTRY_COMPARE_WITH_TIMEOUT(host.received().size(), big.size(), 60000);
    const double sendSeconds = clock.nsecsElapsed() / 1e9;
    QVERIFY(host.received() == big);

    clock.restart();
    host.send(big);
    QTRY_COMPARE_WITH_TIMEOUT(rec.data.size(), big.size(), 60000);
    const double receiveSeconds = clock.nsecsElapsed() / 1e9;
    QVERIFY(rec.data == big);
    QCOMPARE(rec.count("error"), 0);
    qInfo("16 MiB through TSockets: to the host %.2f s (%.1f MiB/s), from the host %.2f s (%.1f MiB/s, %d read notifications)",
          sendSeconds, 16 / sendSeconds, receiveSeconds, 16 / receiveSeconds, rec.dataEvents);
}

// A host that reads nothing: a send that finds no room for Timeout seconds fails as timed out, and
// the socket is gone.
void TestSocketsWin::sendGivesUpWhenHostTakesNothing()
{
    Host host(QHostAddress(QHostAddress::LocalHost), Host::Reading::Held);
    TSockets sockets;
    sockets.Timeout = 1;
    Recorder rec(sockets);
    QVERIFY(connectTo(sockets, rec, "127.0.0.1", host.port()));
    const int socket = sockets.socketValue();
    const QByteArray big = pattern(32 << 20);   // more than both kernels' buffers hold
    int len = int(big.size());
    QVERIFY(sockets.SSend(socket, big.constData(), len) < 0);
    QCOMPARE(rec.kinds(), QStringList({"connected", "error"}));
    QCOMPARE(rec.events.last().socket, socket);
    QCOMPARE(rec.events.last().error, int(WSAETIMEDOUT));
    QCOMPARE(rec.events.last().msg, QStringLiteral("Connection timed out"));
    QCOMPARE(sockets.socketValue(), -1);
}

QTEST_GUILESS_MAIN(TestSocketsWin)
#include "tst_sockets_win.moc"
