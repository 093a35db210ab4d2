// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Telnet sessions end to end: the terminal on a real pseudo-terminal types at the prompt, the host is a
// scripted server on 127.0.0.1 (or a real telnetd), and the test checks the bytes both ends see, the
// status log, the status captions and the control states.
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "ScriptedHost.h"
#include "SocatHost.h"
#include "TerminalPty.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

class SessionTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void refusedConnection();
    void hostClosesTheSession_data();
    void hostClosesTheSession();
    void negotiationIsAnswered_data();
    void negotiationIsAnswered();
    void resetDropsTheSession();
    void relaySendsEveryByte();
    void unresolvableHost();
    void refusalsReachTheTerminal_data();
    void refusalsReachTheTerminal();
    void serviceNamePort();
    void secondAttemptReplacesThePendingOne();
    void staleCloseAfterDisconnectIsIgnored();
    void closingTheSerialLinkEndsTheSession();
    void realTelnetServer();

private:
    // The serial link open on the pty, the greeting read.
    void openLink(QMap<QString, QString> settings = {});
    // "open 127.0.0.1:PORT" typed at the prompt, the session up.
    void openSession();

    std::unique_ptr<TerminalPty> m_pty;
    std::unique_ptr<ScriptedHost> m_host;
    std::unique_ptr<TForm1> m_form;
};

void SessionTest::init()
{
    m_pty = std::make_unique<TerminalPty>();
    m_host = std::make_unique<ScriptedHost>();
}

void SessionTest::cleanup()
{
    m_form.reset();
    m_host.reset();
    m_pty.reset();
}

void SessionTest::openLink(QMap<QString, QString> settings)
{
    settings.insert(QStringLiteral("ComPort"), QStringLiteral("1"));
    settings.insert(QStringLiteral("ComDevice2"), m_pty->slavePath());
    writeStoredSettings(settings);
    m_form = startGateway();
    m_form->ConnectSerialClick();
    QVERIFY(m_pty->takeUntil("TELNET >").endsWith("TELNET >"));
}

