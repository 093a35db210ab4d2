// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The ssh session against a real OpenSSH sshd on 127.0.0.1, with a real pseudo-terminal as the
// terminal: the gateway's serial component writes to it, a reader thread plays the terminal.

#include "CommPortDriver.h"
#include "FaultKit.h"
#include "GatewayTexts.h"
#include "NameService.h"
#include "SshServer.h"
#include "SshSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SshTarget loopback(std::uint16_t port, const std::string& user = {})
{
    return SshTarget{user, "127.0.0.1", "127.0.0.1", port};
}

// The terminal, the serial component that writes to it, and the session, wired as the window
// wires them: terminal bytes go to the session while it takes them.
struct Rig {
    TerminalPty terminal;
    TCommPortDriver port;
    SshSession session;
    QStringList status;
    QStringList captions;
    QList<bool> ups;

    explicit Rig(const QString& keyDir)
        : session([this](const QByteArray& bytes) { port.WriteData(bytes.constData(), int(bytes.size())); })
    {
        port.setComDevice(1, terminal.slavePath());
        port.ComPort = TCommPortDriver::pnCOM2;
        port.OpenPort();
        QObject::connect(&port, &TCommPortDriver::OnReceiveData, &session, [this](const char* data, int size) {
            if (session.isTakingTerminalInput())
                session.fromTerminal(std::span(reinterpret_cast<const std::uint8_t*>(data), std::size_t(size)));
        });
        QObject::connect(&session, &SshSession::statusLine, [this](const QString& line) { status << line; });
        QObject::connect(&session, &SshSession::telStatus, [this](const QString& caption) { captions << caption; });
        QObject::connect(&session, &SshSession::sessionUp, [this](bool up) { ups << up; });
        session.setKeyDirectory(keyDir);
    }

    bool waitFor(const QByteArray& text, int timeoutMs = 10000)
    {
        return spinUntil([&] { return terminal.received().contains(text); }, timeoutMs);
    }
    bool waitEndsWith(const QByteArray& text, int timeoutMs = 10000)
    {
        return spinUntil([&] { return terminal.received().endsWith(text); }, timeoutMs);
    }
    bool waitUp(int timeoutMs = 10000)
    {
        return spinUntil([&] { return !ups.isEmpty() && ups.last(); }, timeoutMs);
    }
    // The line the status log got with the gateway's new public key, if any.
    QByteArray publicKeyLine() const
    {
        for (const QString& line : status)
            if (line.startsWith("ssh-ed25519 "))
                return line.toLatin1();
        return {};
    }
};

