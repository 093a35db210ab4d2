// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Ssh session after ssh session on one long-lived gateway, TForm1 in this process with a real
// pseudo-terminal as its line and a real OpenSSH sshd on 127.0.0.1: each session opened at the
// prompt with an ssh line, logged in with the gateway's own key, and ended by the shell's exit or by
// Disconnect IP. What one session costs must not grow with the sessions before it: neither CPU
// time, nor memory, nor descriptors.
#include "FaultRig.h"
#include "SshServer.h"

#include <QElapsedTimer>
#include <QThreadPool>

#include <algorithm>
#include <vector>

namespace {

// One session, up and back at the prompt; empty when all went as it should, else what did not.
QByteArray oneSession(FaultRig& rig, const QByteArray& line, bool byExit)
{
    TerminalPty& terminal = rig.terminal;
    if (!terminal.type(line + "\r"))
        return "the terminal could not type the ssh line";
    if (!spinUntil([&] { return rig.sessionControls(true); }, 10000))
        return "no session came up: " + terminal.received().right(200);
    if (byExit && !terminal.type("exit\r"))
        return "the terminal could not type exit";
    if (!byExit)
        rig.form->DisconnectIPClick();
    const QByteArray seen = terminal.takeUntil(kSshClosed + kPrompt, 10000);
    if (!seen.endsWith(kSshClosed + kPrompt))
        return "closing, the terminal saw " + seen.right(200);
    if (!rig.sessionControls(false))
        return "the window still shows a session";
    return {};
}

// The lower quartile of values[from, from + count): what a session costs when nothing else on the
// machine gets in its way. A load that comes or goes during the run moves the mean of a tenth, not
// its cheaper sessions; a cost that grows with each session moves them all.
double lowerQuartile(const std::vector<double>& values, std::size_t from, std::size_t count)
{
    std::vector<double> part(values.begin() + qsizetype(from), values.begin() + qsizetype(from + count));
    std::nth_element(part.begin(), part.begin() + qsizetype(part.size() / 4), part.end());
    return part[part.size() / 4];
}

} // namespace

class SshCycles : public QObject {
    Q_OBJECT
private slots:
    void sessionCostStaysFlat();
};

void SshCycles::sessionCostStaysFlat()
{
    if (!SshServer::available())
        QSKIP("sshd or ssh-keygen is not installed (openssh-server, openssh-client)");
    qunsetenv("SSH_AUTH_SOCK");
    SshServer server;
    QVERIFY2(server.start({"UseDNS no", "MaxStartups 100"}), server.log().constData());
    // The host is known and the gateway's key authorised: nothing is asked.
    const QDir folder(settingsDirectory());
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    server.authorize(makeKeyPair(folder.filePath(QStringLiteral("id_ed25519"))));
    QFile knownHosts(folder.filePath(QStringLiteral("known_hosts")));
    QVERIFY(knownHosts.open(QIODevice::WriteOnly));
    knownHosts.write("[127.0.0.1]:" + QByteArray::number(server.port()) + ' ' + server.hostPublicLine() + '\n');
    knownHosts.close();

    FaultRig rig;
    QVERIFY(rig.openLink({{"ClearScreen", "0"}}));
    // The status log keeps its last 100 000 lines by design: held to 1000, it is full well before
    // the first tenth ends, so what grows after is what sessions leave.
    rig.form->setStatusLogLimit(1000);
    const QByteArray line = "ssh 127.0.0.1:" + QByteArray::number(server.port());

    // As many sessions as about 40 s allow (sshd's own start per connection sets the pace), at
    // least 200; then the first tenth's CPU per session against the last tenth's.
    constexpr int kAtLeast = 200;
    constexpr qint64 kBudgetMs = 40000;
    std::vector<double> cpu;
    QElapsedTimer clock;
    clock.start();
    qint64 warmKiB = 0;
    int warmFds = 0;
    const auto settle = [] {
        spinFor(100);
        QThreadPool::globalInstance()->waitForDone(5000);
    };
    for (int i = 0; int(cpu.size()) < kAtLeast || clock.elapsed() < kBudgetMs; ++i) {
        if (i == 20) {
            settle();
            warmKiB = residentKiB();
            warmFds = openDescriptors();
        }
        const double before = cpuSeconds();
        const QByteArray fault = oneSession(rig, line, i % 2 == 0);
        if (!fault.isEmpty())
            QFAIL(qPrintable(QStringLiteral("session %1: %2").arg(i + 1).arg(QString::fromLatin1(fault))));
        if (i >= 20)
            cpu.push_back(cpuSeconds() - before);
    }
    settle();
    const std::size_t tenth = cpu.size() / 10;
    const double first = lowerQuartile(cpu, 0, tenth);
    const double last = lowerQuartile(cpu, cpu.size() - tenth, tenth);
    const qint64 endKiB = residentKiB();
    qInfo("%zu sessions after 20 of warm-up in %.1f s: CPU %.2f ms a session in the first tenth, %.2f ms in the last "
          "(lower quartiles); "
          "VmRSS %+lld KiB, descriptors %d -> %d",
          cpu.size(), clock.elapsed() / 1000.0, first * 1000, last * 1000, endKiB - warmKiB, warmFds, openDescriptors());
    QCOMPARE(openDescriptors(), warmFds);
    // A cost that grows with each session doubles well within this many.
    QVERIFY2(last < first * 1.3 + 0.0005, "the CPU a session costs grows with the sessions before it");
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVANE_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(KOLVANE_ASAN)
    QVERIFY2(endKiB - warmKiB < 2048, qPrintable(QStringLiteral("grew by %1 KiB").arg(endKiB - warmKiB)));
#endif
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    SshCycles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sshcycles.moc"
