// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The session's host-to-terminal path when one receive holds several filter blocks, against a
// real host socket on 127.0.0.1 that the test holds itself: what each block's replies and messages
// meet on the other side, a session that ends in the middle of a receive, and the host's orderly
// close behind a full receive.

#include "Sockets.h"
#include "TelnetSession.h"

#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kBlock = TelnetStreamFilter::kBlockSize;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

int unreadBytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// The host's end: a listener on 127.0.0.1 and the one connection it accepts, read by the test
// itself, so what has reached the host can be asked at any moment.
class HostEnd {
public:
    HostEnd()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~HostEnd()
    {
        for (int fd : {m_client, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    quint16 port() const { return m_port; }
    bool accept()
    {
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }
    // Every byte into the kernel, or false after kWaitMs: a gateway that reads nothing cannot
    // hang the test.
    bool send(const QByteArray& data) const
    {
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(m_client, data.constData() + done, size_t(data.size() - done),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            pollfd room{m_client, POLLOUT, 0};
            if (n == 0 || errno != EAGAIN || ::poll(&room, 1, kWaitMs) <= 0)
                return false;
        }
        return true;
    }
    void closeInOrder() const { ::shutdown(m_client, SHUT_WR); }
    // What the gateway has sent so far; on loopback a send has arrived when it returns.
    int arrived() const { return unreadBytes(m_client); }
    QByteArray take() const
    {
        QByteArray out(arrived(), '\0');
        return ::recv(m_client, out.data(), size_t(out.size()), MSG_DONTWAIT) == out.size() ? out : QByteArray();
    }

private:
    int m_listener = -1;
    int m_client = -1;
    quint16 m_port = 0;
};

// Wires the session to the socket as the window does and waits until it is up.
bool connectSession(TSockets& sockets, TelnetSession& session, HostEnd& host)
{
    bool connected = false;
    QObject::connect(&sockets, &TSockets::OnSessionConnected, [&session, &connected] {
        session.connected();
        connected = true;
    });
    QObject::connect(&sockets, &TSockets::OnDataAvailable, [&session](int socket) { session.receiveFromHost(socket); });
    sockets.IPAddr = QStringLiteral("127.0.0.1");
    sockets.Port = QString::number(host.port());
    sockets.SConnect();
    return host.accept() && QTest::qWaitFor([&] { return connected; }, kWaitMs);
}

// Puts the whole burst (and the host's close, if asked) in the gateway's socket before its read
// notification is handled, so that one receive meets all of it.
bool deliverAtOnce(TSockets& sockets, HostEnd& host, const QByteArray& burst, bool close = false)
{
    const int fd = sockets.socketValue();
    sockets.setReceivePaused(true);
    const bool sent = host.send(burst);
    if (sent && close)
        host.closeInOrder();
    const bool arrived = sent && QTest::qWaitFor([&] {
        pollfd end{fd, POLLRDHUP, 0};
        return unreadBytes(fd) == burst.size() && (!close || (::poll(&end, 1, 0) == 1 && (end.revents & POLLRDHUP)));
    }, kWaitMs);
    sockets.setReceivePaused(false);
    return arrived;
}

} // namespace

class TelnetSessionTest : public QObject {
    Q_OBJECT
private slots:
    void blocksOfOneReceiveKeepTheirOrder_data();
    void blocksOfOneReceiveKeepTheirOrder();
    void sessionEndingInABlockDropsTheRest();
    void newSessionDuringAMessageGetsNothingOfTheOld();
    void orderlyCloseAfterTheData_data();
    void orderlyCloseAfterTheData();
};

// Whatever the receive size, the terminal sees each block's data only after that block's replies
// have gone to the host, and before any reply or message of a later block.
void TelnetSessionTest::blocksOfOneReceiveKeepTheirOrder_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<QByteArray>("terminal");
    QTest::addColumn<QList<int>>("replyBytesAtEachWrite");
    QTest::addColumn<QList<int>>("terminalBytesAtEachMessage");

    const QByteArray first(kBlock, 'a');
    const QByteArray doTtype = bytes({255, 253, 24});
    QTest::newRow("reply in the second block")
        << first + doTtype + "tail" << first + "tail" << QList<int>{0, 3} << QList<int>{};
    QTest::newRow("replies in both blocks")
        << doTtype + first.left(kBlock - 3) + doTtype + "tail" << first.left(kBlock - 3) + "tail"
        << QList<int>{3, 6} << QList<int>{};
    QTest::newRow("command across the cut")
        << first.left(kBlock - 1) + doTtype + "tail" << first.left(kBlock - 1) + "tail"
        << QList<int>{0, 3} << QList<int>{};
    QTest::newRow("no command: one write")
        << first + first + "tail" << first + first + "tail" << QList<int>{0} << QList<int>{};
    QTest::newRow("message in the second block")
        << first + bytes({255, 200}) + "tail" << first + "tail" << QList<int>{0, 0} << QList<int>{kBlock};
    QTest::newRow("message in the first block")
        << bytes({255, 200}) + first << first << QList<int>{0} << QList<int>{0};
}

void TelnetSessionTest::blocksOfOneReceiveKeepTheirOrder()
{
    QFETCH(QByteArray, burst);
    QFETCH(QByteArray, terminal);
    QFETCH(QList<int>, replyBytesAtEachWrite);
    QFETCH(QList<int>, terminalBytesAtEachMessage);
    QVERIFY(burst.size() <= TelnetSession::kReceiveSize);

    HostEnd host;
    TSockets sockets;
    QByteArray shown;
    QList<int> repliesSeen, shownAtMessage;
    TelnetSession session(
        sockets,
        [&](std::span<const std::uint8_t> data) {
            repliesSeen << host.arrived();
            shown.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        },
        [&](const QString&) { shownAtMessage << int(shown.size()); });
    QVERIFY(connectSession(sockets, session, host));

    QVERIFY(deliverAtOnce(sockets, host, burst));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), terminal.size(), kWaitMs);
    QTest::qWait(20);
    QCOMPARE(shown, terminal);
    QCOMPARE(repliesSeen, replyBytesAtEachWrite);
    QCOMPARE(shownAtMessage, terminalBytesAtEachMessage);
}

