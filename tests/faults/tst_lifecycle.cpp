// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Faults around start-up and shut-down: a damaged, binary or huge settings file, a settings
// directory the gateway may not write, a log file that cannot be created, and SIGTERM in every
// session state. The last three run the real executable, headless, with a private configuration.
#include "FaultRig.h"
#include "ScriptedHost.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// A copy of the executable in a directory of its own, so the log file it writes beside itself
// lands there and nowhere near the build tree.
QString copyOfGateway(const QString& directory)
{
    const QString copy = directory + QStringLiteral("/kolvane");
    if (!QFile::copy(QStringLiteral(KOLVANE_EXECUTABLE), copy))
        return {};
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return copy;
}

enum class State { Idle, Connecting, Connected, Dropped, MessageShown };

} // namespace

Q_DECLARE_METATYPE(State)

class LifecycleFaults : public QObject {
    Q_OBJECT
private slots:
    void init() { writeStoredSettings({}); }

    void damagedSettingsFile_data();
    void damagedSettingsFile();
    void hugeSettingsFile();
    void hugeWelcomeText();
    void settingsDirectoryNotWritable();
    void logFileCannotBeCreated();
    void sigtermInEveryState_data();
    void sigtermInEveryState();
    void sigtermWhileAProtocolBoxIsOpen();
    void sigtermWhileXoffHoldsTheLine();
    void stopSignals_data();
    void stopSignals();
};

void LifecycleFaults::damagedSettingsFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("section header without its bracket") << QByteArray("[General\nComPort=2\nPort=2323\n");
    QTest::newRow("random binary, 64 KiB") << randomBytes(64 << 10, 11);
    QTest::newRow("random binary, 10 MiB") << randomBytes(10 << 20, 12);
}

// A file the store cannot read whole: start-up stops at the load and says so. The close then writes
// every value from the controls, as it always does, into a new file that replaces the damaged one
// whole.
void LifecycleFaults::damagedSettingsFile()
{
    QFETCH(QByteArray, content);
    const QString path = settingsFilePath();
    QVERIFY(writeFile(path, content));

    auto form = startGateway();
    const QString loadError = form->statusLog().last();
    QVERIFY2(QRegularExpression(QStringLiteral("^Failed to get data for '[A-Za-z0-9 ]+'\\.$")).match(loadError).hasMatch(),
             qPrintable(loadError));
    QCOMPARE(form->ui()->OS->text(), QStringLiteral("OS:"));   // the later start-up steps did not run
    QVERIFY(form->ui()->ConnectSerial->isEnabled());

    QVERIFY(form->close());
    QSettings saved(path, QSettings::IniFormat);
    QCOMPARE(saved.status(), QSettings::NoError);
    QStringList names{"ComPort", "Baudrate", "DataBits", "Parity", "HandShake", "Port", "TermType", "Welcome Msg",
                      "KeyBoard", "ClearScreen", "SerialAtStartup", "SaveLog", "IPaddress", "HideWindow"};
    for (int n = 0; n < 8; ++n)
        names << QStringLiteral("Favorite%1").arg(n);
    for (const QString& name : std::as_const(names))
        QVERIFY2(saved.contains(name), qPrintable(name));
}

// 10 MiB of a value the gateway does not know: loaded past, kept whole through the save.
void LifecycleFaults::hugeSettingsFile()
{
    const QString path = settingsFilePath();
    const QByteArray padding(10 << 20, 'p');
    QVERIFY(writeFile(path, "[General]\nPort=2323\nTermType=VT220\nPadding=" + padding + "\n"));

    auto form = startGateway();
    QCOMPARE(form->statusLog().last(), QStringLiteral("Initializing environment variables"));
    QCOMPARE(form->ui()->Port->text(), QStringLiteral("2323"));
    QCOMPARE(form->ui()->TermType->currentText(), QStringLiteral("VT220"));
    form->ui()->Port->setText(QStringLiteral("2424"));
    QVERIFY(form->close());
    QCOMPARE(storedValue("Port"), QStringLiteral("2424"));
    QCOMPARE(storedValue("Padding").toLatin1(), padding);
}

// A 10 MiB welcome text: start-up shows it (slowly), the greeting carries it whole, the save keeps it.
void LifecycleFaults::hugeWelcomeText()
{
    TerminalPty terminal;
    const QString welcome(10 << 20, QLatin1Char('w'));
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"Welcome Msg", welcome}});
    QElapsedTimer clock;
    clock.start();
    auto form = startGateway();
    qInfo("start-up with a 10 MiB welcome text took %lld ms", qlonglong(clock.elapsed()));
    QCOMPARE(form->statusLog().last(), QStringLiteral("Initializing environment variables"));
    form->ConnectSerialClick();
    QVERIFY(spinUntil([&] { return terminal.received().endsWith("TELNET >"); }, 60000));
    const QByteArray greeting = terminal.take();
    QVERIFY(greeting.startsWith("\r\n" + welcome.toLatin1() + "\r\n\r\n("));
    QVERIFY(form->close());
    QCOMPARE(storedValue("Welcome Msg").size(), welcome.size());
}

