// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component on the Win32 API, under wine, on a COM port that tst_comport_win.py maps
// onto a pty and plays the terminal on. The conversation is in commands on the line, answered by
// that peer (the script's head lists them); KOLVANE_TEST_COM names the port, and
// KOLVANE_TEST_MISSING_COM one that is not there.
#include "CommPortDriver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <windows.h>

#include <algorithm>
#include <functional>

using Driver = TCommPortDriver;

namespace {

constexpr int kWaitMs = 20000;   // for any one answer of the peer

QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i + i / 256) & 0xFF);
    return bytes;
}

// Every byte value in three orders (up, down, interleaved) and then some: more than kInBufSize.
QByteArray everyValue()
{
    QByteArray bytes;
    for (int round = 0; round < 12; ++round)
        for (int i = 0; i < 256; ++i)
            bytes += char(round % 3 == 0 ? i : round % 3 == 1 ? 255 - i : (i * 7 + round) & 0xFF);
    return bytes;
}

// Milliseconds of CPU this process used so far.
qint64 cpuMs()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ms = [](const FILETIME& t) { return ((qint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000; };
    return ms(kernel) + ms(user);
}

// Runs the event loop for ms without polling (QTest::qWait wakes every few milliseconds).
void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The driver on the peer's port, and what it delivered.
struct Terminal {
    Driver driver;
    QByteArray got;
    QList<int> blocks;
    qsizetype taken = 0;   // got[taken] is the first byte not taken by a test
    int drained = 0;
    QStringList lost;
    int back = 0;
    QElapsedTimer clock;
    qint64 lastByteAt = 0;
    std::function<void(const char*, int)> onBlock;   // runs inside OnReceiveData, after the bookkeeping

    Terminal()
    {
        clock.start();
        driver.ComPort = Driver::pnCOM1;
        driver.setComDevice(Driver::pnCOM1, qEnvironmentVariable("KOLVANE_TEST_COM"));
        driver.ComPortSpeed = Driver::br115200;
        QObject::connect(&driver, &Driver::OnReceiveData, [this](const char* data, int size) {
            got.append(data, size);
            blocks << size;
            lastByteAt = clock.nsecsElapsed();
            if (onBlock)
                onBlock(data, size);
        });
        QObject::connect(&driver, &Driver::OnOutputDrained, [this] { ++drained; });
        QObject::connect(&driver, &Driver::OnDeviceLost, [this](const QString& why) { lost << why; });
        QObject::connect(&driver, &Driver::OnDeviceBack, [this] { ++back; });
    }

    void send(const QByteArray& bytes) { QCOMPARE(driver.WriteData(bytes.constData(), int(bytes.size())), int(bytes.size())); }
    void command(const QByteArray& text) { send(text + '\n'); }

    // Runs the event loop until done() or ms passed; done() is asked after each event of the
    // driver. (QTest::qWaitFor sleeps 10 ms between its looks: too coarse to time a transfer.)
    bool waitUntil(const std::function<bool()>& done, int ms)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        const auto look = [&] {
            if (done())
                loop.quit();
        };
        QObject::connect(&driver, &Driver::OnReceiveData, &loop, look);
        QObject::connect(&driver, &Driver::OnOutputDrained, &loop, look);
        QObject::connect(&driver, &Driver::OnDeviceLost, &loop, look);
        QObject::connect(&driver, &Driver::OnDeviceBack, &loop, look);
        loop.exec();
        return done();
    }

    // The next n bytes from the peer; fewer when they do not come in time.
    QByteArray take(qsizetype n, int ms = kWaitMs)
    {
        waitUntil([&] { return got.size() - taken >= n; }, ms);
        const QByteArray bytes = got.mid(taken, n);
        taken += bytes.size();
        return bytes;
    }
    // The peer's next answer line, without its line end; empty when none came in time.
    QByteArray answer(int ms = kWaitMs)
    {
        waitUntil([&] { return got.indexOf('\n', taken) >= 0; }, ms);
        const qsizetype end = got.indexOf('\n', taken);
        if (end < 0)
            return {};
        const QByteArray line = got.mid(taken, end - taken);
        taken = end + 1;
        return line;
    }
};

} // namespace

