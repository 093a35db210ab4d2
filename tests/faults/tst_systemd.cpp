// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The real executable as systemd runs it: the notify socket (READY, STATUS, the watchdog's beat,
// STOPPING), the journal's native socket when stderr is the journal, and the metrics file after a
// telnet session, checked by promtool.
#include "FaultKit.h"
#include "GatewayTexts.h"
#include "ScriptedHost.h"
#include "SshServer.h"
#include "TerminalPty.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One entry of the journal's native protocol: "NAME=value\n" fields, or for a value holding a
// line feed "NAME\n", its length as 64-bit little-endian, the value and "\n".
QMap<QByteArray, QByteArray> journalEntry(const QByteArray& datagram)
{
    QMap<QByteArray, QByteArray> fields;
    qsizetype at = 0;
    while (at < datagram.size()) {
        const qsizetype end = datagram.indexOf('\n', at);
        if (end < 0)
            break;
        const QByteArray line = datagram.mid(at, end - at);
        const qsizetype equals = line.indexOf('=');
        if (equals >= 0) {
            fields.insert(line.first(equals), line.sliced(equals + 1));
            at = end + 1;
            continue;
        }
        quint64 size = 0;
        if (end + 9 > datagram.size())
            break;
        std::memcpy(&size, datagram.constData() + end + 1, 8);   // little-endian, as this machine
        fields.insert(line, datagram.mid(end + 9, qsizetype(size)));
        at = end + 9 + qsizetype(size) + 1;
    }
    return fields;
}

// For the life of the object, this thread and the processes it starts see a /run/systemd of their
// own (a tmpfs in a private mount namespace) holding the journal's socket, bound by the test. Needs
// the right to mount; isActive() says whether it worked and why() why not.
class PrivateJournal {
public:
    PrivateJournal()
    {
        m_savedNamespace = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_savedNamespace < 0 || ::unshare(CLONE_NEWNS) != 0) {
            m_why = "no private mount namespace here: " + QByteArray(std::strerror(errno));
            return;
        }
        m_unshared = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0
            || ::mkdir("/run/systemd/journal", 0755) != 0) {
            m_why = "cannot mount a private /run/systemd: " + QByteArray(std::strerror(errno));
            return;
        }
        m_socket = std::make_unique<DatagramSocket>("/run/systemd/journal/socket");
        if (!m_socket->valid())
            m_why = "cannot bind the journal's socket: " + QByteArray(std::strerror(errno));
    }
    ~PrivateJournal()
    {
        m_socket.reset();
        if (m_unshared && ::setns(m_savedNamespace, CLONE_NEWNS) != 0)
            qWarning("PrivateJournal: still in the private namespace (%s)", std::strerror(errno));
        if (m_savedNamespace >= 0)
            ::close(m_savedNamespace);
    }
    PrivateJournal(const PrivateJournal&) = delete;
    PrivateJournal& operator=(const PrivateJournal&) = delete;
    bool isActive() const { return m_socket && m_socket->valid(); }
    QByteArray why() const { return m_why; }
    DatagramSocket& socket() { return *m_socket; }

private:
    int m_savedNamespace = -1;
    bool m_unshared = false;
    std::unique_ptr<DatagramSocket> m_socket;
    QByteArray m_why;
};

} // namespace

class SystemdTest : public QObject {
    Q_OBJECT

private slots:
    void notifyMetricsAndWatchdog();
    void sshSessionStatus();
    void journalEntries();

private:
    // A settings file for COM2 on the terminal's pty, opened at start.
    QString configFor(const QTemporaryDir& dir, const TerminalPty& terminal)
    {
        const QString config = dir.filePath(QStringLiteral("COM2.conf"));
        writeFile(config, "[General]\nComPort=1\nComDevice2=" + QFile::encodeName(terminal.slavePath())
                              + "\nSerialAtStartup=1\n");
        return config;
    }
};