// The settings directory is read-only to the gateway: without a window it never writes there (nor
// creates a file or a copy), so nothing fails for it and the file stays as it was. This one opens
// nothing, so the start ends with the configuration error. As root the gateway runs as nobody,
// since root writes anywhere.
void LifecycleFaults::settingsDirectoryNotWritable()
{
    const bool root = ::geteuid() == 0;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (root && setpriv.isEmpty())
        QSKIP("as root this needs setpriv to run the gateway as another user");
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString configHome = home + QStringLiteral("/.config");
    const QString storeDir = configHome + QStringLiteral("/Hadrell/Kolvane");
    const QString store = storeDir + QStringLiteral("/v1.0.conf");
    const QByteArray previous = "[General]\nPort=2323\nTermType=VT220\n";
    QVERIFY(writeFile(store, previous));
    const QString program = copyOfGateway(scratch.path());
    QVERIFY(!program.isEmpty());
    QStringList wrapper;
    if (root) {
        for (const QString& path : {scratch.path(), home, configHome, configHome + "/Hadrell", storeDir, store})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);
        ::chmod(QFile::encodeName(scratch.path()).constData(), 0755);
        wrapper = QStringList{setpriv, QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                              QStringLiteral("--clear-groups")};
    }
    QVERIFY(::chmod(QFile::encodeName(storeDir).constData(), 0555) == 0);
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(storeDir).constData(), 0755); });

    GatewayProcess gateway(program, wrapper);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.filePath(QStringLiteral("no-runtime")));
    gateway.process().setProcessEnvironment(environment);
    gateway.start();
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 78);
    QVERIFY2(!gateway.standardError().contains("Failed to set data"), gateway.standardError().constData());
    QCOMPARE(fileBytes(store), previous);
    QCOMPARE(QDir(storeDir).entryList(QDir::Files), QStringList{"v1.0.conf"});
}

void LifecycleFaults::logFileCannotBeCreated()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString program = copyOfGateway(scratch.path());
    QVERIFY(!program.isEmpty());
    const QString logPath = scratch.filePath(QStringLiteral("Kolvane10.log"));
    QVERIFY(QDir().mkdir(logPath));   // a directory where the log file should be

    TerminalPty terminal;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"}, {"SaveLog", "1"}});
    GatewayProcess gateway(program);
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));
    QFile::remove(settingsFilePath());   // a save from here on would show in the file

    gateway.signal(SIGTERM);
    const QByteArray message = "Cannot create file " + QFile::encodeName(logPath) + ".";
    QVERIFY2(gateway.waitForStandardError(message, 10000), gateway.standardError().constData());
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 1);
    QVERIFY(!QFile::exists(settingsFilePath()));   // without a window the settings are never written
    QCOMPARE(terminal.take(), kSerialClosed);
    QVERIFY(QDir(logPath).exists());   // nothing written over what stands there
}

void LifecycleFaults::sigtermInEveryState_data()
{
    QTest::addColumn<State>("state");
    QTest::newRow("idle") << State::Idle;
    QTest::newRow("connecting") << State::Connecting;
    QTest::newRow("connected") << State::Connected;
    QTest::newRow("dropped") << State::Dropped;
    QTest::newRow("a protocol message shown") << State::MessageShown;
}

void LifecycleFaults::sigtermInEveryState()
{
    QFETCH(State, state);
    TerminalPty terminal;
    ScriptedHost host;
    SilentAddress silent;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"},
                         {"ClearScreen", "1"}, {"Port", "2323"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));

    quint16 port = 2323;
    if (state != State::Idle) {
        if (state == State::Connecting && !silent.make())
            QSKIP("this kernel answers connects beyond a full backlog");
        port = state == State::Connecting ? silent.port() : host.port();
        const QByteArray line = "open 127.0.0.1:" + QByteArray::number(port);
        QVERIFY(terminal.type(line + "\r"));
        QCOMPARE(terminal.takeUntil(tryingText("127.0.0.1")), line + "\r\n" + tryingText("127.0.0.1"));
    }
    if (state == State::Connected || state == State::Dropped || state == State::MessageShown) {
        QVERIFY(host.waitForClient(5000));
        host.send("ready>");
        QCOMPARE(terminal.takeUntil("ready>"), QByteArray("ready>"));
    }
    if (state == State::Dropped) {
        host.resetClient();
        QCOMPARE(terminal.takeUntil("\r\nConnection reset by peer"), QByteArray("\r\nConnection reset by peer"));
    }
    if (state == State::MessageShown) {
        host.send(QByteArray("\xff\x01" "x", 3));
        QVERIFY2(gateway.waitForStandardError("Error: unknown escape code: 1", 5000), gateway.standardError().constData());
        terminal.takeFor(200);   // whatever of the block the filter kept
    }

    const QByteArray before = fileBytes(settingsFilePath());
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);

    const bool inSession = state == State::Connected || state == State::MessageShown;
    const QByteArray goodbye = kSerialClosed + (inSession ? kClosed + kClearScreen + kPrompt : QByteArray());
    QCOMPARE(terminal.takeUntil(goodbye), goodbye);
    // Without a window the host and port typed at the prompt last until exit: the file stays as written.
    QCOMPARE(fileBytes(settingsFilePath()), before);
    Q_UNUSED(port);
    if (inSession)
        QVERIFY(host.waitForClientClosed(5000));
}

