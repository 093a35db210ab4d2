// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The gateway as a service manager and its administrator meet it: the real executable, its command
// line, its voice on stderr, its exit statuses, a settings file of its own, and the prompt's DEL.
#include "FaultRig.h"
#include "TerminalPty.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The environment of a machine without a display: nothing chooses a platform for Qt.
QProcessEnvironment noDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

} // namespace

class ServiceTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QFile::remove(settingsFilePath()); }
    void optionsBeforeAnything_data();
    void optionsBeforeAnything();
    void noDisplayFallsBackToHeadless();
    void headlessStartWithoutItsLinkFails();
    void configFileOfItsOwn();
    void editedFileIsKept();
    void fastSpeedsReachTheLine();
    void delEditsWhenAsked_data();
    void delEditsWhenAsked();
};

void ServiceTest::optionsBeforeAnything_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("--config <file>") << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QByteArray("--headless") << QByteArray();
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("kolvane 1.0\n") << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray() << QByteArray("Unknown option 'bogus'");
    QTest::newRow("stray argument") << QStringList{"COM1"} << 2 << QByteArray() << QByteArray("unexpected argument 'COM1'");
    QTest::newRow("--config without a file") << QStringList{"--config"} << 2 << QByteArray() << QByteArray("Missing value");
}

// No window, device or settings file is touched, and no display is needed.
void ServiceTest::optionsBeforeAnything()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess gateway;
    gateway.setProcessEnvironment(noDisplay());
    gateway.start(QStringLiteral(KOLVANE_EXECUTABLE), arguments);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.exitCode(), status);
    const QByteArray stdOut = gateway.readAllStandardOutput();
    const QByteArray stdErr = gateway.readAllStandardError();
    QVERIFY2(stdOut.contains(out), stdOut.constData());
    QVERIFY2(stdErr.contains(err), stdErr.constData());
    if (status == 2)
        QVERIFY(stdErr.contains("Usage:"));
    QVERIFY(!QFile::exists(settingsFilePath()));
}

void ServiceTest::noDisplayFallsBackToHeadless()
{
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setProcessEnvironment(noDisplay());
    QVERIFY2(gateway.start(), gateway.standardError().constData());
    QVERIFY(gateway.waitForStandardError("kolvane: no display found: running headless", 5000));
    // Every status-log line on stderr too, and a word on the link nobody asked to open.
    QVERIFY(gateway.waitForStandardError("kolvane: Initializing environment variables\n", 5000));
    QVERIFY(gateway.waitForStandardError("SerialAtStartup=1 in " + QFile::encodeName(settingsFilePath()), 5000));
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
}

// A supervisor's Restart=on-failure retries until a late USB adapter appears.
void ServiceTest::headlessStartWithoutItsLinkFails()
{
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", "/dev/kolvane-test-absent"}, {"SerialAtStartup", "1"},
                         {"Baudrate", "42"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless")});
    gateway.start();
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 1);
    const QByteArray err = gateway.standardError();
    QVERIFY2(err.contains("settings: Baudrate=42 is outside 0..8"), err.constData());
    QVERIFY(err.contains("kolvane: Serial connection to COM2 failed.\n"));
    QVERIFY(err.contains("serial link: no baud rate is selected"));
    QVERIFY(err.contains("kolvane: Serial connection to COM2 closed.\n"));   // the orderly shut-down ran
}

void ServiceTest::configFileOfItsOwn()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("COM2.conf"));
    QVERIFY(writeFile(config, "[General]\nComPort=1\nComDevice2=pty\nSerialAtStartup=1\nPort=2323\n"));
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    // A pty folder of its own: other tests may publish a COM2 of theirs at the same time.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());
    QVERIFY2(gateway.waitForStandardError("Serial connection established to COM2", 5000), gateway.standardError().constData());
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    const QByteArray saved = fileBytes(config);
    QVERIFY2(saved.contains("Port=2323") && saved.contains("TermType=VT100"), saved.constData());   // every value written back
    QVERIFY(!QFile::exists(settingsFilePath()));   // the per-user file never touched
}

void ServiceTest::editedFileIsKept()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("kolvane.conf"));
    QVERIFY(writeFile(config, "[General]\nPort=2323\n"));
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    QVERIFY(gateway.start());
    QVERIFY(gateway.waitForStandardError("and start again", 5000));   // start-up has read the file
    const QByteArray edited = "[General]\nPort=2424\n";
    QVERIFY(writeFile(config, edited));   // the administrator's edit while it runs
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(fileBytes(config), edited);
    QVERIFY(gateway.standardError().contains("changed on disk"));
}

// 57600 and 115200 are items 7 and 8 of the speed list; the line runs at the speed chosen.
void ServiceTest::fastSpeedsReachTheLine()
{
    QString slavePath;
    const int master = openTerminalMaster(slavePath);
    QVERIFY(master >= 0);
    const auto closeMaster = qScopeGuard([&] { ::close(master); });
    for (const auto& [item, speed] : {std::pair{7, B57600}, std::pair{8, B115200}}) {
        writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", slavePath}, {"Baudrate", QString::number(item)},
                             {"HandShake", "0"}});
        auto form = startGateway();
        form->ConnectSerialClick();
        QVERIFY(form->CommPortDriver1->Connected());
        const int slave = ::open(QFile::encodeName(slavePath).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(slave >= 0);
        termios line {};
        QCOMPARE(::tcgetattr(slave, &line), 0);
        ::close(slave);
        QCOMPARE(::cfgetospeed(&line), speed_t(speed));
        QCOMPARE(form->ui()->BaudRate->currentText(), QString::number(item == 7 ? 57600 : 115200));   // the speed answer's text
        QVERIFY(form->close());
    }
}

void ServiceTest::delEditsWhenAsked_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QByteArray>("echo");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("not stored: DEL is a character") << QString() << QByteArray("ab\x7f") << QByteArray("ab\x7f");
    QTest::newRow("0: DEL is a character") << "0" << QByteArray("ab\x7f") << QByteArray("ab\x7f");
    QTest::newRow("1: DEL edits") << "1" << QByteArray("ab\b \b") << QByteArray("a");
}

void ServiceTest::delEditsWhenAsked()
{
    QFETCH(QString, stored);
    QFETCH(QByteArray, echo);
    QFETCH(QByteArray, line);
    TerminalPty pty;
    QMap<QString, QString> settings{{"ComPort", "1"}, {"ComDevice2", pty.slavePath()}, {"HandShake", "0"}};
    if (!stored.isEmpty())
        settings.insert(QStringLiteral("DelIsBackspace"), stored);
    writeStoredSettings(settings);
    auto form = startGateway();
    form->ConnectSerialClick();
    QVERIFY(pty.takeUntil("TELNET >").endsWith("TELNET >"));
    pty.type("ab\x7f");
    QCOMPARE(pty.takeCount(int(echo.size())), echo);
    QCOMPARE(form->commandLine(), line);
    QVERIFY(form->close());
    QCOMPARE(storedValue(QStringLiteral("DelIsBackspace")), stored);   // written back only when it was there
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    ServiceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_service.moc"