void SessionTest::openSession()
{
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(m_host->port());
    m_pty->type(line + "\r");
    QCOMPARE(m_pty->takeUntil(tryingText("127.0.0.1")), line + "\r\n" + tryingText("127.0.0.1"));
    QVERIFY(m_host->waitForClient(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
    QCOMPARE(m_form->ui()->TelStatus->text(), QStringLiteral("Connected to 127.0.0.1"));
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Connected to 127.0.0.1"));
}

void SessionTest::refusedConnection()
{
    openLink();
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(unusedLoopbackPort());
    m_pty->type(line + "\r");
    QCOMPARE(m_pty->takeUntil("\r\nConnection refused"), line + "\r\n" + tryingText("127.0.0.1") + "\r\nConnection refused");
    QCOMPARE(m_pty->takeFor(200), QByteArray());   // no prompt after an error
    QCOMPARE(m_form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(!m_form->ui()->GroupBox3->testAttribute(Qt::WA_SetCursor));
    QCOMPARE(m_form->statusLog().mid(m_form->statusLog().size() - 2),
             (QStringList{"Trying to connect to 127.0.0.1...", "Connection refused"}));
    QVERIFY(!m_form->telnetConnected());
}

void SessionTest::hostClosesTheSession_data()
{
    QTest::addColumn<QString>("clearScreen");
    QTest::addColumn<QByteArray>("clear");
    QTest::newRow("clear screen on") << "1" << kClearScreen;
    QTest::newRow("clear screen off") << "0" << QByteArray();
}

void SessionTest::hostClosesTheSession()
{
    QFETCH(QString, clearScreen);
    QFETCH(QByteArray, clear);
    openLink({{"ClearScreen", clearScreen}});
    openSession();
    auto* ui = m_form->ui();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->TermOpt, ui->EchoOpt, ui->NAWSOpt, ui->TermType, ui->w, ui->h,
                                                      ui->IPaddr, ui->Port, ui->TerminalCharset, ui->ConnectIP})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(ui->DisconnectIP->isEnabled());

    m_host->send("login: ");
    QCOMPARE(m_pty->takeUntil("login: "), QByteArray("login: "));
    m_host->closeClient();
    QCOMPARE(m_pty->takeUntil(kPrompt, 5000), kClosed + clear + kPrompt);
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Telnet session closed...\r"));
    QCOMPARE(ui->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(!m_form->telnetConnected());
    QVERIFY(ui->ConnectIP->isEnabled() && ui->TermOpt->isEnabled() && !ui->DisconnectIP->isEnabled());
    QCOMPARE(m_form->commandLine(), QByteArray());
    QVERIFY(m_host->waitForClientClosed(5000));   // the gateway released its socket
}

void SessionTest::negotiationIsAnswered_data()
{
    QTest::addColumn<QString>("termType");
    QTest::addColumn<QByteArray>("sent");   // the terminal type's bytes in the reply
    QTest::newRow("VT100") << QStringLiteral("VT100") << QByteArray("VT100");
    // One byte per character, as every other text the gateway sends.
    QTest::newRow("Latin-1") << QStringLiteral("VT100\u00e9") << QByteArray("VT100\xe9");
}

void SessionTest::negotiationIsAnswered()
{
    QFETCH(QString, termType);
    QFETCH(QByteArray, sent);
    openLink({{QStringLiteral("TermType"), termType}});
    openSession();
    // DO TTYPE, SB TTYPE SEND, WILL ECHO, DO 0, then data: the replies come before the data reaches the terminal.
    m_host->send(QByteArray("\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0\xff\xfb\x01\xff\xfd\x00ok", 17));
    QCOMPARE(m_pty->takeUntil("ok"), QByteArray("ok"));
    const QByteArray replies = QByteArray("\xff\xfb\x18\xff\xfa\x18\x00", 7) + sent
        + QByteArray("\xff\xf0\xff\xfd\x01\xff\xfc\x00", 8);
    QVERIFY(m_host->waitForReceived(int(replies.size()), 5000));
    QCOMPARE(m_host->received(), replies);
}

void SessionTest::resetDropsTheSession()
{
    openLink();
    openSession();
    m_host->resetClient();
    QCOMPARE(m_pty->takeUntil("\r\nConnection reset by peer", 5000), QByteArray("\r\nConnection reset by peer"));
    QCOMPARE(m_pty->takeFor(200), QByteArray());
    auto* ui = m_form->ui();
    // Dropped: not connected, but the controls stay arranged as in the session.
    QVERIFY(!m_form->telnetConnected());
    QCOMPARE(ui->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(!ui->TermOpt->isEnabled() && !ui->ConnectIP->isEnabled() && ui->DisconnectIP->isEnabled());
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Connection reset by peer"));
    // What the terminal types now goes to the command line, and Disconnect IP puts things right.
    m_pty->type("x");
    QCOMPARE(m_pty->takeCount(1), QByteArray("x"));
    m_form->DisconnectIPClick();
    QCOMPARE(m_pty->takeUntil(kPrompt), kClosed + kClearScreen + kPrompt);
    QVERIFY(ui->TermOpt->isEnabled() && ui->ConnectIP->isEnabled() && !ui->DisconnectIP->isEnabled());
    QCOMPARE(m_form->commandLine(), QByteArray());
}

void SessionTest::relaySendsEveryByte()
{
    openLink();
    openSession();
    const QByteArray typed("a\0b\xff" "c\r\n", 7);
    m_pty->type(typed);
    const QByteArray expected("a\0b\xff\xff" "c\r\n", 8);
    QVERIFY(m_host->waitForReceived(int(expected.size()), 5000));
    QCOMPARE(m_host->received(), expected);
    QCOMPARE(m_pty->takeFor(100), QByteArray());   // no local echo during a session
}

void SessionTest::unresolvableHost()
{
    openLink();
    m_pty->type("open nonexistent..invalid\r");
    QCOMPARE(m_pty->takeUntil(kPrompt), "open nonexistent..invalid\r\n\r\nCould not convert hostaddress" + kPrompt);
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Could not convert hostaddress"));
    QCOMPARE(m_form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QCOMPARE(m_form->ui()->IPaddr->currentText(), QStringLiteral("nonexistent..invalid"));
}

void SessionTest::refusalsReachTheTerminal_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty port") << QByteArray("open 127.0.0.1:") << "No Port Specified";
    QTest::newRow("port that names nothing") << QByteArray("open 127.0.0.1:nosuchservice")
                                             << "Cannot convert port 'nosuchservice'";
    QTest::newRow("port above 65535") << QByteArray("open 127.0.0.1:99999") << "Cannot convert port '99999'";
}

// The socket component's refusal box says why no attempt was made; the terminal is told the same
// and gets the prompt, and the window leaves the connecting state.
void SessionTest::refusalsReachTheTerminal()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, message);
    openLink();
    const int before = int(m_form->statusLog().size());
    m_pty->type(line + "\r");
    QCOMPARE(m_pty->takeUntil(kPrompt), line + "\r\n" + tryingText("127.0.0.1") + "\r\n" + message.toLatin1() + kPrompt);
    // Headless, the refusal box is a status log line.
    const QStringList added = m_form->statusLog().mid(before);
    QCOMPARE(added, QStringList({QStringLiteral("Trying to connect to 127.0.0.1..."), message}));
    QCOMPARE(m_form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(!m_form->ui()->GroupBox3->testAttribute(Qt::WA_SetCursor));
    QVERIFY(!m_form->telnetConnected());
    QCOMPARE(m_form->commandLine(), QByteArray());
}

void SessionTest::serviceNamePort()
{
    // "telnet" is port 23 in the services database; nothing listens there on this loopback,
    // so the attempt ends in a refusal rather than in a port that cannot be converted.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 23))
        QSKIP("port 23 is in use or may not be bound here");
    probe.close();
    openLink();
    m_pty->type("open 127.0.0.1:telnet\r");
    QVERIFY(m_pty->takeUntil("\r\nConnection refused", 5000).endsWith("\r\nConnection refused"));
    QCOMPARE(m_form->ui()->Port->text(), QStringLiteral("telnet"));
}

void SessionTest::secondAttemptReplacesThePendingOne()
{
    openLink();
    m_form->ui()->IPaddr->setEditText(QStringLiteral("127.0.0.1"));
    m_form->ui()->Port->setText(QString::number(m_host->port()));
    m_form->ConnectIPClick();
    m_form->ConnectIPClick();   // before the first attempt could report anything
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
    QTest::qWait(200);
    QCOMPARE(m_form->statusLog().count(QStringLiteral("Connected to 127.0.0.1")), 1);
    m_host->send("one session");
    QVERIFY(m_pty->takeUntil("one session").endsWith("one session"));
}

void SessionTest::staleCloseAfterDisconnectIsIgnored()
{
    openLink();
    openSession();
    // The host's data and close are on their way while the operator disconnects.
    m_host->send("late data");
    m_host->closeClient();
    QThread::msleep(100);   // let them reach our socket, unread
    m_form->DisconnectIPClick();
    const QByteArray seen = m_pty->takeFor(500);
    QCOMPARE(seen, kClosed + kClearScreen + kPrompt);
    QCOMPARE(m_form->statusLog().count(QStringLiteral("Telnet session closed...\r")), 1);
}

void SessionTest::closingTheSerialLinkEndsTheSession()
{
    openLink();
    openSession();
    m_form->DisconnectSerialClick();
    QCOMPARE(m_pty->takeFor(300), kSerialClosed + kClosed + kClearScreen + kPrompt);
    QVERIFY(!m_form->telnetConnected());
    QVERIFY(m_host->waitForClientClosed(5000));
}

void SessionTest::realTelnetServer()
{
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString telnetd = QStringLiteral("/usr/sbin/telnetd");
    if (socat.isEmpty() || !QFileInfo::exists(telnetd))
        QSKIP("needs socat and inetutils-telnetd");
    SocatHost server;
    QVERIFY2(server.start(socat, QStringLiteral(",fork"), QStringLiteral("EXEC:\"%1 -h -E /bin/sh\",nofork").arg(telnetd)),
             qPrintable(server.why()));
    const quint16 port = server.port();

    openLink();
    m_pty->type("open 127.0.0.1:" + QByteArray::number(port) + "\r");
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
    // The shell's prompt ends in "# " or "$ ".
    QByteArray screen;
    QDeadlineTimer deadline(10000);
    while (!screen.contains("# ") && !screen.contains("$ ") && !deadline.hasExpired())
        screen += m_pty->takeFor(100);
    QVERIFY2(screen.contains("# ") || screen.contains("$ "), screen.constData());
    m_pty->type("echo kolvane-$((6*7))\r");
    screen.clear();
    deadline.setRemainingTime(10000);
    while (!screen.contains("kolvane-42") && !deadline.hasExpired())
        screen += m_pty->takeFor(100);
    QVERIFY2(screen.contains("kolvane-42"), screen.constData());
    m_pty->type("exit\r");
    screen.clear();
    deadline.setRemainingTime(10000);
    while (!screen.endsWith(kPrompt) && !deadline.hasExpired())
        screen += m_pty->takeFor(100);
    QVERIFY2(screen.endsWith(kClosed + kClearScreen + kPrompt), screen.constData());
    QVERIFY(!m_form->telnetConnected());
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SessionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session.moc"