SshTerminal terminalSettings(bool clearScreen = false)
{
    SshTerminal settings;
    settings.termType = QStringLiteral("VT100");
    settings.cols = 100;
    settings.rows = 30;
    settings.clearScreenOnClose = clearScreen;
    return settings;
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSshSession : public QObject {
    Q_OBJECT

private:
    QString m_testUser;   // the password login, made by the first test that needs it
    QString m_testPassword;

    bool ensureTestUser()
    {
        if (m_testUser.isEmpty()) {
            m_testPassword = randomSecret();
            m_testUser = addPasswordUser(QStringLiteral("kvt"), m_testPassword);
        }
        return !m_testUser.isEmpty();
    }

private slots:
    void initTestCase()
    {
        if (!SshServer::available())
            QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
        qunsetenv("SSH_AUTH_SOCK");   // only the agent test uses one
    }

    void cleanupTestCase()
    {
        if (!m_testUser.isEmpty())
            runTool(QStringLiteral("userdel"), {m_testUser});
    }

    // The first session asks about the host key, stores it and logs in with the gateway's new
    // key; the second asks nothing; each ends at the prompt, by exit and by disconnect().
    void keySessionAsksOnceThenConnects()
    {
        SshServer server;
        QVERIFY2(server.start(), server.log().constData());
        QTemporaryDir keyDir;
        const QString knownHosts = keyDir.filePath("known_hosts");
        const int openFiles = openDescriptors();
        {
            Rig rig(keyDir.path());
            rig.session.open(loopback(server.port()), terminalSettings());
            QVERIFY(rig.session.isTakingTerminalInput());
            const QByteArray publicLine = rig.publicKeyLine();
            QVERIFY2(!publicLine.isEmpty(), qPrintable(rig.status.join('\n')));
            server.authorize(publicLine);
            struct stat info {};
            QCOMPARE(::lstat(QFile::encodeName(keyDir.filePath("id_ed25519")).constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, mode_t(0600));

            QVERIFY2(rig.waitEndsWith(kHostKeyQuestion), rig.terminal.received().constData());
            const QByteArray asked = rig.terminal.take();
            QVERIFY(asked.startsWith(tryingText("127.0.0.1")));
            QVERIFY2(asked.contains(server.hostFingerprint().toLatin1()), asked.constData());
            QVERIFY(asked.contains("ssh-ed25519"));
            QCOMPARE(rig.captions.value(0), QStringLiteral("Trying to connect..."));
            rig.terminal.type("yes\r");
            QVERIFY2(rig.waitUp(), qPrintable(rig.status.join('\n') + server.log()));
            QVERIFY(rig.status.contains("Connected to 127.0.0.1"));
            QCOMPARE(rig.captions.last(), QStringLiteral("Connected to 127.0.0.1"));
            int found = -1;
            runTool(QStringLiteral("ssh-keygen"), {"-F", QStringLiteral("[127.0.0.1]:%1").arg(server.port()), "-f", knownHosts}, &found);
            QCOMPARE(found, 0);

            // The shell sees the terminal type and size, and its output reaches the terminal.
            rig.terminal.type("echo \"t=$TERM\"; stty size; echo $((6 * 7))\r");
            QVERIFY2(rig.waitFor("\r\n42\r\n"), rig.terminal.received().constData());
            QVERIFY(rig.terminal.received().contains("t=VT100\r\n30 100\r\n"));
            rig.terminal.take();
            rig.terminal.type("exit\r");
            QVERIFY2(rig.waitEndsWith(kPrompt), rig.terminal.received().constData());
            QVERIFY(rig.terminal.received().endsWith(kSshClosed + kPrompt));
            QCOMPARE(rig.ups, (QList<bool>{true, false}));
            QCOMPARE(rig.captions.last(), QStringLiteral("Not connected"));
            QVERIFY(!rig.session.isActive());
            QVERIFY(!rig.session.isTakingTerminalInput());
        }
        {
            Rig rig(keyDir.path());
            rig.session.open(loopback(server.port()), terminalSettings(true));
            QVERIFY2(rig.waitUp(), rig.terminal.received().constData());
            QVERIFY(!rig.terminal.received().contains(kHostKeyQuestion));
            QVERIFY2(rig.publicKeyLine().isEmpty(), "the public key is logged only when it is made");
            rig.terminal.type("echo second\r");
            QVERIFY(rig.waitFor("\r\nsecond\r\n"));
            rig.terminal.take();
            // An idle session costs nothing: no timer, no notifier that keeps firing.
            const double cpuBefore = cpuSeconds();
            spinFor(1000);
            QVERIFY2(cpuSeconds() - cpuBefore < 0.3, "the idle session spins");
            rig.session.disconnect();
            QVERIFY(rig.waitEndsWith(kPrompt));
            QVERIFY(rig.terminal.take().endsWith(kSshClosed + kClearScreen + kPrompt));
            QCOMPARE(rig.ups, (QList<bool>{true, false}));
        }
        QCOMPARE(fileText(knownHosts).count('\n'), 1);
        QCOMPARE(openDescriptors(), openFiles);   // the socket is closed with the session
    }

    void questionsWaitWithoutCpu_data()
    {
        QTest::addColumn<QStringList>("config");
        QTest::addColumn<QByteArray>("question");
        QTest::newRow("host key") << QStringList{} << kHostKeyQuestion;
        QTest::newRow("password") << QStringList{"UsePAM no", "PasswordAuthentication yes"} << QByteArray("'s password: ");
        QTest::newRow("keyboard-interactive")
            << QStringList{"UsePAM yes", "KbdInteractiveAuthentication yes", "PasswordAuthentication no"}
            << QByteArray("Password: ");
    }

    // While a question waits for the terminal the gateway sleeps: nothing it watches is ready.
    void questionsWaitWithoutCpu()
    {
        QFETCH(QStringList, config);
        QFETCH(QByteArray, question);
        const bool typed = question != kHostKeyQuestion;
        if (typed && !ensureTestUser())
            QSKIP("needs root to add a test user with a password");
        SshServer server;
        QVERIFY2(server.start(config), server.log().constData());
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port(), typed ? m_testUser.toStdString() : std::string()), terminalSettings());
        if (typed) {
            QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
            rig.terminal.type("yes\r");
        }
        QVERIFY2(rig.waitEndsWith(question), rig.terminal.received().constData());
        spinFor(200);   // whatever the question's own packets left to do
        const double before = cpuSeconds();
        spinFor(3000);
        const double spent = cpuSeconds() - before;
        QVERIFY2(spent < 0.3, qPrintable(QStringLiteral("%1 s of CPU in 3 s of waiting").arg(spent)));
        QVERIFY(rig.session.isTakingTerminalInput());
        rig.terminal.type("\x03");
        QVERIFY(rig.waitEndsWith(kPrompt));
    }

    void peerThatNeverSpeaksSsh_data()
    {
        QTest::addColumn<QByteArray>("banner");
        QTest::newRow("silent listener") << QByteArray();
        QTest::newRow("telnet banner, then nothing") << QByteArray("\xff\xfd\x18login: ");
        QTest::newRow("SSH version, then nothing") << QByteArray("SSH-2.0-Quiet\r\n");
    }

    // A peer that takes the connection and then says nothing usable: past the handshake patience
    // the terminal gets the reason and the prompt, and the gateway's end is closed.
    void peerThatNeverSpeaksSsh()
    {
        QFETCH(QByteArray, banner);
        ScriptedHost peer;
        if (!banner.isEmpty())
            peer.send(banner);
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.setHandshakePatience(std::chrono::milliseconds(1500));
        QElapsedTimer clock;
        clock.start();
        rig.session.open(loopback(peer.port()), terminalSettings());
        QVERIFY(peer.waitForClient(5000));
        QVERIFY2(rig.waitEndsWith(kPrompt, 8000), rig.terminal.received().constData());
        QVERIFY2(clock.elapsed() >= 1400, "ended before the patience ran out");
        const QByteArray shown = rig.terminal.take();
        QVERIFY2(shown.startsWith(tryingText("127.0.0.1") + "\r\nssh: the host did not complete the SSH login within 1.5 s"),
                 shown.constData());
        QVERIFY(!rig.session.isActive());
        QVERIFY(!rig.session.isTakingTerminalInput());
        QCOMPARE(rig.captions.last(), QStringLiteral("Not connected"));
        QVERIFY(peer.waitForClientClosed(5000));
    }

    void knownHostsAsTheGatewayReadsIt_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("refusal");   // empty: the session comes up without a question
        QTest::newRow("a FIFO") << "fifo" << QByteArray("/known_hosts: not a regular file");
        QTest::newRow("over 64 MiB") << "huge" << QByteArray("/known_hosts: too large (more than 64 MiB)");
        QTest::newRow("64 MiB, the entry last") << "large" << QByteArray();
        QTest::newRow("the host's other key type") << "ecdsa" << QByteArray();
    }

    // known_hosts is read by the gateway alone, without waiting on a FIFO and up to 64 MiB; libssh
    // opens none of the files it would look at by itself (FIFOs there, watched for a reader).
    void knownHostsAsTheGatewayReadsIt()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, refusal);
        QTemporaryDir keyDir;
        QTemporaryDir home;
        const QString knownHosts = keyDir.filePath("known_hosts");
        const QByteArray ecdsaKey = makeKeyPair(keyDir.filePath("host_ecdsa"), "ecdsa").split(' ').mid(0, 2).join(' ');
        SshServer server;
        QVERIFY(server.start({"HostKey " + keyDir.filePath("host_ecdsa"), "HostKey " + server.dir() + "/host_ed25519"}));
        const QByteArray name = "[127.0.0.1]:" + QByteArray::number(server.port());
        constexpr qint64 kBound = qint64(64) << 20;
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(knownHosts).constData(), 0600), 0);
        } else if (kind == "huge") {
            QFile file(knownHosts);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(kBound + 1));
        } else {
            const QByteArray entry = name + ' ' + (kind == "ecdsa" ? ecdsaKey : server.hostPublicLine()) + '\n';
            QByteArray contents;
            if (kind == "large") {
                const QByteArray other = "|1|c2FsdHNhbHRzYWx0c2FsdA==|aGFzaGhhc2hoYXNoaGFzaGhhc2g= " + server.hostPublicLine() + '\n';
                contents.reserve(kBound);
                while (contents.size() + other.size() <= kBound - entry.size())
                    contents += other;
                contents += QByteArray(kBound - entry.size() - contents.size() - 1, '#') + '\n';
            }
            contents += entry;
            QVERIFY(contents.size() <= kBound);
            QFile file(knownHosts);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
        }
        // Where libssh would look by itself: ~/.ssh and the folder it is told is the ssh folder.
        QVERIFY(QDir(home.path()).mkdir(".ssh"));
        const QStringList tripwires{home.filePath(".ssh/config"), home.filePath(".ssh/known_hosts"),
                                    keyDir.filePath("config")};
        for (const QString& path : tripwires)
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::thread watch([&] {
            while (!stop) {
                for (const QString& path : tripwires) {
                    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {   // someone has it open for reading; closing gives them end of file
                        ++opened;
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        Rig rig(keyDir.path());
        QElapsedTimer clock;
        clock.start();
        rig.session.open(loopback(server.port()), terminalSettings());
        server.authorize(rig.publicKeyLine());
        const bool ended = refusal.isEmpty() ? rig.waitUp(20000) : rig.waitEndsWith(kPrompt, 20000);
        const qint64 took = clock.elapsed();
        stop = true;
        watch.join();
        qputenv("HOME", savedHome);
        QVERIFY2(ended, qPrintable(rig.terminal.received() + rig.status.join('\n')));
        qInfo("%s: %lld ms", qPrintable(kind), took);
        const QByteArray shown = rig.terminal.take();
        if (!refusal.isEmpty()) {
            QVERIFY2(shown.contains((keyDir.path()).toUtf8() + refusal + kPrompt), shown.constData());
            QVERIFY(rig.ups.isEmpty());
        } else {
            QVERIFY2(!shown.contains(kHostKeyQuestion) && !shown.contains("WARNING"), shown.constData());
            rig.session.disconnect();
        }
        QCOMPARE(opened.load(), 0);
    }

    // A stored key that differs is never replaced from the terminal, and nothing is sent.
    void changedHostKeyIsRefused()
    {
        SshServer server;
        QVERIFY(server.start());
        QTemporaryDir keyDir;
        const QByteArray otherKey = makeKeyPair(keyDir.filePath("other")).split(' ').mid(0, 2).join(' ');
        const QString knownHosts = keyDir.filePath("known_hosts");
        const QByteArray stored = "# kept by hand\n[127.0.0.1]:" + QByteArray::number(server.port()) + " " + otherKey + "\n";
        QFile file(knownHosts);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(stored);
        file.close();

        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        QVERIFY(rig.waitEndsWith(kPrompt));
        const QByteArray shown = rig.terminal.take();
        QVERIFY2(shown.contains("WARNING"), shown.constData());
        QVERIFY(shown.contains(server.hostFingerprint().toLatin1()));
        QVERIFY(shown.contains(("line 2 of " + knownHosts).toUtf8()));
        QVERIFY(!shown.contains(kHostKeyQuestion));
        QVERIFY(rig.ups.isEmpty());
        QVERIFY(!rig.session.isActive());
        QCOMPARE(fileText(knownHosts), stored);
        QVERIFY(!server.log().contains("Accepted"));
    }

    void declinedHostKeyEndsAtPrompt()
    {
        SshServer server;
        QVERIFY(server.start());
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
        rig.terminal.type("yes please\r");   // only yes itself accepts
        QVERIFY(rig.waitEndsWith(kPrompt));
        QVERIFY(rig.terminal.received().contains("yes please\r\n\r\nHost key not accepted"));
        QVERIFY(!QFile::exists(keyDir.filePath("known_hosts")));
        QVERIFY(rig.ups.isEmpty());
        QVERIFY(!rig.session.isTakingTerminalInput());
    }

    // As a refused telnet connect: the description, no prompt.
    void hostNotThere()
    {
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(freeLoopbackPort()), terminalSettings());
        QVERIFY(spinUntil([&] { return !rig.session.isActive(); }, 10000));
        QCOMPARE(rig.terminal.takeFor(200), tryingText("127.0.0.1") + "\r\nConnection refused");
        QCOMPARE(rig.status.last(), QStringLiteral("Connection refused"));
        QCOMPARE(rig.captions.last(), QStringLiteral("Not connected"));
        QVERIFY(rig.ups.isEmpty());
        QVERIFY(!rig.session.isTakingTerminalInput());
    }

    // A name whose first address never answers: after the address patience the next address is
    // tried, and the session goes on there, as a telnet connect does.
    void silentAddressGivesWayToTheNext()
    {
        SilentAddress silent;
        if (!silent.make())
            QSKIP("this kernel answers connects beyond a full backlog");
        const PrivateHosts hosts("127.0.0.1 two.kolvane.test\n127.0.0.2 two.kolvane.test\n");
        if (!hosts.isActive())
            QSKIP(hosts.why().constData());
        const auto addresses = nameservice::resolveHost("two.kolvane.test");
        if (addresses.size() != 2 || nameservice::addressText(addresses.front()) != "127.0.0.1")
            QSKIP("the resolver does not give the hosts file's addresses in its order");
        SshServer server;
        QVERIFY2(server.start({QStringLiteral("ListenAddress 127.0.0.2:%1").arg(silent.port())}), server.log().constData());

        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.setAddressPatience(std::chrono::milliseconds(500));
        rig.session.open(SshTarget{{}, "two.kolvane.test", "two.kolvane.test", silent.port()}, terminalSettings());
        QVERIFY2(rig.waitEndsWith(kHostKeyQuestion), qPrintable(rig.terminal.received() + rig.status.join('\n')));
        QVERIFY(rig.terminal.received().startsWith(tryingText("two.kolvane.test")));
        rig.session.disconnect();
        QVERIFY(rig.waitEndsWith(kPrompt));
    }

    // The host vanishes: the description only; the window's controls stay held until the operator
    // disconnects, which then gives the closing text and the prompt.
    void sshdKilledMidSession()
    {
        SshServer server;
        QVERIFY(server.start());
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        server.authorize(rig.publicKeyLine());
        QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
        rig.terminal.type("yes\r");
        QVERIFY(rig.waitUp());
        rig.terminal.type("echo up\r");
        QVERIFY(rig.waitFor("\r\nup\r\n"));
        rig.terminal.take();
        const int statusBefore = rig.status.size();

        server.killAll();
        QVERIFY(spinUntil([&] { return !rig.session.isTakingTerminalInput(); }, 10000));
        QCOMPARE(rig.status.size(), statusBefore + 1);
        const QByteArray shown = rig.terminal.takeFor(300);
        QCOMPARE(shown, "\r\n" + rig.status.last().toUtf8());
        qInfo("the host gone: %s", shown.constData() + 2);
        QVERIFY(rig.session.isActive());
        QCOMPARE(rig.ups, QList<bool>{true});
        QCOMPARE(rig.captions.last(), QStringLiteral("Not connected"));

        rig.session.disconnect();
        QCOMPARE(rig.terminal.takeUntil(kPrompt), kSshClosed + kPrompt);
        QCOMPARE(rig.ups, (QList<bool>{true, false}));
        QVERIFY(!rig.session.isActive());
    }

    // Without a pty the host's stderr is a stream of its own beside stdout. However the two
    // interleave, all of both reaches the terminal before the host ends the session, and the
    // end comes after the last byte.
    void stderrBesideStdoutWithoutPty()
    {
        SshServer server;
        QVERIFY(server.start({QStringLiteral("PermitTTY no")}));
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        server.authorize(rig.publicKeyLine());
        QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
        rig.terminal.type("yes\r");
        QVERIFY2(rig.waitUp(), qPrintable(rig.status.join('\n')));
        QVERIFY(rig.status.contains("The host gave the session no terminal (pty)"));
        rig.terminal.take();

        // No pty: no echo, and the shell wants LF. Lines of stdout and stderr in turn, then a
        // long run of stderr and a long one of stdout; exit ends the session from the host.
        rig.terminal.type("i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo out$i; echo err$i >&2; done; "
                          "seq 100001 130000 >&2; seq 200001 230000; exit\n");
        QVERIFY2(rig.waitEndsWith(kPrompt, 20000), rig.terminal.received().right(200).constData());
        const QByteArray closing = kSshClosed + kPrompt;
        const QByteArray shown = rig.terminal.take();
        QVERIFY(shown.endsWith(closing));
        // The two streams are two pipes on the host: where the long runs meet, a piece of one may
        // land inside a line of the other. Each echo of the loop is one write, so its lines stay
        // whole; of the runs, every byte must be there.
        for (const QByteArray line : {"out1\n", "err1\n", "out200\n", "err200\n"})
            QVERIFY2(shown.contains(line), line.constData());
        qsizetype expected = 0;
        for (int i = 1; i <= 200; ++i)
            expected += 2 * (QByteArray::number(i).size() + 4);   // "outN\n" and "errN\n"
        expected += 2 * 30000 * 7;                                  // two runs of six digits and LF
        const QByteArray output = shown.chopped(closing.size());
        QCOMPARE(output.size(), expected);
        QCOMPARE(output.count('\n'), 400 + 30000 + 30000);   // every line once
        QCOMPARE(rig.ups, (QList<bool>{true, false}));
    }

    // A paste far larger than one read of the line and output far larger than one write to it:
    // every byte arrives, in order, both ways.
    void bulkBothWays()
    {
        SshServer server;
        QVERIFY(server.start());
        QTemporaryDir keyDir;
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        server.authorize(rig.publicKeyLine());
        QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
        rig.terminal.type("yes\r");
        QVERIFY(rig.waitUp());

        // Terminal to host: the remote pty raw and silent, and what it reads summed there.
        QByteArray paste;
        for (int i = 0; paste.size() < 1024 * 1024; ++i)
            paste += QByteArray::number(i * 7919) + ' ';
        paste.truncate(1024 * 1024);
        const QByteArray sum = QCryptographicHash::hash(paste, QCryptographicHash::Sha256).toHex();
        rig.terminal.type("stty raw -echo; head -c 1048576 | sha256sum; stty sane\r");
        QVERIFY(spinUntil([&] { return rig.terminal.received().contains("stty sane\r\n"); }, 10000));
        spinFor(300);   // the remote pty in raw mode before the paste arrives
        QVERIFY(rig.terminal.type(paste, 30000));
        QVERIFY2(rig.waitFor(sum, 30000), rig.terminal.received().right(300).constData());
        rig.terminal.take();

        // Host to terminal: half a million lines, every one once and in order.
        rig.terminal.type("seq 1 500000; echo end-$((6*7))\r");
        QVERIFY2(rig.waitFor("\r\nend-42\r\n", 60000), rig.terminal.received().right(300).constData());
        const QByteArray shown = rig.terminal.take();
        const qsizetype from = shown.indexOf("\r\n1\r\n");
        QVERIFY(from >= 0);
        QByteArray expected;
        for (int i = 1; i <= 500000; ++i)
            expected += QByteArray::number(i) + "\r\n";
        QVERIFY2(shown.mid(from + 2).startsWith(expected), "lines lost or out of order");
        rig.session.disconnect();
    }

    // With the gateway's own key not authorised, a key held by the agent logs in.
    void agentKey()
    {
        if (QStandardPaths::findExecutable("ssh-agent").isEmpty() || QStandardPaths::findExecutable("ssh-add").isEmpty())
            QSKIP("ssh-agent is not installed");
        SshServer server;
        QVERIFY(server.start());
        QTemporaryDir keyDir;
        const QString socket = keyDir.filePath("agent.sock");
        QProcess agent;
        agent.start("ssh-agent", {"-D", "-a", socket});
        QVERIFY(spinUntil([&] { return QFileInfo::exists(socket); }, 10000));
        QTemporaryDir userDir;
        server.authorize(makeKeyPair(userDir.filePath("user")));
        QProcess add;
        add.setProcessEnvironment([&] { auto e = QProcessEnvironment::systemEnvironment(); e.insert("SSH_AUTH_SOCK", socket); return e; }());
        add.start("ssh-add", {userDir.filePath("user")});
        QVERIFY(add.waitForFinished(10000) && add.exitCode() == 0);

        qputenv("SSH_AUTH_SOCK", socket.toLocal8Bit());
        Rig rig(keyDir.path());
        rig.session.open(loopback(server.port()), terminalSettings());
        QVERIFY(rig.waitEndsWith(kHostKeyQuestion));
        rig.terminal.type("yes\r");
        const bool up = rig.waitUp();
        qunsetenv("SSH_AUTH_SOCK");
        agent.kill();
        agent.waitForFinished(5000);
        QVERIFY2(up, qPrintable(rig.status.join('\n') + server.log()));
        rig.session.disconnect();
    }

    void typedSecrets_data()
    {
        QTest::addColumn<QStringList>("config");
        QTest::addColumn<QByteArray>("question");
        QTest::newRow("password") << QStringList{"UsePAM no", "PasswordAuthentication yes"} << QByteArray("'s password: ");
        QTest::newRow("keyboard-interactive")
            << QStringList{"UsePAM yes", "KbdInteractiveAuthentication yes", "PasswordAuthentication no"}
            << QByteArray("Password: ");
    }

    // Three wrong answers end at the prompt, the right one logs in; no typed secret is echoed,
    // logged, or written to a file of the gateway or to its stderr.
    void typedSecrets()
    {
        QFETCH(QStringList, config);
        QFETCH(QByteArray, question);
        if (!ensureTestUser())
            QSKIP("needs root to add a test user with a password");
        const QString password = m_testPassword;
        SshServer server;
        QVERIFY2(server.start(config), server.log().constData());
        QTemporaryDir keyDir;
        const QString wrong = randomSecret();

        // The process's stderr goes to a file while the secrets are typed.
        QTemporaryDir errDir;
        const QByteArray errPath = QFile::encodeName(errDir.filePath("stderr"));
        const int savedErr = ::dup(2);
        const int errFile = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(errFile, 2);

        QByteArray shown;
        QStringList status;
        bool wentUp = false;
        int denials = 0;
        {
            Rig rig(keyDir.path());
            rig.session.open(loopback(server.port(), m_testUser.toStdString()), terminalSettings());
            if (rig.waitEndsWith(kHostKeyQuestion))
                rig.terminal.type("yes\r");
            for (int i = 0; i < 3 && rig.waitEndsWith(question); ++i) {
                shown += rig.terminal.take();
                rig.terminal.type(wrong.toUtf8() + "\r");
            }
            rig.waitEndsWith(kPrompt);
            shown += rig.terminal.take();
            denials = shown.count("Permission denied, please try again.");
            status += rig.status;
        }
        {
            Rig rig(keyDir.path());
            rig.session.open(loopback(server.port(), m_testUser.toStdString()), terminalSettings());
            if (rig.waitEndsWith(question))
                rig.terminal.type(password.toUtf8() + "\r");
            wentUp = rig.waitUp();
            rig.terminal.type("echo user=$(id -un)\r");
            rig.waitFor(("user=" + m_testUser + "\r\n").toUtf8());
            rig.session.disconnect();
            shown += rig.terminal.take();
            status += rig.status;
        }
        ::dup2(savedErr, 2);
        ::close(savedErr);
        ::close(errFile);

        QCOMPARE(denials, 2);
        QVERIFY2(shown.contains("Permission denied: SSH authentication failed for " + m_testUser.toUtf8() + "@127.0.0.1" + kPrompt),
                 shown.constData());
        QVERIFY2(wentUp, qPrintable(status.join('\n') + server.log()));
        QVERIFY2(shown.contains(("user=" + m_testUser + "\r\n").toUtf8()), shown.right(400).constData());
        for (const QString& secret : {password, wrong}) {
            QVERIFY2(!shown.contains(secret.toUtf8()), "a secret was echoed");
            QVERIFY2(!status.join('\n').contains(secret), "a secret was logged");
            QVERIFY2(!fileText(QFile::decodeName(errPath)).contains(secret.toUtf8()), "a secret went to stderr");
            for (const QFileInfo& entry : QDir(keyDir.path()).entryInfoList(QDir::Files | QDir::Hidden))
                QVERIFY2(!fileText(entry.filePath()).contains(secret.toUtf8()), qPrintable(entry.filePath()));
        }
    }
};

QTEST_GUILESS_MAIN(TestSshSession)
#include "tst_sshsession.moc"
