// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The gateway's spine, driven through TForm1 itself with a real pseudo-terminal as the serial line:
// start-up and its log, the greeting and closing bytes, control states, the favorites editor, the
// Clear screen button, ClearBuffer, a vanished device, and SIGTERM's orderly shut-down.
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "TerminalPty.h"

#include "LogFile.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool g_ownHostName = false;   // the test runs in a UTS namespace of its own and may rename the host

double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return QString::fromLocal8Bit(name);
}

// Settings for COM2 on the test's pty, with everything else at its default.
QMap<QString, QString> onPty(const TerminalPty& pty, QMap<QString, QString> more = {})
{
    more.insert(QStringLiteral("ComPort"), QStringLiteral("1"));
    more.insert(QStringLiteral("ComDevice2"), pty.slavePath());
    return more;
}

struct ControlStates {
    bool settings, connectSerial, disconnectSerial, connectIP, disconnectIP;
    QString serStatus;
};

ControlStates statesOf(const TForm1& form)
{
    const auto* ui = form.ui();
    const bool settings = ui->sCOMport->isEnabled();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->BaudRate, ui->DataBits, ui->Parity, ui->Handshake, ui->WelcomeMessage})
        if (w->isEnabled() != settings)
            qWarning("serial settings controls disagree: %s", qPrintable(w->objectName()));
    return {settings, ui->ConnectSerial->isEnabled(), ui->DisconnectSerial->isEnabled(), ui->ConnectIP->isEnabled(),
            ui->DisconnectIP->isEnabled(), ui->SerStatus->text()};
}

} // namespace

class SpineTest : public QObject {
    Q_OBJECT
private slots:
    void init() { writeStoredSettings({}); }

    void startUpLogLines();
    void greeting_data();
    void greeting();
    void welcomeTextAsItStands_data();
    void welcomeTextAsItStands();
    void controlStatesFollowTheLink();
    void closingTextAndLogLine();
    void portHeldByAnotherProgram();
    void favoritesEditorWraps();
    void clearScreenButton();
    void clearBufferStaysInBounds();
    void vanishedDeviceDoesNotSpin();
    void ptyDevicePublishesALink();
    void sigtermRunsTheOrderlyShutDown();
    void typedSettingEndsStartUp();
    void failedSaveKeepsTheWindowOpen();
    void logFileHoldsTheStatusLog();
    void statusLogIsBounded();
};

void SpineTest::startUpLogLines()
{
    auto form = startGateway();
    const QStringList log = form->statusLog();
    QVERIFY2(log.size() >= 5, qPrintable(log.join('|')));
    TSysInfo info;
    QCOMPARE(log.mid(0, 5), (QStringList{QString(), "TERMINAL TELNET v0.9", "Localhost is " + hostName(),
                                          "Running on Mircrosoft " + info.OperatingSystem + " build " + info.Build,
                                          "Initializing environment variables"}));
    QCOMPARE(info.OperatingSystem, QStringLiteral("Linux"));
    QVERIFY(!info.Build.isEmpty());
    QCOMPARE(form->ui()->OS->text(), "Microsoft " + info.OperatingSystem);
    QCOMPARE(form->ui()->LocalIP->text(), "Local host: " + hostName());
    // The log view holds the same lines.
    QCOMPARE(form->ui()->Memo1->toPlainText().split('\n').mid(0, 5), log.mid(0, 5));
    QVERIFY(!form->telnetConnected());
    QCOMPARE(form->commandLine(), QByteArray());
}

void SpineTest::greeting_data()
{
    QTest::addColumn<QString>("welcome");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray tail = "//./COM2)\r\n" + bytesOf(product::kLinkPrompt);
    QTest::newRow("default welcome, dotted host") << QString() << "gw.example.org"
                                                  << "\r\nKOLVANE v1.0\r\n\r\n(gw" + tail;
    QTest::newRow("empty welcome, plain host") << "" << "terminalpc" << "\r\n\r\n\r\n(terminalpc" + tail;
    QTest::newRow("multi-line welcome") << "Line one\r\nLine two" << "a.b"
                                        << "\r\nLine one\r\nLine two\r\n\r\n(a" + tail;
}