// A session that goes while one block is filtered (here: the operator disconnects while its
// message is open) ends with that block: the blocks behind it in the same receive would never
// have been read.
void TelnetSessionTest::sessionEndingInABlockDropsTheRest()
{
    HostEnd host;
    TSockets sockets;
    QByteArray shown;
    TelnetSession session(
        sockets, [&](std::span<const std::uint8_t> data) {
            shown.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        },
        [&](const QString&) { sockets.Disconnect(); });
    QVERIFY(connectSession(sockets, session, host));

    const QByteArray first = "before" + bytes({255, 200}) + QByteArray(kBlock - 8, 'x');
    const QByteArray burst = QByteArray(kBlock, 'a') + first + "late";
    QVERIFY(deliverAtOnce(sockets, host, burst));
    QTRY_VERIFY_WITH_TIMEOUT(sockets.socketValue() < 0, kWaitMs);
    QTest::qWait(20);
    QCOMPARE(shown, QByteArray(kBlock, 'a') + "before" + QByteArray(kBlock - 8, 'x'));
}

// While a protocol message is open, the old session ends and a new one comes up, on a socket that
// may well have the old one's number. Nothing more of the old receive reaches either side: no
// reply of its to the new host, none of its data on the terminal (which has been told the session
// ended), and no fragment it left open (a subnegotiation) swallows the new host's first bytes.
void TelnetSessionTest::newSessionDuringAMessageGetsNothingOfTheOld()
{
    HostEnd oldHost, newHost;
    TSockets sockets;
    QByteArray shown;
    int begun = 0;
    std::function<void()> duringMessage = [] {};
    TelnetSession session(
        sockets, [&](std::span<const std::uint8_t> data) {
            shown.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        },
        [&](const QString&) { std::exchange(duringMessage, [] {})(); });
    QObject::connect(&sockets, &TSockets::OnSessionConnected, [&] { session.connected(); ++begun; });
    QObject::connect(&sockets, &TSockets::OnDataAvailable, [&](int socket) { session.receiveFromHost(socket); });
    const auto open = [&](HostEnd& host) {
        sockets.IPAddr = QStringLiteral("127.0.0.1");
        sockets.Port = QString::number(host.port());
        const int before = begun;
        sockets.SConnect();
        return host.accept() && QTest::qWaitFor([&] { return begun > before; }, kWaitMs);
    };
    QVERIFY(open(oldHost));
    const int oldSocket = sockets.socketValue();
    bool reopened = false;
    duringMessage = [&] {
        sockets.Disconnect();
        session.abandon();
        reopened = open(newHost);
    };

    const QByteArray head = "before" + bytes({255, 200}) + bytes({255, 253, 24});
    const QByteArray openSubnegotiation = bytes({255, 250, 24});
    const QByteArray first = head + QByteArray(kBlock - head.size() - openSubnegotiation.size(), 'x') + openSubnegotiation;
    QCOMPARE(first.size(), kBlock);
    const QByteArray earlier(kBlock, 'a');   // reaches the terminal before the message is shown
    QVERIFY(deliverAtOnce(sockets, oldHost, earlier + first + "late"));
    QTRY_VERIFY_WITH_TIMEOUT(reopened, kWaitMs);
    QTest::qWait(50);
    QCOMPARE(shown, earlier);
    QCOMPARE(newHost.arrived(), 0);
    if (sockets.socketValue() != oldSocket)
        qInfo("the new socket has another number than the old one");

    QVERIFY(newHost.send("hello"));
    QTRY_COMPARE_WITH_TIMEOUT(shown, earlier + "hello", kWaitMs);
}

