// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The terminal's character set end to end: the terminal on a real pseudo-terminal, the host a
// scripted telnet server on 127.0.0.1, the gateway with TerminalCharset stored. What the terminal
// and the host get, and that the gateway's own texts and the negotiation are never converted.
#include "FaultRig.h"
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "ScriptedHost.h"
#include "SocatHost.h"
#include "SshServer.h"
#include "SshSession.h"
#include "TerminalPty.h"
#include "Waits.h"

#include <QApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

class CharsetGatewayTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void greetingUnchanged_data();
    void greetingUnchanged();
    void latin1BothWays();
    void sessionTextsArePlain();
    void zmodemTransferIsExact_data();
    void zmodemTransferIsExact();
    void sshChannelBothWays();
    void zmodemToAnSshHost();

private:
    QByteArray openLink(const QString& charset);
    void openSession();

    std::unique_ptr<TerminalPty> m_pty;
    std::unique_ptr<ScriptedHost> m_host;
    std::unique_ptr<TForm1> m_form;
};

void CharsetGatewayTest::init()
{
    m_pty = std::make_unique<TerminalPty>();
    m_host = std::make_unique<ScriptedHost>();
}

void CharsetGatewayTest::cleanup()
{
    m_form.reset();
    m_host.reset();
    m_pty.reset();
}

// The link open on the pty with the set stored; returns the greeting as the terminal got it.
QByteArray CharsetGatewayTest::openLink(const QString& charset)
{
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", m_pty->slavePath()}, {"TerminalCharset", charset},
                         {"Welcome Msg", QString::fromUtf8("Caf\xc3\xa9 \xe2\x94\x80 gateway")}});
    m_form = startGateway();
    m_form->ConnectSerialClick();
    return m_pty->takeUntil("TELNET >");
}

