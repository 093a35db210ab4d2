// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Faults on the terminal's side of the serial line, a real pseudo-terminal whose master a thread
// of the test plays: XOFF held for 3 s and for longer than the write time-out (also over a real
// telnetd, with keys typed meanwhile), a megabyte typed at the prompt without a line end, and the
// device vanishing under a session.
#include "FaultRig.h"
#include "ScriptedHost.h"
#include "SocatHost.h"
#include "TelnetSession.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>

namespace {

const QByteArray kXoff(1, '\x13');
const QByteArray kXon(1, '\x11');

// Host data for a terminal under XON/XOFF: random, but never a flow-control byte or an IAC.
QByteArray screenBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        uchar b = uchar(random.bounded(256));
        if (b == 17 || b == 19 || b == 255)
            b = '.';
        c = char(b);
    }
    return bytes;
}

} // namespace

class TerminalFaults : public QObject {
    Q_OBJECT
private slots:
    void init() { m_rig = std::make_unique<FaultRig>(); }
    void cleanup() { m_rig.reset(); }

    void xoffPausesTheHostData();
    void xoffBeyondTheWriteTimeout();
    void xoffOverARealTelnetServer();
    void megabyteWithoutLineEnd();
    void deviceVanishesDuringASession();
    void pageShowsTheWaitForItsDevice();

private:
    std::unique_ptr<FaultRig> m_rig;
};

void TerminalFaults::xoffPausesTheHostData()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink({{"HandShake", "2"}}));   // Xon/Xoff
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;

    const QByteArray flood = screenBytes(4 << 20, 3);
    terminal.stall(kXoff, 3000, kXon);
    spinFor(100);   // the XOFF has reached the line
    host.send(flood);
    QVERIFY(spinUntil([&] { return terminal.stallOver(); }, 10000));
    QVERIFY2(spinUntil([&] { return terminal.receivedSize() >= flood.size(); }, 30000),
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(terminal.receivedSize()).arg(flood.size())));
    spinFor(100);
    const QByteArray seen = terminal.take();
    QCOMPARE(seen.size(), flood.size());
    QVERIFY2(seen == flood, "the data after XON is not the host's data in order");
    // XOFF and XON are the line's business: they never reach the host as typed bytes.
    QCOMPARE(host.received(), QByteArray());
    QVERIFY(m_rig->form->telnetConnected());
}

void TerminalFaults::xoffBeyondTheWriteTimeout()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink({{"HandShake", "2"}}));
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;
    const int logged = int(m_rig->form->statusLog().size());

    // Held for 5 s, longer than the write time-out: the serial component queues what the line
    // does not take, so after the XON every byte of the block arrives, in order, before the next.
    const QByteArray during = screenBytes(64 << 10, 5);
    terminal.stall(kXoff, 5000, kXon);
    spinFor(200);
    host.send(during);
    QVERIFY(spinUntil([&] { return terminal.stallOver(); }, 15000));
    const QByteArray after = "--after the XON--";
    host.send(after);
    QVERIFY2(spinUntil([&] { return terminal.received().endsWith(after); }, 5000), "a later write did not arrive");
    const QByteArray seen = terminal.take();
    const QByteArray kept = seen.chopped(after.size());
    const qsizetype lost = during.size() - kept.size();
    qInfo("XOFF held 5 s: %lld bytes of one receive block lost, %lld delivered", qlonglong(lost), qlonglong(kept.size()));
    QVERIFY2(kept == during, qPrintable(QStringLiteral("%1 bytes lost").arg(lost)));
    QCOMPARE(m_rig->form->statusLog().size(), logged);
    QVERIFY(m_rig->form->telnetConnected());
}