void SpineTest::greeting()
{
    QFETCH(QString, welcome);
    QFETCH(QString, host);
    QFETCH(QByteArray, expected);
    if (!g_ownHostName)
        QSKIP("renaming the host needs a UTS namespace of our own (root)");
    const QByteArray name = host.toLocal8Bit();
    QVERIFY(::sethostname(name.constData(), size_t(name.size())) == 0);
    TerminalPty pty;
    QMap<QString, QString> values = onPty(pty);
    if (!welcome.isNull())
        values.insert(QStringLiteral("Welcome Msg"), welcome);
    writeStoredSettings(values);
    auto form = startGateway();
    form->ConnectSerialClick();
    QCOMPARE(pty.takeUntil("TELNET >"), expected);
}

// The welcome text reaches the terminal one byte per character and goes back to the store with
// every character as it stood: only line breaks are written, as CR LF.
void SpineTest::welcomeTextAsItStands_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("shiftReturnTyped");   // then "x", Shift+Return, "y" typed at the end
    QTest::addColumn<QString>("expected");
    QTest::newRow("no-break space") << QStringLiteral("A\u00a0B") << false << QStringLiteral("A\u00a0B");
    QTest::newRow("Latin-1, tab, blanks, empty line")
        << QStringLiteral("Gr\u00fc\u00dfe\t \r\n\r\n  \u00a0end ") << false
        << QStringLiteral("Gr\u00fc\u00dfe\t \r\n\r\n  \u00a0end ");
    QTest::newRow("Shift+Return is a line break") << QStringLiteral("A\u00a0") << true
                                                  << QStringLiteral("A\u00a0x\r\ny");
}

void SpineTest::welcomeTextAsItStands()
{
    QFETCH(QString, stored);
    QFETCH(bool, shiftReturnTyped);
    QFETCH(QString, expected);
    TerminalPty pty;
    writeStoredSettings(onPty(pty, {{QStringLiteral("Welcome Msg"), stored}}));
    auto form = startGateway();
    if (shiftReturnTyped) {
        QPlainTextEdit* box = form->ui()->WelcomeMessage;
        box->setFocus();
        box->moveCursor(QTextCursor::End);
        QTest::keyClick(box, Qt::Key_X);
        QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClick(box, Qt::Key_Y);
    }
    form->ConnectSerialClick();
    const QByteArray wire = "\r\n" + expected.toLatin1() + "\r\n\r\n(";
    QCOMPARE(pty.takeUntil("TELNET >").left(wire.size()), wire);
    QVERIFY(form->close());
    QCOMPARE(storedValue(QStringLiteral("Welcome Msg")), expected);
}

void SpineTest::controlStatesFollowTheLink()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    auto form = startGateway();
    const auto check = [&](const ControlStates& want) {
        const ControlStates got = statesOf(*form);
        QCOMPARE(got.settings, want.settings);
        QCOMPARE(got.connectSerial, want.connectSerial);
        QCOMPARE(got.disconnectSerial, want.disconnectSerial);
        QCOMPARE(got.connectIP, want.connectIP);
        QCOMPARE(got.disconnectIP, want.disconnectIP);
        QCOMPARE(got.serStatus, want.serStatus);
    };
    const ControlStates closed {true, true, false, false, false, "Not connected"};
    const ControlStates open {false, false, true, true, false, "Connected to COM2"};
    check(closed);
    form->ConnectSerialClick();
    check(open);
    QCOMPARE(form->statusLog().last(), QStringLiteral("Serial connection established to COM2"));
    form->DisconnectSerialClick();
    check(closed);

    // A device that does not exist: one log line, nothing else changes.
    form->CommPortDriver1->setComDevice(1, QStringLiteral("/dev/kolvane-no-such-device"));
    const int lines = int(form->statusLog().size());
    form->ConnectSerialClick();
    check(closed);
    QCOMPARE(form->statusLog().mid(lines), QStringList{"Serial connection to COM2 failed."});
}

