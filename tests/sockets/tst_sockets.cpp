// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// TSockets against a real host on 127.0.0.1 or ::1: connect outcomes, the host's two ways of ending
// a session, the refusals, sending that loses nothing, and hosts with IPv6 or several addresses.

#include "NameService.h"
#include "ScriptedHost.h"
#include "Sockets.h"

#include <QSysInfo>
#include <QTest>
#include <QThread>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;

struct Event {
    QString kind; // "connected", "data", "closed", "error"
    int socket = -1;
    int error = 0;
    QString msg;
};

// Records every event in order and, like the gateway's data handler, does one receive of at most
// 8192 bytes per read notification.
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
            events.push_back({"data", s, 0, {}});
            QByteArray buffer(8193, '\0');
            int size = 8192;
            const int n = m_sockets.SReceive(s, buffer.data(), size);
            if (n > 0)
                data.append(buffer.constData(), n);
        });
    }

    int count(const QString& kind) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    QStringList kinds() const
    {
        QStringList list;
        for (const Event& e : events)
            list << e.kind;
        return list;
    }

    QList<Event> events;
    QByteArray data;
    QStringList boxes;

private:
    TSockets& m_sockets;
};

void connectTo(TSockets& sockets, quint16 port)
{
    sockets.IPAddr = QStringLiteral("127.0.0.1");
    sockets.Port = QString::number(port);
    sockets.SConnect();
}

// Waits, without running the event loop, until the socket shows the given poll events.
bool socketShows(int fd, short events)
{
    for (int i = 0; i < 100; ++i) {
        pollfd watch{fd, static_cast<short>(events | POLLIN), 0};
        if (::poll(&watch, 1, 100) > 0 && (watch.revents & events))
            return true;
    }
    return false;
}