class TestComPortWin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void lineSettings_data();
    void lineSettings();
    void everyByteBothWays();
    void handlerReentry_data();
    void handlerReentry();
    void megabyteEachWay();
    void heldOutputIsQueued();
    void xoffHoldsOutput();
    void closeDropsHeldOutput();
    void closeLetsWrittenBytesGo();
    void portMissingOrInUse();
    void missingPortIsWaitedFor();
    void idleOpenPortCostsNothing();
    void peerHangsUp();
};

void TestComPortWin::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("KOLVANE_TEST_COM"))
        QSKIP("no COM port given (KOLVANE_TEST_COM): run through tst_comport_win.py, which plays the terminal");
    QCOMPARE(Driver::defaultComDevice(0), QStringLiteral("COM1"));
    QCOMPARE(Driver::defaultComDevice(3), QStringLiteral("COM4"));
}

// What the settings make of the line, as the pty keeps it: speed, stop bits and both flow controls.
// (A pty forces 8 data bits and no parity, and has no DTR: those open, and carry the bytes.)
void TestComPortWin::lineSettings_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("handshake");   // the "Handshake" list's index: none, RTS/CTS, Xon/Xoff, both
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("9600 8N1") << int(Driver::br9600) << 0 << int(Driver::db8BITS) << int(Driver::ptNONE) << int(Driver::sb1BITS) << 0
                              << QByteArray("LINE 9600 cstopb=0 crtscts=0 ixon=0 ixoff=0");
    QTest::newRow("2400 7E2 RTS/CTS") << int(Driver::br2400) << 0 << int(Driver::db7BITS) << int(Driver::ptEVEN) << int(Driver::sb2BITS) << 1
                                      << QByteArray("LINE 2400 cstopb=1 crtscts=1 ixon=0 ixoff=0");
    QTest::newRow("19200 5O1 Xon/Xoff") << int(Driver::br19200) << 0 << int(Driver::db5BITS) << int(Driver::ptODD) << int(Driver::sb1BITS) << 2
                                        << QByteArray("LINE 19200 cstopb=0 crtscts=0 ixon=1 ixoff=1");
    QTest::newRow("38400 6M1 both") << int(Driver::br38400) << 0 << int(Driver::db6BITS) << int(Driver::ptMARK) << int(Driver::sb1BITS) << 3
                                    << QByteArray("LINE 38400 cstopb=0 crtscts=1 ixon=1 ixoff=1");
    QTest::newRow("57600 8S1") << int(Driver::br57600) << 0 << int(Driver::db8BITS) << int(Driver::ptSPACE) << int(Driver::sb1BITS) << 0
                               << QByteArray("LINE 57600 cstopb=0 crtscts=0 ixon=0 ixoff=0");
    QTest::newRow("14400") << int(Driver::br14400) << 0 << int(Driver::db8BITS) << int(Driver::ptNONE) << int(Driver::sb1BITS) << 0
                           << QByteArray("LINE 14400 cstopb=0 crtscts=0 ixon=0 ixoff=0");
    QTest::newRow("56000") << int(Driver::br56000) << 0 << int(Driver::db8BITS) << int(Driver::ptNONE) << int(Driver::sb1BITS) << 0
                           << QByteArray("LINE 56000 cstopb=0 crtscts=0 ixon=0 ixoff=0");
    QTest::newRow("ComPortBaud 230400") << int(Driver::br9600) << 230400 << int(Driver::db8BITS) << int(Driver::ptNONE) << int(Driver::sb1BITS) << 0
                                        << QByteArray("LINE 230400 cstopb=0 crtscts=0 ixon=0 ixoff=0");
}

void TestComPortWin::lineSettings()
{
    QFETCH(int, speed);
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, handshake);
    QFETCH(QByteArray, line);
    Terminal t;
    t.driver.ComPortSpeed = Driver::TComPortBaudRate(speed);
    t.driver.ComPortBaud = baud;
    t.driver.ComPortDataBits = Driver::TComPortDataBits(dataBits);
    t.driver.ComPortParity = Driver::TComPortParity(parity);
    t.driver.ComPortStopBits = Driver::TComPortStopBits(stopBits);
    t.driver.ComPortHwHandshaking = handshake & 1 ? Driver::hhRTSCTS : Driver::hhNONE;
    t.driver.ComPortSwHandshaking = handshake & 2 ? Driver::shXONXOFF : Driver::shNONE;
    const bool opened = t.driver.OpenPort();
    // wine on Linux sets only the speeds termios has a name for; others need a UART's divisor.
    if (!opened && (speed == Driver::br14400 || speed == Driver::br56000)
        && t.driver.lastError() == t.driver.devicePath() + QStringLiteral(": the line cannot run at %1 baud").arg(line.split(' ')[1]))
        QSKIP("wine cannot set this speed on a pty (the refusal's text was checked)");
    QVERIFY2(opened, qPrintable(t.driver.lastError()));
    QVERIFY(t.driver.Connected());
    QVERIFY(t.driver.lastError().isEmpty());
    t.command("LINE");
    QCOMPARE(t.answer(), line);
    t.driver.ClosePort();
    QVERIFY(!t.driver.Connected());
}

