// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The real executable reaching hosts over IPv6: a bracketed literal, a name with only an IPv6
// address, and a name whose first address refuses, the names from a hosts file of the test's own.
#include "FaultRig.h"
#include "NameService.h"
#include "ScriptedHost.h"

#include <csignal>

namespace {

enum class Listen { OnIpv6, OnSecondAddress, Nowhere };

const QByteArray kHostsFile = "127.0.0.1 localhost\n"
                              "::1 v6only.kolvane.test\n"
                              "::1 both.kolvane.test\n"
                              "127.0.0.1 both.kolvane.test\n";

} // namespace

Q_DECLARE_METATYPE(Listen)

class Ipv6Hosts : public QObject {
    Q_OBJECT
private slots:
    void init() { writeStoredSettings({}); }

    void sessionOverTheExecutable_data();
    void sessionOverTheExecutable();
};

void Ipv6Hosts::sessionOverTheExecutable_data()
{
    QTest::addColumn<QByteArray>("typedHost");   // what follows "open "; ":PORT" is appended
    QTest::addColumn<QByteArray>("shownHost");   // in "Trying to connect to ..."
    QTest::addColumn<bool>("needsHostsFile");
    QTest::addColumn<Listen>("listen");

    QTest::newRow("literal, host on ::1 only") << QByteArray("[::1]") << QByteArray("[::1]") << false << Listen::OnIpv6;
    QTest::newRow("name with only ::1") << QByteArray("V6only.Kolvane.Test") << QByteArray("v6only.kolvane.test") << true
                                        << Listen::OnIpv6;
    QTest::newRow("name whose first address refuses") << QByteArray("both.kolvane.test")
                                                      << QByteArray("both.kolvane.test") << true << Listen::OnSecondAddress;
    QTest::newRow("brackets around IPv4") << QByteArray("[127.0.0.1]") << QByteArray() << false << Listen::Nowhere;
}

// Through the prompt as a terminal types it: the texts that a session over IPv4 gives, byte for
// byte, with the host shown as typed (lower case, brackets kept).
void Ipv6Hosts::sessionOverTheExecutable()
{
    QFETCH(QByteArray, typedHost);
    QFETCH(QByteArray, shownHost);
    QFETCH(bool, needsHostsFile);
    QFETCH(Listen, listen);

    TerminalPty terminal;
    // The gateway is started from this thread, so it inherits the private namespace.
    std::unique_ptr<PrivateHosts> hosts;
    if (needsHostsFile) {
        hosts = std::make_unique<PrivateHosts>(kHostsFile);
        if (!hosts->isActive())
            QSKIP(hosts->why().constData());
    }
    Loopback family = Loopback::IPv6;
    if (listen == Listen::OnSecondAddress) {
        const std::vector<nameservice::HostAddress> order = nameservice::resolveHost("both.kolvane.test");
        QCOMPARE(order.size(), std::size_t(2));
        family = order[0].family == nameservice::HostAddress::Family::IPv6 ? Loopback::IPv4 : Loopback::IPv6;
    }
    ScriptedHost host(family);

    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));

    const QByteArray line = "open " + typedHost + ":" + QByteArray::number(host.port());
    QVERIFY(terminal.type(line + "\r"));
    if (listen == Listen::Nowhere) {
        QCOMPARE(terminal.takeUntil(kPrompt), line + "\r\n\r\nCould not convert hostaddress" + kPrompt);
    } else {
        QCOMPARE(terminal.takeUntil(tryingText(shownHost)), line + "\r\n" + tryingText(shownHost));
        QVERIFY(host.waitForClient(10000));
        host.send("login: ");
        QCOMPARE(terminal.takeUntil("login: "), QByteArray("login: "));
        QVERIFY(terminal.type("me\r"));
        QVERIFY(host.waitForReceived(3, 5000));
        QCOMPARE(host.received(), QByteArray("me\r"));
        host.closeClient();
        QCOMPARE(terminal.takeUntil(kPrompt), kClosed + kClearScreen + kPrompt);
    }

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    Ipv6Hosts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ipv6.moc"