// A shell behind inetutils telnetd floods the terminal while the terminal holds XOFF for longer
// than the write time-out. The gateway takes no more from the host than one block beyond the
// line's queue, spends no CPU meanwhile, and a line typed during the hold reaches the shell at once.
// After the XON every byte of the flood arrives, in order.
void TerminalFaults::xoffOverARealTelnetServer()
{
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString telnetd = QStringLiteral("/usr/sbin/telnetd");
    if (socat.isEmpty() || !QFileInfo::exists(telnetd))
        QSKIP("needs socat and inetutils-telnetd");
    QTemporaryDir marks;
    QVERIFY(marks.isValid());
    SocatHost server;
    QVERIFY2(server.start(socat, QStringLiteral(",fork"), QStringLiteral("EXEC:\"%1 -h -E /bin/sh\",nofork").arg(telnetd)),
             qPrintable(server.why()));
    const quint16 port = server.port();

    QVERIFY(m_rig->openLink({{"HandShake", "2"}}));   // Xon/Xoff
    TerminalPty& terminal = m_rig->terminal;
    TForm1& form = *m_rig->form;
    terminal.type("open 127.0.0.1:" + QByteArray::number(port) + "\r");
    QVERIFY(spinUntil([&] { return form.telnetConnected(); }, 5000));
    const auto untilShellPrompt = [&terminal] {
        QByteArray screen;
        QDeadlineTimer deadline(10000);
        while (!screen.endsWith("# ") && !screen.endsWith("$ ") && !deadline.hasExpired())
            screen += terminal.takeFor(50);
        return screen;
    };
    QVERIFY(!untilShellPrompt().isEmpty());
    // No echo from the host's pty: the line typed during the hold must not mix into the flood.
    terminal.type("stty -echo\r");
    QVERIFY(!untilShellPrompt().isEmpty());

    constexpr int kLines = 200000;
    terminal.stall(kXoff, 6000, kXon);
    spinFor(200);   // the XOFF holds the line
    const QString mark = marks.filePath(QStringLiteral("typed-"));
    terminal.type(QStringLiteral("sh -c 'seq 1 %1 & read k; touch %2$k; wait'\r").arg(kLines).arg(mark).toLatin1());
    spinFor(1500);   // the flood has filled every queue on its way
    const double cpuBefore = cpuSeconds();
    QElapsedTimer typed;
    typed.start();
    terminal.type("k\r");
    QVERIFY2(spinUntil([&] { return QFileInfo::exists(mark + QStringLiteral("k")); }, 1000),
             "the line typed during the hold did not reach the host within a second");
    qInfo("a line typed during the hold reached the shell after %lld ms", qlonglong(typed.elapsed()));
    spinFor(1500);
    const qsizetype queued = form.CommPortDriver1->OutputPending();
    const double spent = cpuSeconds() - cpuBefore;
    qInfo("during the hold: %lld bytes queued for the line, %.3f s of CPU in %.1f s", qlonglong(queued), spent,
          typed.elapsed() / 1000.0);
    QVERIFY(!terminal.stallOver());
    QVERIFY2(queued <= TCommPortDriver::kOutputHighWater + TelnetSession::kReceiveSize,
             qPrintable(QStringLiteral("%1 bytes queued").arg(queued)));
    QVERIFY2(spent < 0.5, qPrintable(QStringLiteral("%1 s of CPU").arg(spent)));

    QVERIFY(spinUntil([&] { return terminal.stallOver(); }, 15000));
    // telnetd sends a CR that ends one of its reads as CR NUL, as telnet wants a lone CR sent; the
    // gateway passes both bytes on. Neither is the shell's data.
    QByteArray screen = untilShellPrompt();
    screen.replace("\r", "").replace(QByteArray(1, '\0'), "");
    QByteArray flood;
    for (int n = 1; n <= kLines; ++n)
        flood += QByteArray::number(n) + '\n';
    qsizetype at = 0;
    while (at < flood.size() && at < screen.size() && flood[at] == screen[at])
        ++at;
    QVERIFY2(screen.startsWith(flood),
             qPrintable(QStringLiteral("%1 bytes after the XON, %2 expected; from byte %3: %4")
                            .arg(screen.size())
                            .arg(flood.size())
                            .arg(at)
                            .arg(QString::fromLatin1(screen.mid(std::max<qsizetype>(at - 20, 0), 60).toPercentEncoding()))));
    QVERIFY(form.telnetConnected());
}