// Every byte value, zero, XON, XOFF, CR and 255 included, through the peer and back, in blocks
// of at most kInBufSize.
void TestComPortWin::everyByteBothWays()
{
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    const QByteArray bytes = everyValue();
    QVERIFY(bytes.size() > Driver::kInBufSize);
    t.command("ECHO " + QByteArray::number(bytes.size()));
    t.send(bytes);
    QCOMPARE(t.take(bytes.size()), bytes);
    // One block larger than kInBufSize at once from the peer: handed on in pieces.
    const qsizetype big = 5 * Driver::kInBufSize + 3;
    t.blocks.clear();
    t.command("SEND " + QByteArray::number(big));
    QCOMPARE(t.take(big), pattern(big));
    QVERIFY(!t.blocks.isEmpty());
    QVERIFY(*std::min_element(t.blocks.begin(), t.blocks.end()) >= 1);
    QVERIFY(*std::max_element(t.blocks.begin(), t.blocks.end()) <= Driver::kInBufSize);
    QVERIFY2(t.blocks.size() >= 6, "a block must be cut at kInBufSize");
}

// A handler that closes the port ends the delivery of the read it came in; one that runs a nested
// event loop (a modal box) gets no later block meanwhile, and none is lost or reordered.
void TestComPortWin::handlerReentry_data()
{
    QTest::addColumn<bool>("closes");
    QTest::newRow("handler closes the port") << true;
    QTest::newRow("handler runs a nested loop") << false;
}

void TestComPortWin::handlerReentry()
{
    QFETCH(bool, closes);
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    const qsizetype size = 8 * Driver::kInBufSize;
    int depth = 0;
    bool overlapped = false;
    t.onBlock = [&](const char*, int) {
        if (t.blocks.size() != 1)
            return;
        if (closes) {
            t.driver.ClosePort();
            return;
        }
        ++depth;
        idle(300);   // the peer's later blocks come meanwhile
        --depth;
    };
    QObject::connect(&t.driver, &Driver::OnReceiveData, [&] { overlapped = overlapped || depth > 0; });
    t.command("SEND " + QByteArray::number(size));
    if (closes) {
        QVERIFY(t.waitUntil([&] { return !t.blocks.isEmpty(); }, kWaitMs));
        QTest::qWait(300);
        QCOMPARE(t.blocks.size(), 1);
        QVERIFY(!t.driver.Connected());
        // The port opens again, and what the peer sent meanwhile is gone (purged at open).
        t.onBlock = nullptr;
        QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
        t.taken = t.got.size();
        t.command("ECHO 3");
        t.send("abc");
        QCOMPARE(t.take(3), QByteArray("abc"));
        return;
    }
    QCOMPARE(t.take(size), pattern(size));
    QVERIFY(!overlapped);
}

// 1 MiB each way at 115200 (a pty ignores the speed): the bytes, and how fast they go.
void TestComPortWin::megabyteEachWay()
{
    constexpr qsizetype size = 1 << 20;
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    const qint64 asked = t.clock.nsecsElapsed();
    t.command("SEND " + QByteArray::number(size));
    QCOMPARE(t.take(size, 60000), pattern(size));
    const double inSeconds = double(t.lastByteAt - asked) / 1e9;
    QVERIFY(t.blocks.contains(Driver::kInBufSize));
    QVERIFY(*std::max_element(t.blocks.begin(), t.blocks.end()) <= Driver::kInBufSize);

    t.command("SINK " + QByteArray::number(size));
    QElapsedTimer out;
    out.start();
    t.send(pattern(size));
    const QByteArray reply = t.answer(60000);
    const double outSeconds = double(out.nsecsElapsed()) / 1e9;
    QVERIFY2(reply.startsWith("OK "), reply.constData());
    qInfo("1 MiB from the peer: %.0f bytes/s (%.3f s); 1 MiB to the peer: %.0f bytes/s (%.3f s)",
          double(size) / inSeconds, inSeconds, double(size) / outSeconds, outSeconds);
}

