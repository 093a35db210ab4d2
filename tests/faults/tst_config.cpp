// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The settings file as an administrator owns it: the real executable without a window, on a pty,
// with files written by hand. Comments and layout survive a run, unknown keys are named, every
// configuration error ends the start with 78, --check-config judges a file, the stored telnet
// options and line settings reach the host and the line, and SIGHUP reads the file again.
#include "FaultRig.h"
#include "ScriptedHost.h"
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

QByteArray ttypeReply(const QByteArray& type)
{
    return QByteArray("\xff\xfb\x18" "\xff\xfa\x18\x00", 7) + type + "\xff\xf0";
}
const QByteArray kAskTtype = "\xff\xfd\x18" "\xff\xfa\x18\x01\xff\xf0";   // DO TTYPE, SB TTYPE SEND SE

// A gateway without a window on the settings file `config` in a folder of its own (its pty
// folder too), with `{device}` in the file standing for the terminal's pty.
struct HeadlessRun {
    QTemporaryDir dir;
    TerminalPty terminal;
    ScriptedHost host;
    GatewayProcess gateway{QStringLiteral(KOLVANE_EXECUTABLE)};
    QString config = dir.filePath(QStringLiteral("COM2.conf"));
    QByteArray written;

    QByteArray filled(QByteArray text) const { return text.replace("{device}", QFile::encodeName(terminal.slavePath())); }

    bool writeSettings(const QByteArray& text)
    {
        written = filled(text);
        return writeFile(config, written);
    }

    void start(QStringList extra = {})
    {
        gateway.process().setArguments(QStringList{QStringLiteral("--headless"), QStringLiteral("--config"), config} + extra);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        gateway.process().setProcessEnvironment(environment);
        gateway.start();
    }

    // "open 127.0.0.1:<host>" at the prompt, and the host has the client.
    bool openSession()
    {
        terminal.take();
        if (!terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r"))
            return false;
        return host.waitForClient(10000);
    }

    // The host asks for the terminal type; the answer it got.
    QByteArray askTerminalType(const QByteArray& expectedType)
    {
        host.take();
        host.send(kAskTtype);
        host.waitForReceived(int(ttypeReply(expectedType).size()), 5000);
        return host.take();
    }

    bool endSession()
    {
        host.closeClient();
        return terminal.takeUntil(kPrompt, 10000).endsWith(kPrompt);
    }

    int stop()
    {
        gateway.signal(SIGTERM);
        if (!gateway.waitForExit(10000))
            return -1;
        return gateway.process().exitCode();
    }
};

// What the terminal's line is set to now, as the slave's termios shows it.
std::optional<termios> lineSettings(const QString& device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    termios line {};
    const bool ok = ::tcgetattr(fd, &line) == 0;
    ::close(fd);
    return ok ? std::optional(line) : std::nullopt;
}

speed_t lineSpeed(const QString& device)
{
    const std::optional<termios> line = lineSettings(device);
    return line ? ::cfgetospeed(&*line) : speed_t(0);
}

const QByteArray kOnPty = "[General]\nComPort=1\nComDevice2={device}\nHandShake=0\nSerialAtStartup=1\n";

} // namespace

class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QFile::remove(settingsFilePath()); }
    void administratorsFileUntouchedByASession();
    void windowKeepsCommentsWhenItSaves();
    void windowKeepsASpeedByNumber();
    void unknownKeyNamed();
    void configErrorsEndWith78_data();
    void configErrorsEndWith78();
    void checkConfig_data();
    void checkConfig();
    void exampleFileNamesEveryKeyRight();
    void storedWindowSizeAnswersNaws();
    void speedByNumberAndStopBitsReachTheLine();
    void hangUpReadsTheFileAgain();
};