// Like QTRY_VERIFY, but the event loop stays still, so nothing queued in TSockets moves meanwhile.
template <typename Pred>
bool withoutEvents(Pred pred)
{
    for (int i = 0; i < kWaitMs / 10; ++i) {
        if (pred())
            return true;
        QThread::msleep(10);
    }
    return pred();
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A listener whose one-place backlog is full, so further SYNs go unanswered: a host gone silent.
class SilentListener {
public:
    SilentListener(Loopback where, quint16 port)
    {
        const bool v6 = where == Loopback::IPv6;
        m_listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = loopbackAddress(where, port);
        const int on = 1;
        if (v6)
            ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 0) != 0)
            return;
        m_queued = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_silent = ::connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentListener()
    {
        for (int fd : {m_queued, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    bool silent() const { return m_silent; }

    static sockaddr_storage loopbackAddress(Loopback where, quint16 port)
    {
        sockaddr_storage out{};
        if (where == Loopback::IPv6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            v6.sin6_addr = in6addr_loopback;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(out);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        return out;
    }

private:
    int m_listener = -1;
    int m_queued = -1;
    bool m_silent = false;
};

QStringList addressTexts(const char* host)
{
    QStringList texts;
    for (const nameservice::HostAddress& address : nameservice::resolveHost(host))
        texts << QString::fromStdString(nameservice::addressText(address));
    return texts;
}

} // namespace

class TestSockets : public QObject {
    Q_OBJECT

private slots:
    void connectReportsOnceFromEventLoop();
    void failedConnect_data();
    void failedConnect();
    void sessionEnd_data();
    void sessionEnd();
    void refusals_data();
    void refusals();
    void resolvePort_data();
    void resolvePort();
    void sendKeepsEveryByte();
    void disconnectSilencesSocket();
    void secondConnectCancelsPending();
    void pausedReceiveHoldsEvents();
    void bigSendArrivesInOrder();
    void sendGivesUpWhenHostTakesNothing();
    void errorDescription_data();
    void errorDescription();
    void localHostName();
    void hostReadings_data();
    void hostReadings();
    void connectsToIpv6Literal();
    void oneAddressHasNoTimeLimit();
    // Last: they change this thread's mount namespace for their own length.
    void everyAddressTried_data();
    void everyAddressTried();
};

void TestSockets::connectReportsOnceFromEventLoop()
{
    ScriptedHost host;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QVERIFY(sockets.socketValue() >= 0);
    QVERIFY2(rec.events.isEmpty(), "the outcome must not arrive inside SConnect");

    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    QCOMPARE(rec.events.first().socket, sockets.socketValue());
    QVERIFY(host.waitForClient(kWaitMs));
    // Keystrokes go out at once: the one connect sets TCP_NODELAY for every session kind.
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    QCOMPARE(::getsockopt(sockets.socketValue(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    QVERIFY(noDelay != 0);
    // Data sent after the connect marks a later point of the event loop: still one connected event.
    host.send("marker");
    QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("marker"), kWaitMs);
    QCOMPARE(rec.kinds(), QStringList({"connected", "data"}));
    QVERIFY(rec.boxes.isEmpty());
}

void TestSockets::failedConnect_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("msg");

    QTest::newRow("nothing listening") << "127.0.0.1" << int(unusedLoopbackPort()) << 10061 << "Connection refused";
    // The kernel refuses a TCP connect to the broadcast address inside connect() itself: the
    // failure is known at once, sends no packet, and must still arrive from the event loop.
    QTest::newRow("broadcast address") << "255.255.255.255" << 23 << 10051 << "Network is unreachable";
}

void TestSockets::failedConnect()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, error);
    QFETCH(QString, msg);

    TSockets sockets;
    Recorder rec(sockets);
    sockets.IPAddr = address;
    sockets.Port = QString::number(port);
    sockets.SConnect();
    QVERIFY2(rec.events.isEmpty(), "the outcome must not arrive inside SConnect");
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 1, kWaitMs);
    QCOMPARE(rec.events[0].kind, QString("error"));
    QCOMPARE(rec.events[0].error, error);
    QCOMPARE(rec.events[0].msg, msg);
    QCOMPARE(sockets.socketValue(), -1);
    QTest::qWait(50);
    QCOMPARE(rec.events.size(), 1);
    QVERIFY(rec.boxes.isEmpty());
}

void TestSockets::sessionEnd_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("probe"); // a call made after the host's end but before its notification
    QTest::addColumn<QStringList>("lastEvents");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("msg");

    const QString reset = QStringLiteral("Connection reset by peer");
    QTest::newRow("host closes in order") << false << "" << QStringList({"data", "closed"}) << 0 << QString();
    QTest::newRow("host resets") << true << "" << QStringList({"data", "error"}) << 10054 << reset;
    QTest::newRow("send after host reset") << true << "send" << QStringList({"data", "error"}) << 10054 << reset;
    // The failed receive swallows the kernel's error; the reset must still not read as a close.
    QTest::newRow("receive after host reset") << true << "receive" << QStringList({"data", "error"}) << 10054
                                              << reset;
}

// The host's orderly close comes after all its data; a reset is an error, never a close. Either
// way the socket is gone afterwards.
void TestSockets::sessionEnd()
{
    QFETCH(bool, reset);
    QFETCH(QString, probe);
    QFETCH(QStringList, lastEvents);
    QFETCH(int, error);
    QFETCH(QString, msg);

    ScriptedHost host;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    QVERIFY(host.waitForClient(kWaitMs));
    const int socket = sockets.socketValue();

    const QByteArray payload = pattern(3 * 8192 + 5); // more than one receive: read notifications repeat
    host.send(payload);
    if (reset) {
        QTRY_COMPARE_WITH_TIMEOUT(rec.data.size(), payload.size(), kWaitMs);
        host.resetClient();
    } else {
        host.closeClient();
    }
    if (!probe.isEmpty()) {
        QVERIFY(socketShows(socket, POLLERR | POLLHUP));
        int size = 8192;
        char buffer[8192];
        if (probe == "send")
            sockets.SetText("late");
        else
            QCOMPARE(sockets.SReceive(socket, buffer, size), -1);
    }

    QTRY_COMPARE_WITH_TIMEOUT(rec.events.last().kind, lastEvents.last(), kWaitMs);
    QCOMPARE(rec.data, payload);
    QVERIFY(rec.count("data") >= 4);
    QCOMPARE(rec.kinds().mid(rec.events.size() - 2), lastEvents);
    QCOMPARE(rec.count("closed") + rec.count("error"), 1);
    QCOMPARE(rec.events.last().socket, socket);
    QCOMPARE(rec.events.last().error, error);
    QCOMPARE(rec.events.last().msg, msg);
    QCOMPARE(sockets.socketValue(), -1);
    int size = 8192;
    char buffer[8192];
    QCOMPARE(sockets.SReceive(socket, buffer, size), -1);
    QCOMPARE(sockets.SReceive(-1, buffer, size), -1);
    if (!reset)
        QVERIFY(host.waitForClientClosed(kWaitMs)); // released, not left half open
}