// A peer that reads nothing for a while: WriteData queues 1 MiB and returns, the event loop runs
// on, and OnOutputDrained comes once the peer has taken every byte.
void TestComPortWin::heldOutputIsQueued()
{
    constexpr qsizetype size = 1 << 20;
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("HOLD " + QByteArray::number(size) + " 1500");
    QTest::qWait(200);   // the command is with the peer before the line fills
    t.drained = 0;
    t.send(pattern(size));
    QVERIFY(t.driver.OutputPending() > 0);
    QVERIFY(t.driver.OutputFull());
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    QTest::qWait(700);
    QVERIFY2(ticks >= 5, "the event loop must run while the line holds the output");
    QElapsedTimer flushing;
    flushing.start();
    QVERIFY(!t.driver.Flush(200));   // the line holds: Flush gives up when its time is over
    QVERIFY2(flushing.elapsed() < 1500, qPrintable(QString::number(flushing.elapsed())));
    QCOMPARE(t.drained, 0);
    QVERIFY(t.driver.OutputPending() > 0);
    QVERIFY(t.waitUntil([&] { return t.drained > 0; }, kWaitMs));
    QCOMPARE(t.driver.OutputPending(), 0);
    QCOMPARE(t.answer().left(3), QByteArray("OK "));
    QCOMPARE(t.drained, 1);
    QVERIFY(t.driver.Flush(1000));   // nothing waits: at once
}

// XON/XOFF: the terminal's XOFF holds the output, which waits queued, and its XON lets every
// byte go (the pty's line discipline obeys the flow control wine sets on it).
void TestComPortWin::xoffHoldsOutput()
{
    constexpr qsizetype size = 20000;
    Terminal t;
    t.driver.ComPortSwHandshaking = Driver::shXONXOFF;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("XOFF " + QByteArray::number(size) + " 1200");
    QTest::qWait(300);   // the XOFF has come
    t.drained = 0;
    t.send(pattern(size));
    QTest::qWait(500);
    QVERIFY2(t.driver.OutputPending() > 0, "XOFF must hold the output");
    QCOMPARE(t.drained, 0);
    QVERIFY(t.waitUntil([&] { return t.drained > 0; }, kWaitMs));
    QCOMPARE(t.answer().left(3), QByteArray("OK "));
    QCOMPARE(t.got.size(), t.taken);   // XON and XOFF were the line's, not input
}

// ClosePort gives held output OutputTimeout, then drops the rest: the peer gets a prefix.
void TestComPortWin::closeDropsHeldOutput()
{
    constexpr qsizetype size = 1 << 20;
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("DROP 2500");
    QTest::qWait(200);
    t.send(pattern(size));
    t.driver.OutputTimeout = 500;
    QElapsedTimer closing;
    closing.start();
    t.driver.ClosePort();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(t.driver.OutputPending(), 0);
    QCOMPARE(t.driver.WriteData("x", 1), 0);
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.taken = t.got.size();
    const QList<QByteArray> words = t.answer().split(' ');
    QCOMPARE(words.size(), 3);
    QCOMPARE(words[0], QByteArray("GOT"));
    QVERIFY2(words[1].toLongLong() < size, words[1].constData());
    QCOMPARE(words[2], QByteArray("prefix"));
}

// Bytes the line has taken, but the peer has not read yet (the goodbye text), are not purged at
// close: the peer gets every one.
void TestComPortWin::closeLetsWrittenBytesGo()
{
    constexpr qsizetype size = 1000;
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("HOLD " + QByteArray::number(size) + " 700");
    QTest::qWait(200);
    t.send(pattern(size));
    t.driver.ClosePort();
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.taken = t.got.size();
    QCOMPARE(t.answer().left(3), QByteArray("OK "));
}