void SpineTest::closingTextAndLogLine()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    auto form = startGateway();
    form->ConnectSerialClick();
    pty.takeUntil("TELNET >");
    form->DisconnectSerialClick();
    QCOMPARE(pty.takeFor(200), kSerialClosed);
    QCOMPARE(form->statusLog().last(), QStringLiteral("Serial connection to COM2 closed."));
    // Closing a link that is not open still logs and resets the status.
    form->DisconnectSerialClick();
    QCOMPARE(form->statusLog().last(), QStringLiteral("Serial connection to COM2 closed."));
    QCOMPARE(form->ui()->SerStatus->text(), QStringLiteral("Not connected"));
}

void SpineTest::portHeldByAnotherProgram()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    TCommPortDriver other;
    other.ComPort = TCommPortDriver::pnCOM2;
    other.setComDevice(1, pty.slavePath());
    QVERIFY(other.OpenPort());
    auto form = startGateway();
    form->ConnectSerialClick();
    QCOMPARE(form->statusLog().last(), QStringLiteral("Serial connection to COM2 failed."));
    QVERIFY(form->ui()->ConnectSerial->isEnabled());
    QVERIFY(!form->ui()->DisconnectSerial->isEnabled());
    QCOMPARE(pty.takeFor(100), QByteArray());
}

void SpineTest::favoritesEditorWraps()
{
    writeStoredSettings({{"Favorite0", "zero"}, {"Favorite7", "seven"}, {"IPaddress", "typed.host"}});
    auto form = startGateway();
    auto* ui = form->ui();
    QCOMPARE(ui->Favorites->text(), QStringLiteral("zero"));
    ui->Favorites->setText(QStringLiteral("first"));
    ui->UpDown1->step(TUpDown::btNext);               // 0 -> 1: "first" stored in slot 0
    QCOMPARE(ui->IPaddr->itemText(0), QStringLiteral("first"));
    QCOMPARE(form->favoriteIndex(), 1);
    QCOMPARE(ui->Favorites->text(), QString());
    ui->UpDown1->step(TUpDown::btPrev);               // 1 -> 0
    ui->UpDown1->step(TUpDown::btPrev);               // 0 wraps to 7
    QCOMPARE(form->favoriteIndex(), 7);
    QCOMPARE(ui->Favorites->text(), QStringLiteral("seven"));
    ui->Favorites->setText(QStringLiteral("last"));
    ui->UpDown1->step(TUpDown::btNext);               // 7 wraps to 0, "last" stored in slot 7
    QCOMPARE(form->favoriteIndex(), 0);
    QCOMPARE(ui->IPaddr->itemText(7), QStringLiteral("last"));
    QCOMPARE(ui->Favorites->text(), QStringLiteral("first"));
    QCOMPARE(ui->IPaddr->currentText(), QStringLiteral("typed.host"));   // the host text is untouched
    QCOMPARE(ui->IPaddr->count(), 8);
}

void SpineTest::clearScreenButton()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    auto form = startGateway();
    form->Button3Click();   // link closed: nothing is written, nothing breaks
    form->ConnectSerialClick();
    pty.takeUntil("TELNET >");
    form->Button3Click();
    QCOMPARE(pty.takeUntil("TELNET >"), kClearScreen + kPrompt);
}

void SpineTest::clearBufferStaysInBounds()
{
    // Text of three characters in a 4096-byte buffer: bytes 0..3 become zero, the rest is untouched.
    std::vector<char> buffer(4096, 'x');
    std::memcpy(buffer.data(), "abc", 4);
    ClearBuffer(buffer.data(), buffer.size());
    QVERIFY(std::all_of(buffer.begin(), buffer.begin() + 4, [](char c) { return c == 0; }));
    QVERIFY(std::all_of(buffer.begin() + 4, buffer.end(), [](char c) { return c == 'x'; }));
    // No zero before the end: an exactly sized heap buffer, so a sanitizer sees any stray byte.
    auto full = std::make_unique<char[]>(16);
    std::memset(full.get(), 'y', 16);
    ClearBuffer(full.get(), 16);
    QVERIFY(std::all_of(full.get(), full.get() + 16, [](char c) { return c == 0; }));
}