void TestSockets::refusals_data()
{
    QTest::addColumn<QString>("hostText");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("box");

    const QString local = QStringLiteral("127.0.0.1");
    QTest::newRow("empty port") << local << "" << "No Port Specified";
    QTest::newRow("empty host and port") << "" << "" << "No Port Specified";
    QTest::newRow("empty host") << "" << "23" << "No IP Address Specified";
    // An empty label fails inside the resolver itself, so no query leaves the machine.
    QTest::newRow("unresolvable host") << "nonexistent..invalid" << "23" << "Cannot convert host address";
    QTest::newRow("port not a number") << local << "xyz" << "Cannot convert port 'xyz'";
    QTest::newRow("port above 65535") << local << "65536" << "Cannot convert port '65536'";
    QTest::newRow("negative port") << local << "-23" << "Cannot convert port '-23'";
    const QString longPort = QString(31, '0') + "23";
    QTest::newRow("port text too long") << local << longPort << "Cannot convert port '" + longPort + "'";
}

void TestSockets::refusals()
{
    QFETCH(QString, hostText);
    QFETCH(QString, portText);
    QFETCH(QString, box);

    TSockets sockets;
    Recorder rec(sockets);
    sockets.IPAddr = hostText;
    sockets.Port = portText;
    sockets.SConnect();
    QCOMPARE(rec.boxes, QStringList("WINSOCK ERROR|" + box));
    QCOMPARE(sockets.socketValue(), -1);
    QTest::qWait(20);
    QVERIFY(rec.events.isEmpty());
}

void TestSockets::resolvePort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    QTest::newRow("service name") << "telnet" << 23;
    QTest::newRow("decimal") << "2323" << 2323;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("largest") << "65535" << 65535;
    QTest::newRow("leading zeros, 31 characters") << QString(29, '0') + "23" << 23;
    QTest::newRow("32 characters") << QString(30, '0') + "23" << -1;
    QTest::newRow("too large") << "65536" << -1;
    QTest::newRow("huge") << "99999999999999999999" << -1;
    QTest::newRow("sign") << "+23" << -1;
    QTest::newRow("blank around") << " 23" << -1;
    QTest::newRow("trailing junk") << "23x" << -1;
    QTest::newRow("unknown service") << "nosuchservice" << -1;
    QTest::newRow("service names are case sensitive") << "TELNET" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestSockets::resolvePort()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(TSockets::resolvePort(text), port);
}

// Replies carry zero bytes and 255s; every byte goes out, in the order the calls were made.
void TestSockets::sendKeepsEveryByte()
{
    ScriptedHost host;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);

    const QByteArray reply("\xff\xfa\x18\x00VT100\xff\xf0", 11);
    int len = static_cast<int>(reply.size());
    QCOMPARE(sockets.SSend(sockets.socketValue(), reply.constData(), len), 11);
    QCOMPARE(len, 11);
    sockets.SetText(QByteArray("\xff\xfb\x00", 3));
    int none = 0;
    QCOMPARE(sockets.SSend(sockets.socketValue(), "x", none), 0);
    int one = 1;
    QCOMPARE(sockets.SSend(-1, "y", one), 0);
    QCOMPARE(one, 0);

    const QByteArray expected = reply + QByteArray("\xff\xfb\x00", 3);
    QVERIFY(host.waitForReceived(static_cast<int>(expected.size()), kWaitMs));
    QTest::qWait(20);
    QCOMPARE(host.received(), expected);
    QCOMPARE(rec.count("error"), 0);
}

