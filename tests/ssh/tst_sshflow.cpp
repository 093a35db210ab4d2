// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Flow control over an ssh session as the window wires it: a real sshd on 127.0.0.1 floods the
// terminal (a real pseudo-terminal) while the terminal holds XOFF for longer than the write
// time-out. The channel is not read meanwhile, a line typed during the hold reaches the shell at
// once, and after the XON every byte arrives in order.
#include "FaultRig.h"
#include "SshServer.h"
#include "SshSession.h"

#include <QElapsedTimer>

namespace {

const QByteArray kXoff(1, '\x13');
const QByteArray kXon(1, '\x11');

} // namespace

class SshFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!SshServer::available())
            QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
        qunsetenv("SSH_AUTH_SOCK");
    }
    void xoffHeldLongerThanTheWriteTimeout();
};

void SshFlowTest::xoffHeldLongerThanTheWriteTimeout()
{
    SshServer server;
    QVERIFY2(server.start(), server.log().constData());
    QTemporaryDir marks;
    QVERIFY(marks.isValid());
    FaultRig rig;
    QVERIFY(rig.openLink({{"HandShake", "2"}, {"ClearScreen", "0"}}));   // Xon/Xoff
    TerminalPty& terminal = rig.terminal;
    TForm1& form = *rig.form;

    terminal.type("ssh 127.0.0.1:" + QByteArray::number(server.port()) + "\r");
    QVERIFY(terminal.takeUntil(kHostKeyQuestion, 10000).endsWith(kHostKeyQuestion));
    for (const QString& line : form.statusLog())
        if (line.startsWith(QLatin1String("ssh-ed25519 ")))
            server.authorize(line.toLatin1());
    terminal.type("yes\r");
    QVERIFY(spinUntil([&] { return rig.sessionControls(true); }, 10000));
    // No echo from the host's pty: the line typed during the hold must not mix into the flood.
    terminal.type("stty -echo; echo ready-$((1+1))\r");
    QVERIFY(spinUntil([&] { return terminal.received().contains("ready-2"); }, 10000));
    spinFor(300);
    terminal.take();

    constexpr int kLines = 200000;
    terminal.stall(kXoff, 6000, kXon);
    spinFor(200);
    const QString mark = marks.filePath(QStringLiteral("typed-"));
    terminal.type(QStringLiteral("sh -c 'seq 1 %1 & read k; touch %2$k; wait; echo end-$((2+3))'\r")
                      .arg(kLines)
                      .arg(mark)
                      .toLatin1());
    spinFor(1500);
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
    QVERIFY2(queued <= 2 * TCommPortDriver::kOutputHighWater, qPrintable(QStringLiteral("%1 bytes queued").arg(queued)));
    QVERIFY2(spent < 0.5, qPrintable(QStringLiteral("%1 s of CPU").arg(spent)));

    QVERIFY(spinUntil([&] { return terminal.stallOver(); }, 15000));
    QVERIFY(spinUntil([&] { return terminal.received().contains("end-5"); }, 20000));
    QByteArray screen = terminal.take();
    screen.replace("\r", "");
    QByteArray flood;
    for (int n = 1; n <= kLines; ++n)
        flood += QByteArray::number(n) + '\n';
    QVERIFY2(screen.startsWith(flood + "end-5"),
             qPrintable(QStringLiteral("%1 bytes after the XON, %2 expected").arg(screen.size()).arg(flood.size())));
    QVERIFY(form.sshSession()->isTakingTerminalInput());
    form.DisconnectIPClick();
    QVERIFY(terminal.takeUntil(kPrompt).endsWith(kSshClosed + kPrompt));
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SshFlowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sshflow.moc"