void TerminalFaults::megabyteWithoutLineEnd()
{
    ScriptedHost host;
    // No flow control: the line's own XOFF when its input fills would mix into the echo.
    QVERIFY(m_rig->openLink({{"HandShake", "0"}}));
    TerminalPty& terminal = m_rig->terminal;

    QByteArray typed;
    for (int i = 0; typed.size() < (1 << 20); ++i)
        typed += char('a' + i % 26);
    QVERIFY(terminal.type(typed, 120000));
    // Full at 4095 characters: those are echoed, the rest is dropped without a sound.
    QCOMPARE(terminal.takeCount(4095, 10000), typed.left(4095));
    QCOMPARE(terminal.takeFor(300), QByteArray());
    QCOMPARE(m_rig->form->commandLine(), typed.left(4095));

    // The editor works on: backspace takes the last character, CR gives the prompt.
    QVERIFY(terminal.type("\b\r"));
    QCOMPARE(terminal.takeUntil(kPrompt), "\b \b\r\n" + kPrompt);
    QCOMPARE(m_rig->form->commandLine(), QByteArray());
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
}

// The session ends with its host: nobody is left to read what the host sends. The link stays open
// for the operator to close.
void TerminalFaults::deviceVanishesDuringASession()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TForm1& form = *m_rig->form;
    const QString device = m_rig->terminal.slavePath();
    const int logged = int(form.statusLog().size());

    m_rig->terminal.pullCable();
    QVERIFY2(host.waitForClientClosed(5000), "the host's connection stays open after the device went");
    QVERIFY(!form.telnetConnected());
    const QStringList since = form.statusLog().mid(logged);
    QVERIFY2(!since.isEmpty() && since.first() == QStringLiteral("COM2: device %1 lost (hung up)").arg(device),
             qPrintable(since.join(u'|')));
    QVERIFY(since.contains(QStringLiteral("Telnet session closed...\r")));

    const double before = cpuSeconds();
    QTest::qWait(1500);
    const double spent = cpuSeconds() - before;
    qInfo("%.3f s of CPU in 1.5 idle seconds after the device vanished", spent);
    QVERIFY2(spent < 0.5, qPrintable(QStringLiteral("%1 s of CPU").arg(spent)));
    QCOMPARE(host.clientCount(), 1);   // nothing connects again by itself
    // A /dev/pts path names one pty's life: not waited for, and the page says what happened.
    QVERIFY(!form.CommPortDriver1->WaitingForDevice());
    QCOMPARE(form.ui()->SerStatus->text(), QStringLiteral("Lost ") + device);

    QVERIFY(form.ui()->DisconnectSerial->isEnabled());
    const int closing = int(form.statusLog().size());
    form.DisconnectSerialClick();
    QCOMPARE(form.statusLog().mid(closing), (QStringList{"Serial connection to COM2 closed."}));
    // Idle with the link closed: the telnet settings editable, no telnet button to press.
    const auto* ui = form.ui();
    QVERIFY(ui->TermOpt->isEnabled() && ui->IPaddr->isEnabled() && ui->Port->isEnabled());
    QVERIFY(!ui->ConnectIP->isEnabled() && !ui->DisconnectIP->isEnabled());
    QVERIFY(ui->ConnectSerial->isEnabled() && !ui->DisconnectSerial->isEnabled());
}

// A device named by a stable link (as /dev/serial/by-id names a USB adapter) is waited for while
// it is gone, and the Serial link page says so; back, the page and the terminal are as at the open.
void TerminalFaults::pageShowsTheWaitForItsDevice()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-adapter-if00"));
    auto terminal = std::make_unique<TerminalPty>();
    QVERIFY(QFile::link(terminal->slavePath(), link));
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", link}});
    auto form = startGateway();
    form->ConnectSerialClick();
    const QByteArray greeting = terminal->takeUntil("TELNET >");
    QVERIFY(greeting.endsWith("TELNET >"));
    const QString connected = form->ui()->SerStatus->text();

    terminal.reset();   // the cable pulled
    QVERIFY(QFile::remove(link));
    // The component waits at once; the page hears of the loss from the event loop.
    QVERIFY(spinUntil([&] { return form->ui()->SerStatus->text() == QStringLiteral("Waiting for ") + link; }, 5000));
    QVERIFY(form->CommPortDriver1->WaitingForDevice());
    QVERIFY(form->ui()->DisconnectSerial->isEnabled());

    terminal = std::make_unique<TerminalPty>();
    QVERIFY(QFile::link(terminal->slavePath(), link));
    QCOMPARE(terminal->takeUntil("TELNET >"), greeting);
    QCOMPARE(form->ui()->SerStatus->text(), connected);
    QVERIFY(form->statusLog().contains(QStringLiteral("COM2: device %1 back").arg(link)));
    QVERIFY(form->close());
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    TerminalFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_terminal.moc"