// On a real display the filter's message is a modal box with its own event loop, and the stop
// request arrives inside that loop. The gateway must still shut down in order and exit 0.
void LifecycleFaults::sigtermWhileAProtocolBoxIsOpen()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("needs Xvfb");
    QProcess display;
    display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                         QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("800x600x24")});
    QVERIFY(display.waitForStarted(5000));
    const auto stopDisplay = qScopeGuard([&] { display.terminate(); display.waitForFinished(5000); });
    QByteArray number;
    QVERIFY(spinUntil([&] { number += display.readAllStandardOutput(); return number.endsWith('\n'); }, 10000));

    TerminalPty terminal;
    ScriptedHost host;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
    // In a sanitizer build, the display's libraries keep memory to the end (see the suppressions).
    const QString leakOptions = environment.value(QStringLiteral("LSAN_OPTIONS"));
    if (!leakOptions.contains(QStringLiteral("suppressions=")))
        environment.insert(QStringLiteral("LSAN_OPTIONS"),
                           leakOptions + QStringLiteral(":suppressions=" KOLVANE_LSAN_SUPPRESSIONS));
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 20000).endsWith("TELNET >"));
    terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r");
    QVERIFY(host.waitForClient(10000));
    host.send("ready>");
    QVERIFY(terminal.takeUntil("ready>").endsWith("ready>"));

    // The box is open: while it is, the host's next data waits unread.
    host.send(QByteArray("\xff\x01", 2));
    spinFor(500);
    host.send("while the box is open");
    QCOMPARE(terminal.takeFor(1000), QByteArray());

    QFile::remove(settingsFilePath());
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(15000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);
    const QByteArray goodbye = kSerialClosed + kClosed + kClearScreen + kPrompt;
    QCOMPARE(terminal.takeUntil(goodbye), goodbye);
    QCOMPARE(storedValue("IPaddress"), QStringLiteral("127.0.0.1"));
    QVERIFY(host.waitForClientClosed(5000));
}

// The terminal holds XOFF while the host floods it: the stop still ends the gateway within 5 s,
// the rest of what the line did not take dropped once the write time-out has passed.
void LifecycleFaults::sigtermWhileXoffHoldsTheLine()
{
    TerminalPty terminal;
    ScriptedHost host;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"},
                         {"HandShake", "2"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));
    QVERIFY(terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r"));
    QVERIFY(host.waitForClient(5000));
    host.send("ready>");
    QVERIFY(terminal.takeUntil("ready>").endsWith("ready>"));

    terminal.stall(QByteArray(1, '\x13'), 8000, QByteArray(1, '\x11'));
    spinFor(200);
    host.send(QByteArray(4 << 20, 'h'));
    spinFor(1000);   // the line's queue is full, the host is held
    QElapsedTimer stopping;
    stopping.start();
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    qInfo("stopped %lld ms after SIGTERM with XOFF held", qlonglong(stopping.elapsed()));
    QVERIFY2(stopping.elapsed() < 5000, qPrintable(QStringLiteral("%1 ms").arg(stopping.elapsed())));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);
    QVERIFY(host.waitForClientClosed(5000));
}

void LifecycleFaults::stopSignals_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("startedIgnoring");
    QTest::addColumn<bool>("stops");
    QTest::newRow("SIGINT") << SIGINT << false << true;
    QTest::newRow("SIGHUP: the settings read again") << SIGHUP << false << false;
    QTest::newRow("SIGINT, started ignoring it") << SIGINT << true << false;
    QTest::newRow("SIGHUP, started ignoring it (nohup)") << SIGHUP << true << false;
}

// SIGINT stops the gateway as SIGTERM does, unless it was started with it ignored: then it stays
// ignored, and SIGTERM still stops it. Without a window SIGHUP reads the settings again and
// stops nothing; started ignored, it stays ignored.
void LifecycleFaults::stopSignals()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, startedIgnoring);
    QFETCH(bool, stops);
    TerminalPty terminal;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"SerialAtStartup", "1"}});
    const QStringList ignoring{"sh", "-c", "trap '' INT HUP; exec \"$0\""};
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE), startedIgnoring ? ignoring : QStringList());
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));

    gateway.signal(signalNumber);
    if (!stops) {
        QVERIFY2(!gateway.waitForExit(1500), "the signal stopped the gateway");
        QCOMPARE(terminal.takeFor(100), QByteArray());
        QCOMPARE(gateway.standardError().contains("Settings reloaded from"), signalNumber == SIGHUP && !startedIgnoring);
        gateway.signal(SIGTERM);
    }
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(terminal.takeUntil(kSerialClosed), kSerialClosed);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    LifecycleFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lifecycle.moc"