// A run with a session, the host and port typed at the prompt included: the file's bytes after
// the run are the bytes the administrator wrote, comments of both kinds and spacing included.
void ConfigTest::administratorsFileUntouchedByASession()
{
    HeadlessRun run;
    QVERIFY(run.writeSettings("# lab terminal, bench 3\n"
                              "; owned by configuration management\n"
                              "[General]\n"
                              "ComPort = 1\n"
                              "  # the terminal's pty\n"
                              "ComDevice2={device}\n"
                              "HandShake=0\n"
                              "\n"
                              "SerialAtStartup=1\n"
                              "Port=23\n"));
    const QFileInfo before(run.config);
    run.start();
    QVERIFY2(run.terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"), run.gateway.standardError().constData());
    QVERIFY(run.openSession());
    run.host.send("ready>");
    QVERIFY(run.terminal.takeUntil("ready>").endsWith(tryingText("127.0.0.1") + "ready>"));
    QVERIFY(run.endSession());
    QCOMPARE(run.stop(), 0);
    QCOMPARE(fileBytes(run.config), run.written);
    QCOMPARE(QFileInfo(run.config).lastModified(), before.lastModified());
    QCOMPARE(QDir(run.dir.path()).entryList(QDir::Files), QStringList{"COM2.conf"});
    QVERIFY2(!run.gateway.standardError().contains("settings:"), run.gateway.standardError().constData());
}

// With a window the exit saves, and the administrator's comments and order stay around the lines
// it changes.
void ConfigTest::windowKeepsCommentsWhenItSaves()
{
    const QByteArray file = "# lab terminal\n[General]\n; the host\nPort=23\nTermType=VT220\n";
    QVERIFY(QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath()));
    QVERIFY(writeFile(settingsFilePath(), file));
    auto form = startGateway();
    QCOMPARE(form->ui()->TermType->currentText(), QStringLiteral("VT220"));
    form->ui()->Port->setText(QStringLiteral("2323"));
    QVERIFY(form->close());
    const QByteArray saved = fileBytes(settingsFilePath());
    QVERIFY2(saved.startsWith("# lab terminal\n[General]\n; the host\nPort=2323\nTermType=VT220\n"), saved.constData());
    QVERIFY(saved.contains("\nSerialAtStartup=0\n"));   // the values it lacked, after them
}

// A speed no item shows stands in the list's place until the operator picks an item; the save
// writes the number back as it was, or the item picked.
void ConfigTest::windowKeepsASpeedByNumber()
{
    writeStoredSettings({{"Baudrate", "250000"}, {"StopBits", "2"}});
    auto form = startGateway();
    QComboBox* speed = form->ui()->BaudRate;
    QCOMPARE(speed->currentIndex(), -1);
    QCOMPARE(speed->placeholderText(), QStringLiteral("250000"));
    QCOMPARE(form->ui()->StopBits->currentText(), QStringLiteral("2"));
    QVERIFY(form->close());
    QCOMPARE(storedValue("Baudrate"), QStringLiteral("250000"));
    QCOMPARE(storedValue("StopBits"), QStringLiteral("2"));

    form = startGateway();
    speed = form->ui()->BaudRate;
    speed->setFocus();
    QTest::keyClick(speed, Qt::Key_Down);   // the operator picks an item: the number is gone
    QCOMPARE(speed->currentIndex(), 0);
    QVERIFY(speed->placeholderText().isEmpty());
    QVERIFY(form->close());
    QCOMPARE(storedValue("Baudrate"), QStringLiteral("0"));
}

void ConfigTest::unknownKeyNamed()
{
    HeadlessRun run;
    QVERIFY(run.writeSettings("[General]\nComPort=1\nComDevice2={device}\nSerialAtStartUp=1\n"));
    run.start();
    QVERIFY(run.gateway.waitForExit(10000));
    QCOMPARE(run.gateway.process().exitCode(), 78);   // the misspelt key left SerialAtStartup off
    const QByteArray err = run.gateway.standardError();
    QVERIFY2(err.contains("kolvane: settings: SerialAtStartUp: no such setting; did you mean SerialAtStartup?\n"),
             err.constData());
    QCOMPARE(fileBytes(run.config), run.written);   // neither the key nor its default written
}

void ConfigTest::configErrorsEndWith78_data()
{
    QTest::addColumn<QByteArray>("settings");   // the whole file; empty with `missing`: no file at all
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QByteArray>("reason");     // on stderr
    QTest::newRow("no such file") << QByteArray() << true << QByteArray("SerialAtStartup=0 (or missing)");
    QTest::newRow("not valid INI text") << QByteArray("[General\nComPort=1\nSerialAtStartup=1\n") << false
                                        << QByteArray("is not valid INI text");
    QTest::newRow("a value of a type of its own") << kOnPty + "Port=@ByteArray(23)\n" << false
                                                  << QByteArray("Invalid data type for 'Port'");
    QTest::newRow("a value not a number") << kOnPty + "HandShake=none\n" << false
                                          << QByteArray("HandShake=none is not a number");
    QTest::newRow("a speed that is neither") << kOnPty + "Baudrate=42\n" << false
                                             << QByteArray("Baudrate=42 is outside 0..14 and below 50 bits/s");
    QTest::newRow("three stop bits") << kOnPty + "StopBits=3\n" << false << QByteArray("StopBits=3 is outside 1..2");
    QTest::newRow("nothing to open") << QByteArray("[General]\nComPort=1\nComDevice2={device}\nSerialAtStartup=0\n")
                                     << false << QByteArray("SerialAtStartup=0 (or missing)");
}

