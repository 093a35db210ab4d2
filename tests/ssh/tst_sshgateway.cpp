// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The ssh session as the gateway wires it: the prompt's ssh line, the window's controls and
// captions, Disconnect IP, the serial link's close, a telnet attempt in its place and the other way
// round (TForm1 in this process); and the real executable with a settings file of its own, a real
// pseudo-terminal as the terminal and a real sshd on 127.0.0.1: known_hosts and the gateway's key
// beside that file, a whole session, SIGTERM in a session, and typed passwords kept out of every
// file and stream. What the session does on its own is tst_sshsession's business.
#include "FaultRig.h"
#include "SshServer.h"
#include "SshSession.h"


#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sshLine(std::uint16_t port, const QByteArray& user = {})
{
    return "ssh " + (user.isEmpty() ? QByteArray() : user + "@") + "127.0.0.1:" + QByteArray::number(port);
}

// The gateway's public key line, as the status log has it and as stderr gives it.
QByteArray publicLineIn(const QStringList& statusLog)
{
    for (const QString& line : statusLog)
        if (line.startsWith(QLatin1String("ssh-ed25519 ")))
            return line.toLatin1();
    return {};
}

QByteArray publicLineIn(const QByteArray& err)
{
    const qsizetype at = err.indexOf("kolvane: ssh-ed25519 ");
    if (at < 0)
        return {};
    const qsizetype start = at + qsizetype(sizeof "kolvane: ") - 1;
    return err.mid(start, err.indexOf('\n', start) - start);
}

// Whether any writable memory of the process (heap, stacks, anonymous maps) holds the bytes. Maps
// of more than 1 GiB are a sanitizer's shadow, not the program's data, and are passed over; the
// rest is read a MiB at a time.
bool memoryHolds(qint64 pid, const QByteArray& needle)
{
    constexpr quint64 kLargest = quint64(1) << 30;
    constexpr qsizetype kChunk = 1 << 20;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    const int mem = ::open(QByteArray("/proc/" + QByteArray::number(pid) + "/mem").constData(), O_RDONLY | O_CLOEXEC);
    if (!maps.open(QIODevice::ReadOnly) || mem < 0)
        return false;
    bool found = false;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 2 || !f[1].startsWith("rw"))
            continue;
        const QList<QByteArray> range = f[0].split('-');
        const quint64 from = range.value(0).toULongLong(nullptr, 16);
        const quint64 to = range.value(1).toULongLong(nullptr, 16);
        if (to - from > kLargest)
            continue;
        QByteArray chunk(kChunk + needle.size(), '\0');
        // Chunks overlap by the needle's length less one, so a copy across a seam is seen.
        for (quint64 at = from; at < to && !found; at += quint64(kChunk)) {
            const auto size = std::size_t(std::min<quint64>(quint64(chunk.size()), to - at));
            const ssize_t n = ::pread(mem, chunk.data(), size, off_t(at));
            if (n > 0 && QByteArrayView(chunk.constData(), n).contains(needle))
                found = true;
        }
    }
    ::close(mem);
    return found;
}

// The real executable with a settings file, a log file and so a known_hosts of its own in `dir`,
// its COM2 the terminal's pty.
struct Executable {
    QTemporaryDir dir;
    TerminalPty terminal;
    GatewayProcess gateway{QStringLiteral(KOLVANE_EXECUTABLE)};

    QString config() const { return dir.filePath(QStringLiteral("kolvane.conf")); }
    QString logFile() const { return dir.filePath(QStringLiteral("kolvane.log")); }

    bool start()
    {
        QFile file(config());
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("[General]\nComPort=1\nComDevice2=" + QFile::encodeName(terminal.slavePath())
                   + "\nSerialAtStartup=1\nHandShake=0\nClearScreen=0\nSaveLog=1\nPort=2323\nIPaddress=telnethost\n");
        file.close();
        gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config(),
                                        QStringLiteral("--log-file"), logFile()});
        return gateway.start() && terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >");
    }
    bool stop()
    {
        gateway.signal(SIGTERM);
        return gateway.waitForExit(15000) && gateway.process().exitStatus() == QProcess::NormalExit
            && gateway.process().exitCode() == 0;
    }
};

} // namespace