// The host sends and closes in order: everything it sent reaches the terminal, and only then is
// the session closed, once. A burst that fills the receive exactly leaves the close to be seen
// from the next receive's 0; a shorter one has it found behind its data in the same notification;
// a command cut by the end of a full receive is completed by the next one.
void TelnetSessionTest::orderlyCloseAfterTheData_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<QByteArray>("terminal");
    QTest::addColumn<QByteArray>("replies");

    const QByteArray full(TelnetSession::kReceiveSize, 'a');
    const QByteArray doTtype = bytes({255, 253, 24});
    const QByteArray willTtype = bytes({255, 251, 24});
    QTest::newRow("exactly one receive") << full << full << QByteArray();
    QTest::newRow("one byte short") << full.left(full.size() - 1) << full.left(full.size() - 1) << QByteArray();
    QTest::newRow("command cut by the receive")
        << full.left(full.size() - 1) + doTtype + "tail" << full.left(full.size() - 1) + "tail" << willTtype;
}

void TelnetSessionTest::orderlyCloseAfterTheData()
{
    QFETCH(QByteArray, burst);
    QFETCH(QByteArray, terminal);
    QFETCH(QByteArray, replies);

    HostEnd host;
    TSockets sockets;
    QByteArray shown;
    QList<int> shownAtClose;
    TelnetSession session(
        sockets, [&](std::span<const std::uint8_t> data) {
            shown.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        },
        [](const QString&) {});
    QObject::connect(&sockets, &TSockets::OnSessionClosed, [&] { shownAtClose << int(shown.size()); });
    QVERIFY(connectSession(sockets, session, host));

    QVERIFY(deliverAtOnce(sockets, host, burst, true));
    QTRY_VERIFY_WITH_TIMEOUT(!shownAtClose.isEmpty(), kWaitMs);
    QTest::qWait(20);
    QCOMPARE(shownAtClose, QList<int>{int(terminal.size())});
    QCOMPARE(shown, terminal);
    QCOMPARE(host.arrived(), int(replies.size()));
    QCOMPARE(host.take(), replies);
    QCOMPARE(sockets.socketValue(), -1);
}

QTEST_GUILESS_MAIN(TelnetSessionTest)
#include "tst_telnetsession.moc"