// Each configuration error: the link never opens, the file is neither rewritten nor moved aside,
// and the status is 78, which the units do not restart for.
void ConfigTest::configErrorsEndWith78()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, missing);
    QFETCH(QByteArray, reason);
    HeadlessRun run;
    if (!missing)
        QVERIFY(run.writeSettings(settings));
    run.start();
    QVERIFY(run.gateway.waitForExit(10000));
    QCOMPARE(run.gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.gateway.process().exitCode(), 78);
    const QByteArray err = run.gateway.standardError();
    QVERIFY2(err.contains(reason), err.constData());
    QVERIFY2(err.contains("ending with exit status 78 (a configuration error)\n"), err.constData());
    QVERIFY(!err.contains("established"));
    QCOMPARE(run.terminal.takeFor(200), QByteArray());
    QCOMPARE(QDir(run.dir.path()).entryList(QDir::Files), missing ? QStringList() : QStringList{"COM2.conf"});
    if (!missing)
        QCOMPARE(fileBytes(run.config), run.written);
}

void ConfigTest::checkConfig_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("lines");   // on stderr, each after "kolvane: <file>: "
    QTest::newRow("fit, with comments and a speed by number")
        << "# bench 3\n" + kOnPty + "; fast\nBaudrate=921600\nStopBits=2\n" << 0 << QByteArrayList{};
    QTest::newRow("every problem named")
        << QByteArray("[General]\nComPort=9\nBaudrate=20\nParity=odd\nTermTyp=VT220\n") << 78
        << QByteArrayList{"TermTyp: no such setting; did you mean TermType?",
                          "ComPort=9 is outside 0..3; the list has no selection",
                          "Baudrate=20 is outside 0..14 and below 50 bits/s; the list has no selection",
                          "Parity=odd is not a number; the default 0 is used",
                          "SerialAtStartup=0 (or missing): without a window nothing would open the serial link; it must be 1",
                          "4 problems; a start without a window would end with exit status 78"};
    QTest::newRow("not valid INI text")
        << QByteArray("[General\nSerialAtStartup=1\n") << 78
        << QByteArrayList{"Failed to get data for 'ComPort': {file}: is not valid INI text; ComPort may be lost in it",
                          "1 problem; a start without a window would end with exit status 78"};
}

// No device opened (the terminal hears nothing), no window, nothing written; 0 or 78.
void ConfigTest::checkConfig()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, status);
    QFETCH(QByteArrayList, lines);
    HeadlessRun run;
    QVERIFY(run.writeSettings(settings));
    QProcess check;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    check.setProcessEnvironment(environment);
    check.start(QStringLiteral(KOLVANE_EXECUTABLE), {QStringLiteral("--check-config"), QStringLiteral("--config"), run.config});
    QVERIFY(check.waitForFinished(10000));
    QCOMPARE(check.exitStatus(), QProcess::NormalExit);
    QCOMPARE(check.exitCode(), status);
    const QByteArray out = check.readAllStandardOutput();
    const QByteArray err = check.readAllStandardError();
    const QByteArray file = QFile::encodeName(run.config);
    QByteArray expected;
    for (QByteArray line : lines)
        expected += "kolvane: " + file + ": " + line.replace("{file}", file) + "\n";
    QCOMPARE(err, expected);
    QCOMPARE(out, status == 0 ? file + ": fit to run\n" : QByteArray());
    QCOMPARE(run.terminal.takeFor(200), QByteArray());
    QCOMPARE(fileBytes(run.config), run.written);
    QCOMPARE(QDir(run.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"COM2.conf"});
}