class SshGatewayTest : public QObject {
    Q_OBJECT

private:
    QString m_testUser;   // the password login, made by the first test that needs it
    QString m_testPassword;

private slots:
    void initTestCase()
    {
        if (!SshServer::available())
            QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
        qunsetenv("SSH_AUTH_SOCK");
    }
    void cleanupTestCase()
    {
        if (!m_testUser.isEmpty())
            runTool(QStringLiteral("userdel"), {m_testUser});
    }
    // Each test starts without the gateway's key and known hosts beside the per-user settings.
    void init()
    {
        writeStoredSettings({});
        for (const char* name : {"id_ed25519", "known_hosts"})
            QFile::remove(QDir(settingsDirectory()).filePath(QString::fromLatin1(name)));
    }

    void controlsAndCaptionsFollowTheSession();
    void eitherKindTakesThePlaceOfTheOther();
    void pendingAttemptLeavesTheCommandLine();
    void wholeSessionThroughTheExecutable();
    void knownHostsFifoThroughTheExecutable();
    void typedPasswordsLeaveNoTrace_data();
    void typedPasswordsLeaveNoTrace();
};

// Connecting: the telnet page stays usable and the hourglass shows; up: the page is locked as for
// telnet, Port and IPaddr as they were; closing the link while a question waits ends the session.
void SshGatewayTest::controlsAndCaptionsFollowTheSession()
{
    SshServer server;
    QVERIFY2(server.start(), server.log().constData());
    FaultRig rig;
    QVERIFY(rig.openLink({{"Port", "2323"}, {"IPaddress", "telnethost"}, {"ClearScreen", "0"}}));
    const auto* ui = rig.form->ui();
    const auto caption = [&] { return ui->TelStatus->text(); };

    rig.terminal.type(sshLine(server.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
    QCOMPARE(caption(), QStringLiteral("Trying to connect..."));
    QVERIFY(rig.sessionControls(false));
    QVERIFY(rig.waitCursor());
    QVERIFY(rig.form->statusLog().contains("Trying to connect to 127.0.0.1..."));

    // Nobody is left to answer once the link is closed.
    rig.form->DisconnectSerialClick();
    QVERIFY(!rig.form->sshSession()->isActive());
    QCOMPARE(rig.terminal.takeUntil(kPrompt), kSerialClosed + kSshClosed + kPrompt);
    QVERIFY(!rig.waitCursor());

    rig.form->ConnectSerialClick();
    QVERIFY(rig.terminal.takeUntil("TELNET >").endsWith("TELNET >"));
    rig.terminal.type(sshLine(server.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
    server.authorize(publicLineIn(rig.form->statusLog()));
    rig.terminal.type("yes\r");
    QVERIFY(spinUntil([&] { return rig.sessionControls(true); }, 10000));
    QCOMPARE(caption(), QStringLiteral("Connected to 127.0.0.1"));
    QVERIFY(!rig.waitCursor());
    QVERIFY(!rig.form->telnetConnected());
    rig.terminal.type("echo up$((1+1))\r");
    QVERIFY(spinUntil([&] { return rig.terminal.received().contains("\r\nup2\r\n"); }, 10000));
    rig.terminal.take();

    rig.form->DisconnectIPClick();
    QVERIFY(rig.terminal.takeUntil(kPrompt).endsWith(kSshClosed + kPrompt));
    QVERIFY(rig.sessionControls(false));
    QCOMPARE(caption(), QStringLiteral("Not connected"));
    QCOMPARE(rig.form->statusLog().last(), QStringLiteral("SSH session closed..."));
    QCOMPARE(ui->Port->text(), QStringLiteral("2323"));
    QCOMPARE(ui->IPaddr->currentText(), QStringLiteral("telnethost"));
    // Back at the command line.
    rig.terminal.type("x\r");
    QCOMPARE(rig.terminal.takeUntil(kPrompt), "x\r\n" + kPrompt);
}

// A dropped telnet session gives way to an ssh line, a dropped ssh session to an open line: the old
// one says nothing more, and the controls follow the new one.
void SshGatewayTest::eitherKindTakesThePlaceOfTheOther()
{
    SshServer server;
    QVERIFY(server.start());
    FaultRig rig;
    QVERIFY(rig.openLink({{"ClearScreen", "0"}}));
    ScriptedHost telnetHost;
    QVERIFY(rig.openSession(telnetHost.port()));
    QVERIFY(telnetHost.waitForClient(5000));
    telnetHost.resetClient();
    QCOMPARE(rig.terminal.takeUntil("\r\nConnection reset by peer"), QByteArray("\r\nConnection reset by peer"));
    QVERIFY(rig.sessionControls(true));   // a dropped telnet session holds them

    rig.terminal.type(sshLine(server.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
    QVERIFY(rig.sessionControls(false));
    QCOMPARE(rig.socketFd(), -1);
    server.authorize(publicLineIn(rig.form->statusLog()));
    rig.terminal.type("yes\r");
    QVERIFY(spinUntil([&] { return rig.sessionControls(true); }, 10000));

    server.killAll();   // the ssh session drops: its description, no prompt
    QVERIFY(spinUntil([&] { return !rig.form->sshSession()->isTakingTerminalInput(); }, 10000));
    rig.terminal.takeFor(300);
    QVERIFY(rig.sessionControls(true));

    ScriptedHost secondHost;
    QVERIFY(rig.openSession(secondHost.port()));
    QVERIFY(!rig.form->sshSession()->isActive());
    QVERIFY(rig.sessionControls(true));
    QVERIFY(secondHost.waitForClient(5000));
    QVERIFY(secondHost.sendAll("telnet again>"));
    QCOMPARE(rig.terminal.takeUntil("telnet again>"), QByteArray("telnet again>"));
    rig.form->DisconnectIPClick();
    QCOMPARE(rig.terminal.takeUntil(kPrompt), kClosed + kPrompt);
    QVERIFY(rig.sessionControls(false));
}

// While an ssh attempt waits for a peer that never speaks SSH, the terminal keeps its command line:
// Ctrl-C cancels the attempt, and an open or ssh line typed meanwhile is echoed and takes its place.
void SshGatewayTest::pendingAttemptLeavesTheCommandLine()
{
    SshServer server;
    QVERIFY(server.start());
    ScriptedHost silent;     // takes the connection, says nothing
    ScriptedHost telnetHost;
    FaultRig rig;
    QVERIFY(rig.openLink({{"ClearScreen", "0"}}));
    const QByteArray trying = tryingText("127.0.0.1");

    rig.terminal.type(sshLine(silent.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(trying).endsWith(trying));
    QVERIFY(silent.waitForClient(5000));
    rig.terminal.type("\x03");
    QCOMPARE(rig.terminal.takeUntil(kPrompt), "^C\r\nssh: cancelled" + kPrompt);
    QVERIFY(!rig.form->sshSession()->isActive());
    QVERIFY(!rig.waitCursor());
    QCOMPARE(rig.form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(silent.waitForClientClosed(5000));

    // A telnet line typed while the attempt waits, echoed as it is typed.
    rig.terminal.type(sshLine(silent.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(trying).endsWith(trying));
    QVERIFY(silent.waitForClient(5000));
    const QByteArray open = "open 127.0.0.1:" + QByteArray::number(telnetHost.port());
    rig.terminal.type(open + "\r");
    QCOMPARE(rig.terminal.takeUntil(trying), open + "\r\n" + trying);
    QVERIFY(telnetHost.waitForClient(5000));
    QVERIFY(spinUntil([&] { return rig.form->telnetConnected(); }, 5000));
    QVERIFY(!rig.form->sshSession()->isActive());
    QVERIFY(silent.waitForClientClosed(5000));
    rig.form->DisconnectIPClick();
    QCOMPARE(rig.terminal.takeUntil(kPrompt), kClosed + kPrompt);

    // An ssh line in the place of a pending ssh attempt.
    rig.terminal.type(sshLine(silent.port()) + "\r");
    QVERIFY(rig.terminal.takeUntil(trying).endsWith(trying));
    QVERIFY(silent.waitForClient(5000));
    rig.terminal.type(sshLine(server.port()) + "\r");
    const QByteArray asked = rig.terminal.takeUntil(kHostKeyQuestion, 10000);
    QVERIFY2(asked.startsWith(sshLine(server.port()) + "\r\n" + trying) && asked.endsWith(kHostKeyQuestion),
             asked.constData());
    QVERIFY(silent.waitForClientClosed(5000));
    rig.terminal.type("\x03");   // at the question too
    QCOMPARE(rig.terminal.takeUntil(kPrompt), "^C\r\nssh: cancelled" + kPrompt);
    QVERIFY(!rig.form->sshSession()->isActive());
}

// The real executable: the host key asked once and kept beside the settings file, the gateway's key
// there too, a shell's output, exit to the prompt, and SIGTERM in a session as an orderly end. An
// ssh line sets neither Port nor IPaddress.
void SshGatewayTest::wholeSessionThroughTheExecutable()
{
    SshServer server;
    QVERIFY(server.start());
    Executable gw;
    QVERIFY2(gw.start(), gw.gateway.standardError().constData());
    const QString knownHosts = gw.dir.filePath(QStringLiteral("known_hosts"));

    gw.terminal.type(sshLine(server.port()) + "\r");
    const QByteArray asked = gw.terminal.takeUntil(kHostKeyQuestion, 10000);
    QVERIFY2(asked.endsWith(kHostKeyQuestion), asked.constData());
    QVERIFY(asked.startsWith(sshLine(server.port()) + "\r\n" + tryingText("127.0.0.1")));
    QVERIFY(asked.contains(server.hostFingerprint().toLatin1()));
    const QByteArray publicLine = publicLineIn(gw.gateway.standardError());
    QVERIFY2(!publicLine.isEmpty(), gw.gateway.standardError().constData());
    server.authorize(publicLine);
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(gw.dir.filePath("id_ed25519")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    gw.terminal.type("yes\r");
    QVERIFY(gw.gateway.waitForStandardError("kolvane: Connected to 127.0.0.1\n", 10000));
    int found = -1;
    runTool(QStringLiteral("ssh-keygen"), {"-F", QStringLiteral("[127.0.0.1]:%1").arg(server.port()), "-f", knownHosts}, &found);
    QCOMPARE(found, 0);
    gw.terminal.type("echo \"$((6 * 7)) $(id -un)\"\r");
    const QByteArray user = ::getpwuid(::geteuid())->pw_name;   // the default user: the gateway's own
    QVERIFY(spinUntil([&] { return gw.terminal.received().contains("\r\n42 " + user + "\r\n"); }, 10000));
    gw.terminal.type("exit\r");
    QVERIFY(gw.terminal.takeUntil(kPrompt, 10000).endsWith(kSshClosed + kPrompt));

    gw.terminal.type(sshLine(server.port(), user) + "\r");
    QVERIFY(spinUntil([&] { return gw.gateway.standardError().count("kolvane: Connected to 127.0.0.1\n") == 2; }, 10000));
    QVERIFY(!gw.terminal.take().contains(kHostKeyQuestion));
    gw.terminal.type("echo second\r");
    QVERIFY(spinUntil([&] { return gw.terminal.received().contains("\r\nsecond\r\n"); }, 10000));
    gw.terminal.take();

    QVERIFY2(gw.stop(), gw.gateway.standardError().constData());
    QCOMPARE(gw.terminal.takeUntil(kSerialClosed + kSshClosed + kPrompt), kSerialClosed + kSshClosed + kPrompt);
    QCOMPARE(fileBytes(knownHosts).count('\n'), 1);
    const QByteArray settings = fileBytes(gw.config());
    QVERIFY2(settings.contains("Port=2323\n") && settings.contains("IPaddress=telnethost\n"), settings.constData());
    QVERIFY(fileBytes(gw.logFile()).contains("SSH session closed..."));
}

// A FIFO as known_hosts neither freezes the gateway nor is waited on: the ssh line gets the reason
// and the prompt, the command line goes on, and SIGTERM ends the gateway as ever.
void SshGatewayTest::knownHostsFifoThroughTheExecutable()
{
    SshServer server;
    QVERIFY(server.start());
    Executable gw;
    const QString knownHosts = gw.dir.filePath(QStringLiteral("known_hosts"));
    QCOMPARE(::mkfifo(QFile::encodeName(knownHosts).constData(), 0600), 0);
    QVERIFY(gw.start());
    gw.terminal.type(sshLine(server.port()) + "\r");
    const QByteArray shown = gw.terminal.takeUntil(kPrompt, 10000);
    QVERIFY2(shown.endsWith("\r\n" + QFile::encodeName(knownHosts) + ": not a regular file" + kPrompt), shown.constData());
    gw.terminal.type("x\r");
    QCOMPARE(gw.terminal.takeUntil(kPrompt), "x\r\n" + kPrompt);
    QVERIFY2(gw.stop(), gw.gateway.standardError().constData());
}

// Three wrong passwords end at the prompt, the right one logs in; none of them is on the terminal,
// on stderr, in the log file or in any file beside the settings file.
void SshGatewayTest::typedPasswordsLeaveNoTrace_data()
{
    QTest::addColumn<QStringList>("config");
    QTest::addColumn<QByteArray>("question");   // after the user's name, if it begins with '@'
    QTest::newRow("password") << QStringList{"UsePAM no", "PasswordAuthentication yes"} << QByteArray("@127.0.0.1's password: ");
    QTest::newRow("keyboard-interactive")
        << QStringList{"UsePAM yes", "KbdInteractiveAuthentication yes", "PasswordAuthentication no"}
        << QByteArray("Password: ");
}

// The gateway's memory is searched too: a failed password is wiped at once, a good one once the
// host has it. Each is typed in one write, as a paste would come.
void SshGatewayTest::typedPasswordsLeaveNoTrace()
{
    QFETCH(QStringList, config);
    QFETCH(QByteArray, question);
    if (m_testUser.isEmpty() && (m_testUser = addPasswordUser(QStringLiteral("kvg"), m_testPassword = randomSecret())).isEmpty())
        QSKIP("needs root to add a test user with a password");
    const QString password = m_testPassword;
    SshServer server;
    QVERIFY2(server.start(config), server.log().constData());
    Executable gw;
    QVERIFY(gw.start());
    const QByteArray user = m_testUser.toUtf8();
    const QString wrong = randomSecret();
    if (question.startsWith('@'))
        question.prepend(user);

    QByteArray shown;
    gw.terminal.type(sshLine(server.port(), user) + "\r");
    shown += gw.terminal.takeUntil(kHostKeyQuestion, 10000);
    QVERIFY2(shown.endsWith(kHostKeyQuestion), shown.constData());
    gw.terminal.type("yes\r");
    for (int i = 0; i < 3; ++i) {
        shown += gw.terminal.takeUntil(question, 10000);
        QVERIFY2(shown.endsWith(question), shown.constData());
        gw.terminal.type(wrong.toUtf8() + "\r");
    }
    shown += gw.terminal.takeUntil(kPrompt, 10000);
    QVERIFY2(shown.endsWith("\r\nPermission denied: SSH authentication failed for " + user + "@127.0.0.1" + kPrompt),
             shown.constData());
    // A password that failed is wiped at once.
    QVERIFY2(!memoryHolds(gw.gateway.pid(), wrong.toUtf8()), "the gateway's memory holds the failed password");

    gw.terminal.type(sshLine(server.port(), user) + "\r");
    shown += gw.terminal.takeUntil(question, 10000);
    QVERIFY(shown.endsWith(question));
    gw.terminal.type(password.toUtf8() + "\r");
    shown += gw.terminal.takeUntil("$ ", 10000);   // the shell's prompt: typing ahead of it is dropped
    gw.terminal.type("echo in=$(id -un)\r");
    shown += gw.terminal.takeUntil("in=" + user + "\r\n$ ", 10000);
    QVERIFY2(shown.endsWith("in=" + user + "\r\n$ "), shown.right(300).constData());
    // Once the host has it, the password is nowhere in the gateway's memory while the session is up.
    QVERIFY2(!memoryHolds(gw.gateway.pid(), password.toUtf8()), "the gateway's memory holds the password");
    QVERIFY(memoryHolds(gw.gateway.pid(), "in=" + user));   // the scan does see what the session holds
    QVERIFY(gw.stop());
    shown += gw.terminal.take();

    const QByteArray err = gw.gateway.standardError();
    QVERIFY(fileBytes(gw.logFile()).contains("Permission denied: SSH authentication failed"));
    for (const QString& secret : {password, wrong}) {
        const QByteArray bytes = secret.toUtf8();
        QVERIFY2(!shown.contains(bytes), "a password was echoed");
        QVERIFY2(!err.contains(bytes), "a password went to stderr");
        for (const QFileInfo& entry : QDir(gw.dir.path()).entryInfoList(QDir::Files | QDir::Hidden))
            QVERIFY2(!fileBytes(entry.filePath()).contains(bytes), qPrintable(entry.filePath()));
    }
    QVERIFY(QFile::exists(gw.logFile()) && QFile::exists(gw.config()));
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SshGatewayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sshgateway.moc"