// READY once the link is open, a STATUS for the prompt, the session and its end, STOPPING at the
// stop; WATCHDOG=1 about once a second for WATCHDOG_USEC=2 s; after the session the metrics file
// counts it and promtool accepts it.
void SystemdTest::notifyMetricsAndWatchdog()
{
    QTemporaryDir dir;
    TerminalPty terminal;
    QVERIFY(terminal.isOpen());
    ScriptedHost host;
    const QByteArray notifyPath = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    DatagramSocket notify(notifyPath);
    QVERIFY(notify.valid());
    const QString metrics = dir.filePath(QStringLiteral("kolvane-COM2.prom"));

    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), configFor(dir, terminal),
                                    QStringLiteral("--metrics-file"), metrics});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notifyPath));
    environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("2000000"));
    environment.remove(QStringLiteral("WATCHDOG_PID"));
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());

    const QByteArray prefix = "STATUS=COM2 " + QFile::encodeName(terminal.slavePath()) + ": ";
    QByteArrayList seen;
    QVERIFY2(notify.waitFor("READY=1", seen, 20000), (seen.join('|') + "\n" + gateway.standardError()).constData());
    QVERIFY2(seen.contains(prefix + "at the prompt"), seen.join('|').constData());
    QVERIFY(seen.indexOf(prefix + "at the prompt") < seen.indexOf("READY=1"));   // the status is there when ready
    QVERIFY(QFile::exists(metrics));   // written at start

    // The watchdog, counted over 3.5 s: every second, from the event loop.
    notify.take();
    QElapsedTimer clock;
    clock.start();
    spinFor(3500);
    const QByteArrayList beats = notify.take();
    QVERIFY2(beats.count("WATCHDOG=1") == beats.size(), beats.join('|').constData());
    QVERIFY2(beats.size() >= 3 && beats.size() <= 4, QByteArray::number(beats.size()).constData());

    // A telnet session: its status, and the prompt's again when the host closes it.
    terminal.takeUntil("TELNET >");
    const QByteArray target = "127.0.0.1:" + QByteArray::number(host.port());
    QVERIFY(terminal.type("open " + target + "\r"));
    QVERIFY(host.waitForClient(5000));
    seen.clear();
    QVERIFY2(notify.waitFor(prefix + "session to " + target + " (telnet)", seen), seen.join('|').constData());
    host.send("login: ");
    QVERIFY(terminal.takeUntil("login: ").endsWith("login: "));
    QVERIFY(terminal.type("op\r"));
    QVERIFY(host.waitForReceived(3, 5000));
    host.closeClient();
    QVERIFY(terminal.takeUntil(kPrompt).endsWith(kPrompt));
    seen.clear();
    QVERIFY2(notify.waitFor(prefix + "at the prompt", seen), seen.join('|').constData());

    // The file as the session's end left it.
    const QByteArray text = fileBytes(metrics);
    for (const QByteArray& line : {QByteArray("kolvane_sessions_started_total{line=\"COM2\",protocol=\"telnet\"} 1"),
                                   QByteArray("kolvane_sessions_ended_total{line=\"COM2\",protocol=\"telnet\",result=\"host-closed\"} 1"),
                                   QByteArray("kolvane_session_bytes_total{line=\"COM2\",direction=\"from_host\"} 7"),
                                   QByteArray("kolvane_session_bytes_total{line=\"COM2\",direction=\"to_host\"} 3"),
                                   QByteArray("kolvane_line_up{line=\"COM2\"} 1"), QByteArray("kolvane_session_up{line=\"COM2\"} 0")})
        QVERIFY2(text.contains(line + '\n'), (line + " is not in:\n" + text).constData());
    QVERIFY2(text.contains("kolvane_last_session_end_timestamp_seconds{line=\"COM2\"} "), text.constData());
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (!promtool.isEmpty()) {
        QProcess check;
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted(5000));
        check.write(text);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
        QVERIFY2(check.exitCode() == 0 && said.isEmpty(), said.constData());
    } else {
        qWarning("promtool is not installed (Debian's prometheus package): the file's syntax is not checked");
    }

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    seen = notify.take();
    QVERIFY2(seen.contains("STOPPING=1") && seen.contains(prefix + "link closed"), seen.join('|').constData());
    QVERIFY(fileBytes(metrics).contains("kolvane_line_up{line=\"COM2\"} 0\n"));   // the last write: the line down
}

// An ssh session's status and its count: "ssh to user@host:port" while it is up, the prompt's status
// after "exit", and the end counted as closed.
void SystemdTest::sshSessionStatus()
{
    if (!SshServer::available())
        QSKIP("sshd or ssh-keygen is not installed");
    SshServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    TerminalPty terminal;
    QVERIFY(terminal.isOpen());
    const QByteArray notifyPath = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    DatagramSocket notify(notifyPath);
    QVERIFY(notify.valid());
    const QString metrics = dir.filePath(QStringLiteral("kolvane-COM2.prom"));

    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), configFor(dir, terminal),
                                    QStringLiteral("--metrics-file"), metrics});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notifyPath));
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));

    const QByteArray user = ::getpwuid(::geteuid())->pw_name;
    const QByteArray target = user + "@127.0.0.1:" + QByteArray::number(server.port());
    QVERIFY(terminal.type("ssh " + target + "\r"));
    const QByteArray asked = terminal.takeUntil(kHostKeyQuestion, 10000);
    QVERIFY2(asked.endsWith(kHostKeyQuestion), asked.constData());
    const QByteArray err = gateway.standardError();
    const qsizetype at = err.indexOf("kolvane: ssh-ed25519 ");
    QVERIFY2(at >= 0, err.constData());
    server.authorize(err.mid(at + 9, err.indexOf('\n', at) - at - 9));
    QVERIFY(terminal.type("yes\r"));

    const QByteArray prefix = "STATUS=COM2 " + QFile::encodeName(terminal.slavePath()) + ": ";
    QByteArrayList seen;
    QVERIFY2(notify.waitFor(prefix + "ssh to " + target, seen), (seen.join('|') + "\n" + gateway.standardError()).constData());
    QVERIFY(terminal.type("exit\r"));
    const QByteArray closing = terminal.takeUntil(kPrompt, 10000);
    QVERIFY2(closing.contains(kSshClosed) && closing.endsWith(kPrompt), closing.constData());
    seen.clear();
    QVERIFY2(notify.waitFor(prefix + "at the prompt", seen), seen.join('|').constData());
    const QByteArray text = fileBytes(metrics);
    for (const QByteArray& line : {QByteArray("kolvane_sessions_started_total{line=\"COM2\",protocol=\"ssh\"} 1"),
                                   QByteArray("kolvane_sessions_ended_total{line=\"COM2\",protocol=\"ssh\",result=\"closed\"} 1")})
        QVERIFY2(text.contains(line + '\n'), (line + " is not in:\n" + text).constData());

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(15000));
    QCOMPARE(gateway.process().exitCode(), 0);
}