// The installed example: as it stands it opens nothing (78, that problem alone); with every value
// uncommented and the link asked for, it is fit and names no key the gateway does not know.
void ConfigTest::exampleFileNamesEveryKeyRight()
{
    const QByteArray example = fileBytes(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../../packaging/example.conf"));
    QVERIFY(example.contains("\n;StopBits=1\n"));
    QByteArray uncommented;
    int values = 0;
    for (const QByteArray& line : example.split('\n')) {
        const bool value = line.startsWith(';') && line.contains('=');
        values += value;
        uncommented += (value ? line.mid(1) : line) + '\n';
    }
    QCOMPARE(values, 33);   // every key the gateway knows
    uncommented.replace("\nSerialAtStartup=0\n", "\nSerialAtStartup=1\n");
    QTemporaryDir dir;
    const auto check = [&](const QByteArray& text, QByteArray& err) {
        const QString path = dir.filePath(QStringLiteral("COM1.conf"));
        writeFile(path, text);
        QProcess process;
        process.start(QStringLiteral(KOLVANE_EXECUTABLE), {QStringLiteral("--check-config"), QStringLiteral("--config"), path});
        process.waitForFinished(10000);
        err = process.readAllStandardError();
        return process.exitCode();
    };
    QByteArray err;
    QCOMPARE(check(example, err), 78);
    QCOMPARE(err.count('\n'), 2);
    QVERIFY2(err.contains("SerialAtStartup=0 (or missing)"), err.constData());
    QCOMPARE(check(uncommented, err), 0);
    QCOMPARE(err, QByteArray());
}

// NAWSOpt, Width and Height stored: the host asking DO NAWS gets WILL NAWS and the stored size.
void ConfigTest::storedWindowSizeAnswersNaws()
{
    HeadlessRun run;
    QVERIFY(run.writeSettings(kOnPty + "NAWSOpt=1\nWidth=132\nHeight=50\n"));
    run.start();
    QVERIFY2(run.terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"), run.gateway.standardError().constData());
    QVERIFY(run.openSession());
    run.host.send("\xff\xfd\x1f");   // DO NAWS
    const QByteArray replies = QByteArray("\xff\xfb\x1f" "\xff\xfa\x1f\x00\x84\x00\x32\xff\xf0", 12);
    run.host.waitForReceived(int(replies.size()), 5000);
    QCOMPARE(run.host.take().toHex(' '), replies.toHex(' '));
    QCOMPARE(run.stop(), 0);
}

// Baudrate=115200 by number (not an item index) and StopBits=2: the line runs so, and a host
// asking the terminal speed is told that number.
void ConfigTest::speedByNumberAndStopBitsReachTheLine()
{
    HeadlessRun run;
    QVERIFY(run.writeSettings(kOnPty + "Baudrate=115200\nStopBits=2\n"));
    run.start();
    QVERIFY2(run.terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"), run.gateway.standardError().constData());
    const std::optional<termios> line = lineSettings(run.terminal.slavePath());
    QVERIFY(line);
    QCOMPARE(uint(::cfgetospeed(&*line)), uint(B115200));
    QVERIFY(line->c_cflag & CSTOPB);

    QVERIFY(run.openSession());
    run.host.send("\xff\xfd\x20" "\xff\xfa\x20\x01\xff\xf0");   // DO TSPEED, SB TSPEED SEND SE
    const QByteArray replies = QByteArray("\xff\xfb\x20\xff\xfa\x20\x00", 7) + "115200,115200" + "\xff\xf0";
    run.host.waitForReceived(int(replies.size()), 5000);
    QCOMPARE(run.host.take().toHex(' '), replies.toHex(' '));
    QCOMPARE(run.stop(), 0);
}

// SIGHUP without a window: the session in progress goes on with what it had, and the next one
// answers with the new terminal type; new line settings wait for the session's end; a file that
// fails the check keeps the settings in use and says why.
void ConfigTest::hangUpReadsTheFileAgain()
{
    HeadlessRun run;
    QVERIFY(run.writeSettings(kOnPty + "TermType=VT100\n"));
    run.start();
    QVERIFY2(run.terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"), run.gateway.standardError().constData());
    QVERIFY(run.openSession());
    QCOMPARE(run.askTerminalType("VT100"), ttypeReply("VT100"));

    // A new terminal type and a new speed while the session is up.
    QVERIFY(writeFile(run.config, run.filled(kOnPty + "TermType=VT220\nBaudrate=0\n")));
    run.gateway.signal(SIGHUP);
    QVERIFY(run.gateway.waitForStandardError("The new line settings apply when the session ends", 5000));
    QCOMPARE(run.askTerminalType("VT100"), ttypeReply("VT100"));   // this session keeps its own
    run.host.send("still here>");
    QVERIFY(run.terminal.takeUntil("still here>").endsWith("still here>"));
    QCOMPARE(uint(lineSpeed(run.terminal.slavePath())), uint(B38400));

    // The session's end re-opens the line at 2400, and the next session answers VT220.
    QVERIFY(run.endSession());
    QVERIFY(spinUntil([&] { return run.gateway.standardError().count("Serial connection established to COM2") == 2; }, 10000));
    run.terminal.takeFor(200);   // the closing text and the new greeting
    QCOMPARE(uint(lineSpeed(run.terminal.slavePath())), uint(B2400));
    QVERIFY(run.openSession());
    QCOMPARE(run.askTerminalType("VT220"), ttypeReply("VT220"));
    QVERIFY(run.endSession());

    // A file that fails the check: said why, and the settings in use stay.
    QVERIFY(writeFile(run.config, run.filled(kOnPty + "TermType=VT420\nParity=9\n")));
    run.gateway.signal(SIGHUP);
    QVERIFY(run.gateway.waitForStandardError("the settings in use stay\n", 5000));
    QVERIFY(run.gateway.waitForStandardError("kolvane: settings: Parity=9 is outside 0..4; the list has no selection\n", 5000));
    QVERIFY(run.openSession());
    QCOMPARE(run.askTerminalType("VT220"), ttypeReply("VT220"));
    QCOMPARE(run.stop(), 0);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    ConfigTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_config.moc"