void SpineTest::vanishedDeviceDoesNotSpin()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    auto form = startGateway();
    form->ConnectSerialClick();
    pty.takeUntil("TELNET >");
    pty.pullCable();
    const double before = cpuSeconds();
    QTest::qWait(1000);
    const double spent = cpuSeconds() - before;
    QVERIFY2(spent < 0.5, qPrintable(QStringLiteral("%1 s of CPU in one idle second").arg(spent)));
    // The link stays open until the operator closes it; writes are dropped quietly.
    QVERIFY(form->ui()->DisconnectSerial->isEnabled());
    const int lines = int(form->statusLog().size());
    form->Button3Click();
    QCOMPARE(form->statusLog().size(), lines);
    form->DisconnectSerialClick();
    QCOMPARE(form->statusLog().last(), QStringLiteral("Serial connection to COM2 closed."));
}

void SpineTest::ptyDevicePublishesALink()
{
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", "pty"}});
    auto form = startGateway();
    form->ConnectSerialClick();
    const QString path = form->CommPortDriver1->publishedPtyPath();
    QVERIFY(!path.isEmpty());
    QVERIFY(QFileInfo(path).isSymLink());
    QVERIFY(form->ui()->sCOMport->toolTip().contains(path));
    QVERIFY(form->statusLog().contains("COM2 terminal device: " + path));
    form->DisconnectSerialClick();
    QVERIFY(!QFileInfo::exists(path));
}

void SpineTest::sigtermRunsTheOrderlyShutDown()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty, {{"SerialAtStartup", "1"}, {"Port", "2323"}}));
    QFile::remove(settingsFilePath() + ".check");
    QProcess gateway;
    gateway.setProgram(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gateway.start();
    QVERIFY(gateway.waitForStarted(5000));
    QVERIFY(pty.takeUntil("TELNET >", 10000).endsWith("TELNET >"));
    // Remove the stored file under the gateway: without a window the orderly shut-down never
    // writes it (the file is the administrator's), so it stays away.
    QFile::remove(settingsFilePath());
    ::kill(pid_t(gateway.processId()), SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.exitCode(), 0);
    QVERIFY(pty.takeFor(300).startsWith(kSerialClosed));
    QVERIFY(!QFile::exists(settingsFilePath()));
}

void SpineTest::typedSettingEndsStartUp()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty, {{"SerialAtStartup", "1"}}));
    // A value QSettings stores with a type of its own, as another tool might leave it.
    {
        QSettings store(settingsFilePath(), QSettings::IniFormat);
        store.setValue(QStringLiteral("Port"), QByteArray("23"));
    }
    auto form = startGateway();
    // Headless, the error box is a status log line; the later start-up steps did not run.
    QCOMPARE(form->statusLog().last(), QStringLiteral("Invalid data type for 'Port'."));
    QCOMPARE(form->ui()->OS->text(), QStringLiteral("OS:"));
    QCOMPARE(form->ui()->sCOMport->currentText(), QStringLiteral("COM2"));   // loaded before the failure
    QCOMPARE(form->ui()->TermType->currentText(), QStringLiteral("VT100"));  // design value
    QVERIFY(form->ui()->ConnectSerial->isEnabled());                          // no serial at start-up
    QCOMPARE(pty.takeFor(100), QByteArray());
    // The exit's save writes the window's values; the file as it was is kept beside it.
    const QString copy = settingsFilePath() + ".damaged";
    QVERIFY(form->statusLog().contains("Settings file kept as " + copy));
    QVERIFY(form->close());
    QFile kept(copy);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QByteArray keptText = kept.readAll();
    QVERIFY(keptText.contains("@ByteArray(23)") && keptText.contains("SerialAtStartup=1"));
    QCOMPARE(storedValue("SerialAtStartup"), QStringLiteral("0"));   // not loaded, saved as designed
}