// Data and the host's close already waiting in the kernel: after Disconnect nothing of them is
// reported, and the host sees its connection end.
void TestSockets::disconnectSilencesSocket()
{
    ScriptedHost host;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    QVERIFY(host.waitForClient(kWaitMs));

    host.send("unread");
    host.closeClient();
    QVERIFY(socketShows(sockets.socketValue(), POLLRDHUP));
    sockets.Disconnect();
    QCOMPARE(sockets.socketValue(), -1);
    sockets.Disconnect(); // nothing left to close: no error

    QVERIFY(host.waitForClientClosed(kWaitMs));
    QTest::qWait(50);
    QCOMPARE(rec.kinds(), QStringList("connected"));
}

void TestSockets::secondConnectCancelsPending()
{
    ScriptedHost first;
    ScriptedHost second;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, first.port());
    connectTo(sockets, second.port());

    QVERIFY(second.waitForClient(kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    second.send("second");
    QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("second"), kWaitMs);
    QCOMPARE(rec.kinds(), QStringList({"connected", "data"}));
    QCOMPARE(rec.events.first().socket, sockets.socketValue());
    // The first host may or may not have accepted before the attempt was dropped.
    if (first.clientCount() > 0)
        QVERIFY(first.waitForClientClosed(kWaitMs));
}

// While the window shows a message the read notifier is off: no data, and no close either.
void TestSockets::pausedReceiveHoldsEvents()
{
    ScriptedHost host;
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    QVERIFY(host.waitForClient(kWaitMs));

    sockets.setReceivePaused(true);
    host.send("held");
    host.closeClient();
    QVERIFY(socketShows(sockets.socketValue(), POLLRDHUP));
    QTest::qWait(50);
    QCOMPARE(rec.kinds(), QStringList("connected"));

    sockets.setReceivePaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("closed"), 1, kWaitMs);
    // The data, then the notification whose receive meets the close.
    QCOMPARE(rec.kinds(), QStringList({"connected", "data", "data", "closed"}));
    QCOMPARE(rec.data, QByteArray("held"));
}

void TestSockets::bigSendArrivesInOrder()
{
    ScriptedHost host;
    host.setReadPace(16384, 1);
    TSockets sockets;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);

    const QByteArray big = pattern(8 << 20);
    int len = static_cast<int>(big.size());
    QCOMPARE(sockets.SSend(sockets.socketValue(), big.constData(), len), len);
    QCOMPARE(len, big.size());
    // Let the host drain part of the kernel's buffer while the queue still holds the rest: the
    // next text has room in the kernel, yet must go behind the queue.
    const qsizetype drained = host.received().size() + (256 << 10);
    QVERIFY(withoutEvents([&] { return host.received().size() >= drained; }));
    sockets.SetText("tail");

    const int total = static_cast<int>(big.size()) + 4;
    QTRY_VERIFY_WITH_TIMEOUT(host.received().size() >= total, 60000);
    QVERIFY(host.received() == big + "tail");
    QCOMPARE(rec.count("error"), 0);
}

void TestSockets::sendGivesUpWhenHostTakesNothing()
{
    ScriptedHost host;
    host.holdReading(true);
    TSockets sockets;
    sockets.Timeout = 1;
    Recorder rec(sockets);
    connectTo(sockets, host.port());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    const int socket = sockets.socketValue();

    const QByteArray big = pattern(16 << 20);
    int len = static_cast<int>(big.size());
    QVERIFY(sockets.SSend(socket, big.constData(), len) < 0);
    QCOMPARE(rec.kinds(), QStringList({"connected", "error"}));
    QCOMPARE(rec.events.last().socket, socket);
    QCOMPARE(rec.events.last().error, 10060);
    QCOMPARE(rec.events.last().msg, QString("Connection timed out"));
    QCOMPARE(sockets.socketValue(), -1);
}