void TestComPortWin::portMissingOrInUse()
{
    Driver missing;
    const QString name = qEnvironmentVariable("KOLVANE_TEST_MISSING_COM");
    missing.ComPort = Driver::pnCOM3;
    missing.setComDevice(Driver::pnCOM3, name);
    QVERIFY(!missing.OpenPort());
    QCOMPARE(missing.lastOpenFailure(), Driver::OpenFailure::Missing);
    QVERIFY2(missing.lastError().startsWith(name + QStringLiteral(": ")), qPrintable(missing.lastError()));
    QVERIFY(!missing.Connected());
    QCOMPARE(missing.WriteData("x", 1), 0);

    Driver pty;
    pty.ComPort = Driver::pnCOM2;
    pty.setComDevice(Driver::pnCOM2, QStringLiteral("pty"));
    QVERIFY(!pty.OpenPort());
    QCOMPARE(pty.lastError(), QStringLiteral("COM2: no pseudo-terminals on this system"));

    Terminal holder;
    QVERIFY2(holder.driver.OpenPort(), qPrintable(holder.driver.lastError()));
    Terminal second;
    if (second.driver.OpenPort())
        QSKIP("wine lets a second handle open the COM port: a port in use cannot be shown here");
    QCOMPARE(second.driver.lastOpenFailure(), Driver::OpenFailure::Refused);
    QCOMPARE(second.driver.lastError(), qEnvironmentVariable("KOLVANE_TEST_COM") + QStringLiteral(": in use by another program"));
}

// A port missing at the start is tried once a second after WaitForDevice, and opened when it
// comes (a USB adapter plugged in): OnDeviceBack, and the line works.
void TestComPortWin::missingPortIsWaitedFor()
{
    Terminal t;
    t.driver.setComDevice(Driver::pnCOM1, qEnvironmentVariable("KOLVANE_TEST_MISSING_COM"));
    QVERIFY(!t.driver.OpenPort());
    QCOMPARE(t.driver.lastOpenFailure(), Driver::OpenFailure::Missing);
    t.driver.WaitForDevice();
    QVERIFY(t.driver.WaitingForDevice());
    {
        Terminal asker;
        QVERIFY2(asker.driver.OpenPort(), qPrintable(asker.driver.lastError()));
        asker.command("PLUG 1500");
        QCOMPARE(asker.answer(), QByteArray("PLUG"));
    }
    QTest::qWait(1000);
    QCOMPARE(t.back, 0);
    QVERIFY2(t.waitUntil([&] { return t.back > 0; }, 10000), qPrintable(t.driver.lastError()));
    QVERIFY(t.driver.Connected());
    QVERIFY(!t.driver.WaitingForDevice());
    t.command("ECHO 4");
    t.send("came");
    QCOMPARE(t.take(4), QByteArray("came"));
}

// An open port with nothing on the line costs no CPU: no polling loop (the peer measures the
// exe and the wineserver; this measures the exe's own share).
void TestComPortWin::idleOpenPortCostsNothing()
{
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("IDLE 3000");
    QCOMPARE(t.answer(), QByteArray("IDLE"));
    const qint64 before = cpuMs();
    idle(3000);
    const qint64 used = cpuMs() - before;
    qInfo("the idle open port cost %lld ms of CPU in 3 s", used);
    QVERIFY2(used < 150, qPrintable(QString::number(used)));
    QVERIFY(t.got.size() == t.taken);
}

// The peer closes its end: the device is lost (Connected() stays true, writes go nowhere), and a
// fresh pty under the same COM name is taken as the device back.
void TestComPortWin::peerHangsUp()
{
    Terminal t;
    QVERIFY2(t.driver.OpenPort(), qPrintable(t.driver.lastError()));
    t.command("HANGUP");
    if (!t.waitUntil([&] { return !t.lost.isEmpty(); }, 10000))
        QSKIP("wine does not report the far end of a pty closing to a pending read");
    QCOMPARE(t.lost.size(), 1);
    qInfo("device lost: %s", qPrintable(t.lost.first()));
    QVERIFY(t.driver.Connected());
    QVERIFY(t.driver.DeviceLost());
    QVERIFY2(t.driver.lastError().contains(QStringLiteral("device lost")), qPrintable(t.driver.lastError()));
    QCOMPARE(t.driver.WriteData("x", 1), 0);
    QVERIFY(t.waitUntil([&] { return t.back > 0; }, 15000));
    QVERIFY(!t.driver.DeviceLost());
    t.taken = t.got.size();
    t.command("ECHO 4");
    t.send("back");
    QCOMPARE(t.take(4), QByteArray("back"));
}

QTEST_GUILESS_MAIN(TestComPortWin)
#include "tst_comport_win.moc"