void SpineTest::failedSaveKeepsTheWindowOpen()
{
    TerminalPty pty;
    writeStoredSettings(onPty(pty));
    auto form = startGateway();
    form->ConnectSerialClick();
    pty.takeUntil("TELNET >");
    // A directory where the settings file should be: nothing can be written, even as root.
    const QString path = settingsFilePath();
    const QByteArray previous = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    QVERIFY(QFile::rename(path, path + ".kept"));
    QVERIFY(QDir().mkpath(path));
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QCOMPARE(form->statusLog().last(), QStringLiteral("Failed to set data for 'ComPort'."));
    // The window stays usable: the command line works after the link is opened again.
    form->ConnectSerialClick();
    pty.takeUntil("TELNET >");
    pty.type("ab");
    QCOMPARE(pty.takeCount(2), QByteArray("ab"));
    QCOMPARE(form->commandLine(), QByteArray("ab"));
    // Once the store can be written, the next close runs the whole sequence and succeeds.
    QVERIFY(QDir(path).removeRecursively());
    QVERIFY(QFile::rename(path + ".kept", path));
    QVERIFY(form->close());
    QVERIFY(pty.takeFor(200).startsWith(kSerialClosed));
    QVERIFY(!previous.isEmpty());
}

void SpineTest::logFileHoldsTheStatusLog()
{
    const QString logPath = logFilePath();
    QFile::remove(logPath);
    writeStoredSettings({{"SaveLog", "0"}});
    startGateway()->close();
    QVERIFY(!QFile::exists(logPath));   // not asked for: no file

    writeStoredSettings({{"SaveLog", "1"}});
    auto form = startGateway();
    QVERIFY(form->close());
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    TSysInfo info;
    const QByteArray expected = "\r\nTERMINAL TELNET v0.9\r\nLocalhost is " + hostName().toLatin1()
        + "\r\nRunning on Mircrosoft " + info.OperatingSystem.toLatin1() + " build " + info.Build.toLatin1()
        + "\r\nInitializing environment variables\r\nSerial connection to COM2 closed.\r\n";
    QCOMPARE(file.readAll(), expected);
    file.close();
    QFile::remove(logPath);
}

// Past its limit the status log drops its oldest lines, in memory, in the view and in the log file,
// and says how many went; a line ending in CR shows without it but is saved with it.
void SpineTest::statusLogIsBounded()
{
    const QString logPath = logFilePath();
    QFile::remove(logPath);
    writeStoredSettings({{"SaveLog", "1"}});
    auto form = startGateway();
    const int before = int(form->statusLog().size());   // the empty design line and the start-up lines
    form->setStatusLogLimit(10);
    for (int i = 0; i < 20; ++i)
        form->addLogLine(QStringLiteral("line %1\r").arg(i));
    const int dropped = before + 20 - 10;
    QCOMPARE(form->statusLog().size(), 10);
    QCOMPARE(form->statusLog().first(), QStringLiteral("line 10\r"));
    const QStringList view = form->ui()->Memo1->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(view.size(), 11);
    QCOMPARE(view.first(), QStringLiteral("(%1 earlier status log lines dropped)").arg(dropped));
    QCOMPARE(view.at(1), QStringLiteral("line 10"));
    QCOMPARE(form->ui()->Memo1->document()->availableUndoSteps(), 0);   // nor a history of what came and went
    QVERIFY(form->close());   // its closing line pushes one more out
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> saved = file.readAll().split('\n');
    QCOMPARE(saved.first(), "(" + QByteArray::number(dropped + 1) + " earlier status log lines dropped)\r");
    QCOMPARE(saved.at(1), QByteArray("line 11\r\r"));
    file.close();
    QFile::remove(logPath);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    // As root, a UTS namespace of our own lets the test choose the host name the greeting shows.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWUTS) == 0)
        g_ownHostName = true;
    QApplication app(argc, argv);
    SpineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_spine.moc"
