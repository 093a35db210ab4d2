// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Session after session on one long-lived gateway, TForm1 in this process with a real
// pseudo-terminal as its line and a scripted host on 127.0.0.1: each session opened at the prompt
// and ended by the host, by Disconnect IP, or by a reset and then Disconnect IP. Nothing a session
// takes may stay behind it: neither memory nor a descriptor.
#include "FaultRig.h"

#include <QElapsedTimer>
#include <QThreadPool>

namespace {

const QByteArray kReset = "\r\nConnection reset by peer";

enum class End { HostCloses, DisconnectIP, HostResets };

// Control bytes spelled out, so a wrong text in a failure message reads.
QByteArray shown(const QByteArray& bytes)
{
    QByteArray out;
    for (const char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (uchar(c) < 32 || uchar(c) >= 127)
            out += "\\x" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

// One session opened at the prompt and ended as `end` says, back at the prompt after it; empty
// when all went as it should, else what did not.
QByteArray oneSession(FaultRig& rig, ScriptedHost& host, End end)
{
    TerminalPty& terminal = rig.terminal;
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(host.port());
    if (!terminal.type(line + "\r"))
        return "the terminal could not type the open line";
    QByteArray seen = terminal.takeUntil(tryingText("127.0.0.1"));
    if (seen != line + "\r\n" + tryingText("127.0.0.1"))
        return "opening, the terminal saw " + shown(seen);
    if (!host.waitForClient(5000) || !spinUntil([&] { return rig.form->telnetConnected(); }, 5000))
        return "no session came up";

    switch (end) {
    case End::HostCloses:
        host.closeClient();
        break;
    case End::HostResets:
        host.resetClient();
        seen = terminal.takeUntil(kReset);
        if (seen != kReset)
            return "after the reset, the terminal saw " + shown(seen);
        rig.form->DisconnectIPClick();
        break;
    case End::DisconnectIP:
        rig.form->DisconnectIPClick();
        break;
    }
    seen = terminal.takeUntil(kPrompt);
    if (seen != kClosed + kClearScreen + kPrompt)
        return "closing, the terminal saw " + shown(seen);
    // A reset leaves the host nothing to see; otherwise the gateway's end must be closed.
    if (end != End::HostResets && !host.waitForClientClosed(5000))
        return "the gateway kept its end of the connection";
    if (rig.form->telnetConnected() || !rig.sessionControls(false))
        return "the window still shows a session";
    host.take();
    return {};
}

} // namespace

class SessionCycles : public QObject {
    Q_OBJECT
private slots:
    void tenThousandSessionsLeaveNothingBehind();
};

void SessionCycles::tenThousandSessionsLeaveNothingBehind()
{
    constexpr int kWarmUp = 500;
    constexpr int kSessions = 10000;
    FaultRig rig;
    ScriptedHost host;
    QVERIFY(rig.openLink());
    // The status log keeps its last 100 000 lines by design, three or four a session here. Held to
    // 1000 it is full well before the warm-up ends, so what grows after it is what sessions leave.
    rig.form->setStatusLogLimit(1000);

    const auto run = [&](int from, int to) -> bool {
        for (int i = from; i < to; ++i) {
            const QByteArray fault = oneSession(rig, host, End(i % 3));
            if (!fault.isEmpty()) {
                qWarning("session %d: %s", i + 1, fault.constData());
                return false;
            }
        }
        return true;
    };
    // Between sessions, with everything a session left for the event loop done. Qt's own pooled
    // threads hold an event descriptor each until they expire after 30 s idle: ended here, so the
    // two counts do not depend on how long the run took.
    const auto settle = [] {
        spinFor(100);
        QThreadPool::globalInstance()->waitForDone(5000);
    };

    QElapsedTimer clock;
    clock.start();
    QVERIFY(run(0, kWarmUp));
    settle();
    const qint64 warmKiB = residentKiB();
    const int warmFds = openDescriptors();
    const qint64 warmMs = clock.elapsed();

    QVERIFY(run(kWarmUp, kSessions));
    settle();
    const qint64 endKiB = residentKiB();
    const int endFds = openDescriptors();
    const qint64 totalMs = clock.elapsed();

    qInfo("%d sessions in %.1f s (%.2f ms each); after %d (%.1f s): VmRSS %lld KiB, %d descriptors; after %d: "
          "VmRSS %lld KiB (%+lld KiB), %d descriptors",
          kSessions, totalMs / 1000.0, double(totalMs) / kSessions, kWarmUp, warmMs / 1000.0, warmKiB, warmFds,
          kSessions, endKiB, endKiB - warmKiB, endFds);
    QCOMPARE(host.clientCount(), kSessions);
    QCOMPARE(endFds, warmFds);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KOLVANE_ASAN)
    // AddressSanitizer holds freed memory back (its quarantine), so resident memory only grows
    // there; LeakSanitizer checks what is kept at exit instead.
    return;
#endif
    // A leak of 6 KiB a session would come to some 56 MiB over the 9500 after the warm-up.
    QVERIFY2(endKiB - warmKiB < 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(endKiB - warmKiB)));
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SessionCycles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sessions.moc"