void TestSockets::errorDescription_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("10061") << 10061 << "Connection refused";
    QTest::newRow("10060") << 10060 << "Connection timed out";
    QTest::newRow("10054") << 10054 << "Connection reset by peer";
    QTest::newRow("10051") << 10051 << "Network is unreachable";
    QTest::newRow("10065") << 10065 << "No route to host";
    QTest::newRow("10053") << 10053 << "Connection aborted";
    QTest::newRow("10048") << 10048 << "Address already in use";
    QTest::newRow("10064") << 10064 << "Host is down";
    QTest::newRow("10058") << 10058 << "Cannot send after socket shutdown";
    QTest::newRow("a system error number") << 5 << "Not a WinSock error";
    QTest::newRow("no error") << 0 << "Not a WinSock error";
    QTest::newRow("unknown code") << 10999 << "Not a WinSock error";
}

void TestSockets::errorDescription()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(TSockets::errorDescription(code), text);
}

void TestSockets::localHostName()
{
    const QString name = TSockets().LocalHostName();
    QVERIFY(!name.isEmpty());
    QVERIFY(name.size() <= 128);
    QCOMPARE(name, QSysInfo::machineHostName().left(128));
}

// How a host text is read: the addresses it stands for, in order, and so whether it resolves.
void TestSockets::hostReadings_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QStringList>("addresses");

    const QString loopbackIndex = QString::number(::if_nametoindex("lo"));
    QTest::newRow("dotted IPv4") << QByteArray("127.0.0.1") << QStringList{"127.0.0.1"};
    QTest::newRow("dotted, classic short form") << QByteArray("127.1") << QStringList{"127.0.0.1"};
    QTest::newRow("broadcast, through the resolver") << QByteArray("255.255.255.255") << QStringList{"255.255.255.255"};
    QTest::newRow("bracketed IPv6") << QByteArray("[::1]") << QStringList{"::1"};
    QTest::newRow("bracketed, documentation prefix") << QByteArray("[2001:db8::1]") << QStringList{"2001:db8::1"};
    QTest::newRow("bracketed, with a zone") << QByteArray("[fe80::1%lo]") << QStringList{"fe80::1%" + loopbackIndex};
    QTest::newRow("bracketed IPv4-mapped") << QByteArray("[::ffff:127.0.0.1]") << QStringList{"::ffff:127.0.0.1"};
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << QStringList{"::1"};
    QTest::newRow("brackets around IPv4") << QByteArray("[127.0.0.1]") << QStringList{};
    QTest::newRow("empty brackets") << QByteArray("[]") << QStringList{};
    QTest::newRow("bracket that does not close") << QByteArray("[::1") << QStringList{};
    QTest::newRow("text after the bracket") << QByteArray("[::1]x") << QStringList{};
    QTest::newRow("a port inside the host text") << QByteArray("[::1]:23") << QStringList{};
    QTest::newRow("a name in brackets is not looked up") << QByteArray("[localhost]") << QStringList{};
    QTest::newRow("empty") << QByteArray("") << QStringList{};
    // An empty label fails inside the resolver itself, so no query leaves the machine.
    QTest::newRow("unresolvable name") << QByteArray("nonexistent..invalid") << QStringList{};
}

void TestSockets::hostReadings()
{
    QFETCH(QByteArray, host);
    QFETCH(QStringList, addresses);
    QCOMPARE(addressTexts(host.constData()), addresses);
    QCOMPARE(nameservice::hostIsResolvable(host.constData()), !addresses.isEmpty());
    // The connect check's two steps give the same answer.
    const bool dotted = nameservice::parseDottedAddress(host.constData()).has_value();
    QCOMPARE(dotted || nameservice::resolvesByName(host.constData()), !addresses.isEmpty());
}

