// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// What the gateway exposes: no listening socket at any time, nothing the terminal's user types in a
// session in any record it keeps, and no planted symlink followed when it publishes its pty.
#include "FaultRig.h"
#include "ScriptedHost.h"

#include <csignal>
#include <unistd.h>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<quint64> listeningSocketsOf(qint64 pid)
{
    QList<quint64> listening;
    const QList<quint64> all = listeningInodes();
    for (quint64 inode : socketInodes(pid))
        if (all.contains(inode))
            listening << inode;
    return listening;
}

bool startAndOpen(GatewayProcess& gateway, TerminalPty& terminal, ScriptedHost& host)
{
    if (!gateway.start() || !terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"))
        return false;
    terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r");
    if (!host.waitForClient(10000))
        return false;
    host.send("login: ");
    return terminal.takeUntil("login: ").endsWith("login: ");
}

enum class Plant { LockToVictim, LockDangling, TemporaryNameToVictim, LinkSwappedBeforeClose };

} // namespace

Q_DECLARE_METATYPE(Plant)

class SecurityChecks : public QObject {
    Q_OBJECT
private slots:
    void init() { writeStoredSettings({}); }

    void listensOnNoSocket();
    void typedSecretsStayPrivate();
    void plantedSymlinksAreNotFollowed_data();
    void plantedSymlinksAreNotFollowed();
};

void SecurityChecks::listensOnNoSocket()
{
    TerminalPty terminal;
    ScriptedHost host;
    // The way of looking works: the host's listener in this process is found.
    QVERIFY(!listeningSocketsOf(::getpid()).isEmpty());

    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));
    QCOMPARE(listeningSocketsOf(gateway.pid()), QList<quint64>());

    terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r");
    QVERIFY(host.waitForClient(10000));
    host.send("login: ");
    QVERIFY(terminal.takeUntil("login: ").endsWith("login: "));
    QVERIFY(!socketInodes(gateway.pid()).isEmpty());   // the session's socket, seen
    QCOMPARE(listeningSocketsOf(gateway.pid()), QList<quint64>());

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
}

void SecurityChecks::typedSecretsStayPrivate()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString program = scratch.filePath(QStringLiteral("kolvane"));
    QVERIFY(QFile::copy(QStringLiteral(KOLVANE_EXECUTABLE), program));   // its log file lands beside it
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    TerminalPty terminal;
    ScriptedHost host;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"},
                         {"SaveLog", "1"}});
    GatewayProcess gateway(program);
    QVERIFY(startAndOpen(gateway, terminal, host));

    const QByteArray secret = "kolvane-secret-4711";
    QVERIFY(terminal.type(secret + "\r"));
    QVERIFY(host.waitForReceived(int(secret.size()) + 1, 5000));
    QCOMPARE(host.received(), secret + "\r");
    // A protocol message while the secret is fresh: standard error has something to say.
    host.send(QByteArray("\xff\x01", 2));
    QVERIFY(gateway.waitForStandardError("Error: unknown escape code: 1", 5000));
    // Typed again once the host has dropped the session, it goes to the command line, which echoes
    // it: the terminal's own screen, not a record.
    host.resetClient();
    QVERIFY(terminal.takeUntil("\r\nConnection reset by peer").endsWith("\r\nConnection reset by peer"));
    QVERIFY(terminal.type(secret + "\r"));
    QCOMPARE(terminal.takeUntil(kPrompt), secret + "\r\n" + kPrompt);

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    const QByteArray log = fileBytes(scratch.filePath(QStringLiteral("Kolvane10.log")));
    QVERIFY(log.contains("Connected to 127.0.0.1"));
    QVERIFY2(!log.contains(secret), "the log file holds the typed secret");
    QVERIFY2(!gateway.standardError().contains(secret), "standard error holds the typed secret");
    QVERIFY2(!fileBytes(settingsFilePath()).contains(secret), "the settings file holds the typed secret");
}

void SecurityChecks::plantedSymlinksAreNotFollowed_data()
{
    QTest::addColumn<Plant>("plant");
    QTest::newRow("lock file is a link to a victim file") << Plant::LockToVictim;
    QTest::newRow("lock file is a dangling link") << Plant::LockDangling;
    QTest::newRow("temporary link name points at a victim") << Plant::TemporaryNameToVictim;
    QTest::newRow("link swapped for one to a victim while open") << Plant::LinkSwappedBeforeClose;
}

// What tests/serialport leaves out: the link directory itself (a symlink, open to others, someone
// else's) and a stale link are covered there; these are the other names the driver touches.
void SecurityChecks::plantedSymlinksAreNotFollowed()
{
    QFETCH(Plant, plant);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString linkDir = runtime.filePath(QStringLiteral("kolvane"));
    QVERIFY(QDir().mkdir(linkDir));
    QVERIFY(QFile::setPermissions(linkDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString victim = runtime.filePath(QStringLiteral("victim"));
    const QString link = linkDir + QStringLiteral("/COM2");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    const QString nowhere = runtime.filePath(QStringLiteral("created-through-a-link"));
    switch (plant) {
    case Plant::LockToVictim: QVERIFY(QFile::link(victim, link + ".lock")); break;
    case Plant::LockDangling: QVERIFY(QFile::link(nowhere, link + ".lock")); break;
    case Plant::TemporaryNameToVictim: QVERIFY(QFile::link(victim, link + ".new")); break;
    case Plant::LinkSwappedBeforeClose: break;
    }

    TCommPortDriver driver;
    driver.ComPort = TCommPortDriver::pnCOM2;
    driver.setComDevice(1, QStringLiteral("pty"));
    const bool opened = driver.OpenPort();
    if (opened)
        QVERIFY(QFileInfo(link).symLinkTarget().startsWith(QStringLiteral("/dev/pts/")));
    if (plant == Plant::LinkSwappedBeforeClose) {
        QVERIFY(opened);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(victim, link));
    }
    driver.ClosePort();

    QCOMPARE(fileBytes(victim), QByteArray("precious"));
    QVERIFY(!QFileInfo::exists(nowhere));
    if (plant == Plant::LinkSwappedBeforeClose)
        QCOMPARE(QFileInfo(link).symLinkTarget(), victim);   // someone else's link is left alone
    else
        QVERIFY(!QFileInfo(link).exists() || QFileInfo(link).symLinkTarget().startsWith(QStringLiteral("/dev/pts/")));
    qInfo("the port %s", opened ? "opened" : "refused to open");
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SecurityChecks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_security.moc"