void CharsetGatewayTest::openSession()
{
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(m_host->port());
    m_pty->type(line + "\r");
    QCOMPARE(m_pty->takeUntil(tryingText("127.0.0.1")), line + "\r\n" + tryingText("127.0.0.1"));
    QVERIFY(m_host->waitForClient(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
}

void CharsetGatewayTest::greetingUnchanged_data()
{
    QTest::addColumn<QString>("charset");
    QTest::newRow("VT100") << "VT100";
    QTest::newRow("ISO-8859-1") << "ISO-8859-1";
}

// The greeting (a welcome text with characters beyond ASCII) is the gateway's own: the same bytes
// with a set chosen as without.
void CharsetGatewayTest::greetingUnchanged()
{
    QFETCH(QString, charset);
    const QByteArray plain = openLink(QString());
    QVERIFY(plain.endsWith("TELNET >"));
    cleanup();
    init();
    const QByteArray converted = openLink(charset);
    QCOMPARE(converted, plain);
}

// UTF-8 from the host reaches an ISO-8859-1 terminal as single bytes, a character split over two
// sends whole, an emoji as one '?'; the terminal's 8-bit keys reach the host as UTF-8, converted
// before a 255 would be doubled; negotiation is answered as always.
void CharsetGatewayTest::latin1BothWays()
{
    QVERIFY(openLink(QStringLiteral("ISO-8859-1")).endsWith("TELNET >"));
    openSession();

    m_host->sendAll("caf\xc3");
    QVERIFY(m_host->delivered());
    m_host->sendAll(QByteArray("\xa9 \xf0\x9f\x98\x80!\r\n\xff\xfd\x18", 12));   // ... IAC DO TTYPE
    QCOMPARE(m_pty->takeUntil("!\r\n"), QByteArray("caf\xe9 ?!\r\n"));
    QVERIFY(m_host->waitForReceived(3, 5000));
    QCOMPARE(m_host->take(), QByteArray("\xff\xfb\x18"));   // IAC WILL TTYPE, not converted

    m_pty->type("\xe9t\xe9 \xff\r");   // ÿ is 255 on the terminal, U+00FF to the host
    QVERIFY(m_host->waitForReceived(9, 5000));
    QCOMPARE(m_host->take(), QByteArray("\xc3\xa9t\xc3\xa9 \xc3\xbf\r"));
}

// A box character the host leaves open ends before the gateway's own closing text: the terminal
// reads "Telnet session closed..." in plain ASCII.
void CharsetGatewayTest::sessionTextsArePlain()
{
    QVERIFY(openLink(QStringLiteral("VT100")).endsWith("TELNET >"));
    openSession();
    m_host->sendAll("\xe2\x94\x8c\xe2\x94\x80");
    QVERIFY(m_host->delivered());
    QCOMPARE(m_pty->takeUntil("lq"), QByteArray("\x1b(0lq"));
    m_host->closeClient();
    const QByteArray rest = m_pty->takeUntil(kPrompt, 5000);
    QVERIFY2(rest.startsWith("\x1b(B" + kClosed), rest.constData());
    QVERIFY(rest.endsWith(kPrompt));
}

// sz on one side of the gateway sends a file to rz on the other, the gateway with a set chosen: the
// host is inetutils telnetd behind socat, the terminal's side socat's pty as the serial device. The
// file arrives byte for byte, every byte value in it, whichever side sends.
void CharsetGatewayTest::zmodemTransferIsExact_data()
{
    QTest::addColumn<bool>("hostSends");
    QTest::newRow("host to terminal") << true;
    // Terminal to host is left out: through telnetd that transfer does not complete without a set
    // chosen either (the gateway agrees to no binary mode, so both sides stay NVT).
}

void CharsetGatewayTest::zmodemTransferIsExact()
{
    QFETCH(bool, hostSends);
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    const QString rz = QStandardPaths::findExecutable(QStringLiteral("rz"));
    const QString telnetd = QStringLiteral("/usr/sbin/telnetd");
    if (socat.isEmpty() || sz.isEmpty() || rz.isEmpty() || !QFileInfo::exists(telnetd))
        QSKIP("needs socat, lrzsz and inetutils-telnetd");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir().mkpath(dir.filePath("sent"));
    QDir().mkpath(dir.filePath("received"));
    QByteArray payload(48 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(i < 256 ? i : QRandomGenerator::global()->bounded(256));
    payload.replace(1000, 16, "**\x18" "B0800000000\xc3\xa9OO");   // a ZFIN and OO inside the data
    QFile file(dir.filePath("sent/data.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(payload) == payload.size());
    file.close();

    // The sender sends its file, the receiver writes into received/.
    const QString send = sz + " -q -e " + file.fileName();
    const QString receive = rz + " -q -y";
    QFile script(dir.filePath("host.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\ncd " + dir.filePath("received") + " && exec " + (hostSends ? send : receive) + "\n")
                     .toLocal8Bit());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    SocatHost host;
    QVERIFY2(host.start(socat, QString(), QStringLiteral("EXEC:\"%1 -h -E %2\",nofork").arg(telnetd, script.fileName())),
             qPrintable(host.why()));
    const quint16 port = host.port();

    // The terminal: sz or rz behind a pty whose slave is the gateway's COM2; it starts once the
    // gateway opens the line.
    const QString line = dir.filePath("line");
    QProcess terminal;
    terminal.setWorkingDirectory(dir.filePath("received"));
    terminal.start(socat, {QStringLiteral("PTY,link=%1,raw,echo=0,wait-slave").arg(line),
                           QStringLiteral("EXEC:%1").arg(hostSends ? receive : send)});
    QVERIFY(terminal.waitForStarted(5000));
    auto stopTerminal = qScopeGuard([&terminal] { terminal.terminate(); terminal.waitForFinished(3000); });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(line), 5000);

    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", line}, {"TerminalCharset", "ISO-8859-1"}});
    m_form = startGateway();
    m_form->ConnectSerialClick();
    m_form->ui()->IPaddr->setEditText(QStringLiteral("127.0.0.1"));
    m_form->ui()->Port->setText(QString::number(port));
    m_form->ConnectIPClick();

    QFile received(dir.filePath("received/data.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(terminal.state() == QProcess::NotRunning, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(received.size() == payload.size(), 10000);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == payload);
}

// An ssh session to a real sshd converts the channel's data both ways as telnet does; the host key
// question before it is the gateway's own text.
void CharsetGatewayTest::sshChannelBothWays()
{
    if (!SshServer::available())
        QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
    qunsetenv("SSH_AUTH_SOCK");
    for (const char* name : {"id_ed25519", "known_hosts"})
        QFile::remove(QDir(settingsDirectory()).filePath(QString::fromLatin1(name)));
    SshServer server;
    QVERIFY2(server.start(), server.log().constData());
    FaultRig rig;
    QVERIFY(rig.openLink({{"TerminalCharset", "ISO-8859-1"}, {"ClearScreen", "0"}}));
    rig.terminal.type("ssh 127.0.0.1:" + QByteArray::number(server.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
    for (const QString& line : rig.form->statusLog())
        if (line.startsWith(QLatin1String("ssh-ed25519 ")))
            server.authorize(line.toLatin1());
    rig.terminal.type("yes\r");
    QVERIFY(spinUntil([&] {
        const QByteArray seen = rig.terminal.received();
        return rig.form->sshSession()->isActive() && (seen.contains("$ ") || seen.contains("# "));
    }, 10000));
    rig.terminal.take();

    // The shell prints UTF-8: the terminal gets Latin-1, the box line it cannot show as '?'.
    rig.terminal.type("printf 'caf\\303\\251 \\342\\224\\200 %s\\n' ok\r");
    QVERIFY2(spinUntil([&] { return rig.terminal.received().contains("caf\xe9 ? ok\r\n"); }, 10000),
             rig.terminal.received().constData());
    // A Latin-1 key reaches the shell as UTF-8.
    rig.terminal.type("echo x\xe9y | od -An -tx1\r");
    QVERIFY2(spinUntil([&] { return rig.terminal.received().contains("78 c3 a9 79 0a"); }, 10000),
             rig.terminal.received().constData());
    rig.form->DisconnectIPClick();
    QVERIFY(rig.terminal.takeUntil(kPrompt, 10000).endsWith(kSshClosed + kPrompt));
}

// sz on the terminal's side sends a file through an ssh session, the gateway with a set chosen, to
// rz on a real sshd's shell: the transfer's start switches both directions off and the file arrives
// byte for byte, 8-bit bytes included. The terminal's side types the ssh line and the rz command
// itself before sz takes over.
void CharsetGatewayTest::zmodemToAnSshHost()
{
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    const QString rz = QStandardPaths::findExecutable(QStringLiteral("rz"));
    if (!SshServer::available() || socat.isEmpty() || sz.isEmpty() || rz.isEmpty())
        QSKIP("needs sshd, ssh-keygen, socat and lrzsz");
    qunsetenv("SSH_AUTH_SOCK");
    SshServer server;
    QVERIFY2(server.start(), server.log().constData());
    // The gateway knows the host and the host the gateway's key, so no question is asked.
    writeStoredSettings({});
    const QDir keys(settingsDirectory());
    QFile::remove(keys.filePath("id_ed25519"));
    QFile::remove(keys.filePath("id_ed25519.pub"));
    server.authorize(makeKeyPair(keys.filePath("id_ed25519")));
    QFile knownHosts(keys.filePath("known_hosts"));
    QVERIFY(knownHosts.open(QIODevice::WriteOnly));
    knownHosts.write("[127.0.0.1]:" + QByteArray::number(server.port()) + " " + server.hostPublicLine() + "\n");
    knownHosts.close();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir().mkpath(dir.filePath("received"));
    QByteArray payload(48 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(i < 256 ? i : QRandomGenerator::global()->bounded(256));
    QFile file(dir.filePath("data.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(payload) == payload.size());
    file.close();
    QFile script(dir.filePath("terminal.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf 'ssh 127.0.0.1:%1\\r'\nsleep 2\nprintf 'cd %2 && %3 -q -y\\r'\nsleep 1\n"
                                "exec %4 -q -e %5\n")
                     .arg(server.port()).arg(dir.filePath("received"), rz, sz, file.fileName()).toLocal8Bit());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString line = dir.filePath("line");
    QProcess terminal;
    terminal.start(socat, {QStringLiteral("PTY,link=%1,raw,echo=0,wait-slave").arg(line),
                           QStringLiteral("EXEC:%1").arg(script.fileName())});
    QVERIFY(terminal.waitForStarted(5000));
    auto stopTerminal = qScopeGuard([&terminal] { terminal.terminate(); terminal.waitForFinished(3000); });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(line), 5000);

    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", line}, {"TerminalCharset", "VT220"}});
    m_form = startGateway();
    m_form->ConnectSerialClick();

    QFile received(dir.filePath("received/data.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(terminal.state() == QProcess::NotRunning, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(received.size() == payload.size(), 10000);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == payload);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    CharsetGatewayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_charsetgateway.moc"