// A host on ::1 alone, reached by its bracketed literal: the host text stays as typed.
void TestSockets::connectsToIpv6Literal()
{
    ScriptedHost host(Loopback::IPv6);
    TSockets sockets;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("[::1]");
    sockets.Port = QString::number(host.port());
    sockets.SConnect();
    QVERIFY(rec.events.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("connected"), 1, kWaitMs);
    QVERIFY(host.waitForClient(kWaitMs));
    QCOMPARE(sockets.IPAddr, QStringLiteral("[::1]"));
    sockets.SetText("ping");
    QVERIFY(host.waitForReceived(4, kWaitMs));
    QCOMPARE(host.received(), QByteArray("ping"));
    host.send("pong");
    host.closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("closed"), 1, kWaitMs);
    QCOMPARE(rec.data, QByteArray("pong"));
    QCOMPARE(rec.kinds(), QStringList({"connected", "data", "data", "closed"}));
    QVERIFY(rec.boxes.isEmpty());
}

// Timeout only bounds an address that others follow: a host with one address waits for the
// network layer's verdict, as it always has.
void TestSockets::oneAddressHasNoTimeLimit()
{
    const quint16 port = unusedLoopbackPort();
    SilentListener silent(Loopback::IPv4, port);
    if (!silent.silent())
        QSKIP("this kernel answers connects beyond a full backlog");
    TSockets sockets;
    sockets.Timeout = 1;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("127.0.0.1");
    sockets.Port = QString::number(port);
    sockets.SConnect();
    QTest::qWait(1600);
    QVERIFY(rec.events.isEmpty());
    QVERIFY(sockets.socketValue() >= 0);
}

void TestSockets::everyAddressTried_data()
{
    QTest::addColumn<QString>("first");   // what the resolver's first address does
    QTest::addColumn<QString>("second");  // and its second
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("msg");

    QTest::newRow("first refuses, second accepts") << "refuses" << "accepts" << QStringList{"connected"} << QString();
    QTest::newRow("first silent, second accepts") << "silent" << "accepts" << QStringList{"connected"} << QString();
    QTest::newRow("first silent, second refuses") << "silent" << "refuses" << QStringList{"error"}
                                                  << "Connection refused";
    QTest::newRow("both refuse") << "refuses" << "refuses" << QStringList{"error"} << "Connection refused";
}

// A name with an IPv6 and an IPv4 address, from a hosts file of the test's own: one event for
// the whole attempt, and the last address's error when none connects.
void TestSockets::everyAddressTried()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QStringList, kinds);
    QFETCH(QString, msg);

    const PrivateHosts hosts("127.0.0.1 localhost\n::1 both.kolvane.test\n127.0.0.1 both.kolvane.test\n");
    if (!hosts.isActive())
        QSKIP(hosts.why().constData());
    const QStringList order = addressTexts("both.kolvane.test");
    QCOMPARE(order.size(), 2);
    const Loopback firstFamily = order.first() == "::1" ? Loopback::IPv6 : Loopback::IPv4;
    const Loopback secondFamily = firstFamily == Loopback::IPv6 ? Loopback::IPv4 : Loopback::IPv6;

    // The port is the same for both addresses; what listens behind each is the row's.
    const quint16 port = unusedLoopbackPort();
    std::unique_ptr<SilentListener> silent;
    if (first == "silent") {
        silent = std::make_unique<SilentListener>(firstFamily, port);
        if (!silent->silent())
            QSKIP("this kernel answers connects beyond a full backlog");
    }
    std::unique_ptr<ScriptedHost> host;
    if (second == "accepts")
        host = std::make_unique<ScriptedHost>(secondFamily, port);

    TSockets sockets;
    sockets.Timeout = 1;
    Recorder rec(sockets);
    sockets.IPAddr = QStringLiteral("both.kolvane.test");
    sockets.Port = QString::number(port);
    sockets.SConnect();
    QVERIFY(rec.events.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 1, kWaitMs);
    QTest::qWait(first == "silent" ? 1200 : 100);   // nothing more, not even from the silent address
    QCOMPARE(rec.kinds(), kinds);
    QCOMPARE(rec.events.first().msg, msg);
    QVERIFY(rec.boxes.isEmpty());
    if (host) {
        QVERIFY(host->waitForClient(kWaitMs));
        host->send("second");
        QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("second"), kWaitMs);
    } else {
        QCOMPARE(sockets.socketValue(), -1);
    }
}

QTEST_GUILESS_MAIN(TestSockets)
#include "tst_sockets.moc"
