// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Session records from the outside: the real executable on a pty, a scripted telnet host or a
// real sshd, and the record folder afterwards.

#include "FaultKit.h"
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "SshServer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// A file that is missing or cannot be opened reads as empty, so a test that finds no record fails
// on its content checks and not here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One telnet session with pauses between the host's blocks; what the terminal types is a
// password the host does not echo. Returns the gateway's stderr.
QByteArray runSession(const QStringList& arguments, const QMap<QString, QString>& stored)
{
    // Declared before the gateway, so the pty and the host are destroyed after it: the process has
    // its serial device for as long as its object lives.
    TerminalPty terminal;
    ScriptedHost host;
    QMap<QString, QString> settings{{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"},
                                    {"HandShake", "0"}};
    // QMap::insert replaces the values of keys both maps hold, so a test can override the serial
    // defaults above as well as add record settings.
    settings.insert(stored);
    writeStoredSettings(settings);
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments(arguments);
    // A step that fails returns a short phrase in place of stderr. No phrase can match the end
    // line the tests look for, so such a run does not pass as a session.
    if (!gateway.start())
        return "the gateway did not start";
    if (!terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"))
        return "no prompt";
    terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r");
    if (!host.waitForClient(10000))
        return "no connect";
    // Screen clearing and a window title come before the prompt. The text record has to drop both
    // and keep only "Password: " of this block.
    host.send("\x1b[H\x1b[2J\x1b]0;box\x07" "Password: ");
    terminal.takeUntil("Password: ");
    // This pause and the one before "bye" are the two gaps of at least 0.3 s that the cast test
    // looks for; 400 leaves some slack above that.
    spinFor(400);
    terminal.type("hunter2\r");
    // "hunter2" and its CR are 8 bytes, the "8 from it" of the end line. The open command typed
    // earlier is not part of that count.
    host.waitForReceived(8, 5000);
    host.send("\r\n\x1b[1;32mWelcome\x1b[0m to box\r\n$ ");
    terminal.takeUntil("$ ");
    spinFor(400);
    host.send("bye\r\n");
    terminal.takeUntil("bye\r\n");
    host.closeClient();
    terminal.takeUntil(kClosed, 10000);
    // The end line is awaited before SIGTERM goes out, so the session ends by the host's close and
    // not by the gateway's shutdown.
    gateway.waitForStandardError("session ended:", 10000);
    gateway.signal(SIGTERM);
    gateway.waitForExit(10000);
    return gateway.standardError();
}

// A missing folder gives an empty list. There is no name filter, so a stray file next to the
// record also breaks the tests' count of one.
QStringList recordsIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

} // namespace

// Each test runs a gateway process of its own on its own pty and record folder, then reads stderr
// and the folder once the process is done. The stored settings live in the one config home that
// main() sets up, so each test writes them before it starts its gateway.
class RecordGatewayTest : public QObject {
    Q_OBJECT

private slots:
    void castRecordOfATelnetSession()
    {
        QTemporaryDir dir;
        // Only the path is made up here; the gateway has to create the folder itself.
        const QString records = dir.filePath(QStringLiteral("records"));
        const QByteArray errors = runSession({QStringLiteral("--record-dir"), records}, {{"RecordLimitMiB", "50"}});

        const QStringList names = recordsIn(records);
        QCOMPARE(names.size(), 1);
        QVERIFY2(names[0].endsWith(QStringLiteral("_COM2_127.0.0.1.cast")), qPrintable(names[0]));
        // The file name is escaped because its dots would match any character, and the newline
        // after it makes sure that the name ends the line.
        const QRegularExpression endLine(QStringLiteral(
            "kolvane: session ended: COM2 telnet 127\\.0\\.0\\.1: (\\d+) bytes to the terminal, 8 from it, "
            "[0-9.]+ s, closed by the host, record %1\n").arg(QRegularExpression::escape(names[0])));
        QVERIFY2(endLine.match(QString::fromLocal8Bit(errors)).hasMatch(), errors.constData());

        const QList<QByteArray> lines = readAll(QDir(records).filePath(names[0])).split('\n');
        const QJsonObject header = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(header.value("version").toInt(), 2);
        QCOMPARE(header.value("title").toString(), QStringLiteral("COM2 telnet 127.0.0.1"));
        double last = 0;
        QList<double> gaps;
        QString shown;
        // The first line is the header. The newline that ends the record leaves an empty last
        // element, which is skipped.
        for (const QByteArray& line : lines.mid(1)) {
            if (line.isEmpty())
                continue;
            const QJsonArray event = QJsonDocument::fromJson(line).array();
            QCOMPARE(event.size(), 3);
            // Event times count from the start of the session, so they may repeat but not fall; a
            // pause shows as the difference between neighbours.
            QVERIFY(event[0].toDouble() >= last);
            gaps << event[0].toDouble() - last;
            last = event[0].toDouble();
            shown += event[2].toString();
        }
        QVERIFY2(std::count_if(gaps.begin(), gaps.end(), [](double gap) { return gap >= 0.3; }) >= 2,
                 qPrintable(QString::fromLatin1(lines.join('\n'))));
        QVERIFY2(shown.contains(QStringLiteral("\x1b[1;32mWelcome\x1b[0m to box")) && shown.endsWith(QString::fromLatin1(kClosed)),
                 qPrintable(shown));
        QVERIFY(!shown.contains(QStringLiteral("hunter2")));   // typed, and the host did not echo it
        QCOMPARE(storedValue(QStringLiteral("RecordLimitMiB")), QStringLiteral("50"));   // written back as stored
        QCOMPARE(storedValue(QStringLiteral("RecordDir")), QString());   // the option is not stored

        // Playback comes last because QSKIP leaves the function: without asciinema the checks
        // above have still run.
        if (QStandardPaths::findExecutable(QStringLiteral("asciinema")).isEmpty())
            QSKIP("asciinema is not installed (Debian: asciinema)");
        QProcess cat;   // asciinema cat reads the terminal for its keys: script gives it a pty
        // With -e script exits with the code of the command it ran, so the exit code checked below
        // is asciinema's. The typescript goes to /dev/null.
        cat.start(QStringLiteral("script"), {QStringLiteral("-qec"),
                                             QStringLiteral("asciinema cat '%1'").arg(QDir(records).filePath(names[0])),
                                             QStringLiteral("/dev/null")});
        cat.closeWriteChannel();
        QVERIFY(cat.waitForFinished(20000));
        QCOMPARE(cat.exitCode(), 0);
        const QByteArray played = cat.readAllStandardOutput();
        QVERIFY2(played.contains("Welcome\x1b[0m to box") && played.contains("bye"), played.constData());
    }

    // Here folder and format both come from the stored settings, with no option on the command
    // line.
    void textRecordOfATelnetSession()
    {
        QTemporaryDir dir;
        const QByteArray errors = runSession({}, {{"RecordDir", dir.path()}, {"RecordFormat", "text"}});
        const QStringList names = recordsIn(dir.path());
        QCOMPARE(names.size(), 1);
        QVERIFY2(names[0].endsWith(QStringLiteral("_COM2_127.0.0.1.txt")), qPrintable(names[0]));
        QVERIFY2(errors.contains(", record " + names[0].toUtf8() + "\n"), errors.constData());
        const QStringList lines = QString::fromUtf8(readAll(dir.filePath(names[0]))).split('\n');
        // "$ " and "bye" reach the terminal in two blocks with a pause between, yet share a line:
        // a line ends at the host's line break, not at the end of a block. An empty line is kept
        // and has its stamp too.
        const QStringList texts{QStringLiteral("Password: "), QStringLiteral("Welcome to box"), QStringLiteral("$ bye"), QString(),
                                QStringLiteral("Telnet session closed...")};
        // The extra element is the empty one after the final newline. Checking the count first
        // keeps lines[i] below within the list.
        QVERIFY2(lines.size() == texts.size() + 1, qPrintable(lines.join(QLatin1Char('|'))));
        const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (.*)$"));
        for (int i = 0; i < texts.size(); ++i) {
            const QRegularExpressionMatch match = stamp.match(lines[i]);
            QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(match.captured(1), texts[i]);
        }
        QCOMPARE(lines.last(), QString());
    }

    void sshRecordLeavesThePasswordOut()
    {
        if (!SshServer::available())
            QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
        const QString password = randomSecret();
        const QString user = addPasswordUser(QStringLiteral("kvr"), password);
        if (user.isEmpty())
            QSKIP("needs root to add a test user with a password");
        // Set up as soon as the user exists, since a failing QVERIFY returns from the function. It
        // stands before the server and the gateway, so the user is removed only after both are
        // destroyed.
        const auto removeUser = qScopeGuard([&] { runTool(QStringLiteral("userdel"), {user}); });
        SshServer server;
        QVERIFY2(server.start({"UsePAM no", "PasswordAuthentication yes"}), server.log().constData());
        QTemporaryDir dir;
        TerminalPty terminal;
        writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"},
                             {"HandShake", "0"}, {"ClearScreen", "0"}, {"RecordDir", dir.path()}});
        // The gateway inherits this environment. Without the variable it cannot reach the ssh
        // agent of whoever runs the tests, and the login comes down to the password.
        qunsetenv("SSH_AUTH_SOCK");
        GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
        QVERIFY(gateway.start());
        QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));
        terminal.type("ssh " + user.toUtf8() + "@127.0.0.1:" + QByteArray::number(server.port()) + "\r");
        QVERIFY(terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
        terminal.type("yes\r");
        const QByteArray question = user.toUtf8() + "@127.0.0.1's password: ";
        // takeUntil hands back what it has read; the endsWith check tells the awaited text from a
        // wait that ran out.
        QVERIFY(terminal.takeUntil(question, 10000).endsWith(question));
        terminal.type(password.toUtf8() + "\r");
        QVERIFY(terminal.takeUntil("$ ", 10000).endsWith("$ "));
        // The shell echoes the command as typed, with $(id -un) in it. Only the command's output
        // holds "in=" and the user's name, so the wait below cannot end on the echo.
        terminal.type("echo in=$(id -un)\r");
        QVERIFY(terminal.takeUntil("in=" + user.toUtf8() + "\r\n$ ", 10000).endsWith("$ "));
        terminal.type("exit\r");
        QVERIFY(terminal.takeUntil(kPrompt, 10000).endsWith(kSshClosed + kPrompt));
        QVERIFY(gateway.waitForStandardError("session ended:", 10000));
        gateway.signal(SIGTERM);
        QVERIFY(gateway.waitForExit(15000));

        const QStringList names = recordsIn(dir.path());
        QCOMPARE(names.size(), 1);
        QVERIFY2(names[0].endsWith(QStringLiteral("_COM2_127.0.0.1.cast")), qPrintable(names[0]));
        QVERIFY2(gateway.standardError().contains("kolvane: session ended: COM2 ssh " + user.toUtf8() + "@127.0.0.1: "),
                 gateway.standardError().constData());
        const QByteArray record = readAll(dir.filePath(names[0]));
        const QJsonObject header = QJsonDocument::fromJson(record.left(record.indexOf('\n'))).object();
        QCOMPARE(header.value("title").toString(), QStringLiteral("COM2 ssh %1@127.0.0.1").arg(user));
        // Output from the session must be there first; otherwise an empty record would pass the
        // two checks for absent text.
        QVERIFY2(record.contains("in=" + user.toUtf8()) && record.contains("SSH session closed..."), record.constData());
        QVERIFY(!record.contains(password.toUtf8()));
        QVERIFY(!record.contains("password: "));   // asked before the session was up
    }
};

// Written out rather than left to a QTest macro because the config home has to be replaced before
// the application object exists. configHome is declared first and so is deleted last, after the
// tests.
int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QCoreApplication app(argc, argv);
    RecordGatewayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordgateway.moc"