// With stderr the journal (JOURNAL_STREAM names the file that is its stderr), every line arrives as
// an entry on the journal's socket, with its priority, MESSAGE_ID and the line's fields, and
// nothing is written to stderr.
void SystemdTest::journalEntries()
{
    QTemporaryDir dir;
    TerminalPty terminal;
    QVERIFY(terminal.isOpen());
    ScriptedHost host;
    PrivateJournal journal;
    if (!journal.isActive())
        QSKIP(journal.why().constData());

    const QString err = dir.filePath(QStringLiteral("stderr"));
    QVERIFY(writeFile(err, {}));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(err).constData(), &st), 0);

    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), configFor(dir, terminal)});
    gateway.process().setStandardErrorFile(err, QIODevice::Append);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());

    QVERIFY(terminal.takeUntil("TELNET >").endsWith("TELNET >"));
    const QByteArray target = "127.0.0.1:" + QByteArray::number(host.port());
    QVERIFY(terminal.type("open " + target + "\r"));
    QVERIFY(host.waitForClient(5000));
    host.closeClient();
    QVERIFY(terminal.takeUntil(kPrompt).endsWith(kPrompt));
    gateway.signal(SIGTERM);
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (QProcess): WriteOnly device");   // its stderr is the file
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);

    QList<QMap<QByteArray, QByteArray>> entries;
    for (const QByteArray& datagram : journal.socket().take())
        entries << journalEntry(datagram);
    const auto entry = [&](const QByteArray& message) {
        for (const auto& e : entries)
            if (e.value("MESSAGE") == message)
                return e;
        return QMap<QByteArray, QByteArray>{};
    };
    const QByteArray device = QFile::encodeName(terminal.slavePath());
    struct Expected {
        QByteArray message, priority, messageId, host;
        bool line = true;   // the first lines come before the settings name the line
    };
    for (const Expected& expected : {
             Expected{"TERMINAL TELNET v0.9", "6", "d29db81600c248efa0b4d25445cd12e1", {}, false},
             Expected{"Serial connection established to COM2", "6", "a4ab8222135343c482235fde77cadc8e", {}},
             Expected{"Connected to 127.0.0.1", "5", "4116ef89071a4a7e9fade3086e67692d", "127.0.0.1"},
             Expected{"Telnet session closed...", "5", "a31b24bc18b343838a5839928fcecc4a", "127.0.0.1"},
             Expected{"Serial connection to COM2 closed.", "6", "7fca65f7c1e04620b018a8bd28322542", {}},
         }) {
        const auto e = entry(expected.message);
        QVERIFY2(!e.isEmpty(), expected.message + " is not in the journal");
        QCOMPARE(e.value("PRIORITY"), expected.priority);
        QCOMPARE(e.value("MESSAGE_ID"), expected.messageId);
        QCOMPARE(e.value("SYSLOG_IDENTIFIER"), QByteArray("kolvane"));
        QCOMPARE(e.value("KOLVANE_LINE"), expected.line ? QByteArray("COM2") : QByteArray());
        QCOMPARE(e.value("KOLVANE_DEVICE"), expected.line ? device : QByteArray());
        QCOMPARE(e.value("KOLVANE_HOST"), expected.host);
        QCOMPARE(e.value("KOLVANE_PROTOCOL"), expected.host.isEmpty() ? QByteArray() : QByteArray("telnet"));
    }
    const QByteArray plain = fileBytes(err);
    QVERIFY2(!plain.contains("kolvane: "), plain.constData());   // no line twice
}

QTEST_GUILESS_MAIN(SystemdTest)
#include "tst_systemd.moc"
