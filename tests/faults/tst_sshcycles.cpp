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
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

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

// Reads exactly size bytes; false at the end or on an error.
bool readFully(int fd, unsigned char* to, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::read(fd, to + got, size - got);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

// The CPU seconds of a fixed piece of work like a session's own, taken right after each
// session: round trips with a thread of this process through a socket pair, each a wake-up on
// either side and a pass over the bytes. This VM's speed drifts by half within a minute (with how
// busy the machine is, and so with how long a CPU sleeps between wake-ups); a session's cost is
// judged against the gauge's, which drifts with it.
double gaugeSeconds()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    constexpr int kRounds = 64;
    constexpr std::size_t kSize = 4096;
    const double before = cpuSeconds();
    std::thread echo([fd = pair[1]] {
        std::vector<unsigned char> block(kSize);
        for (int round = 0; round < kRounds; ++round) {
            if (!readFully(fd, block.data(), kSize) || ::write(fd, block.data(), kSize) != ssize_t(kSize))
                return;
        }
    });
    std::vector<unsigned char> block(kSize, 0x5A);
    unsigned sum = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (::write(pair[0], block.data(), kSize) != ssize_t(kSize) || !readFully(pair[0], block.data(), kSize))
            break;
        for (const unsigned char b : block)
            sum = sum * 31 + b;
        block[0] = static_cast<unsigned char>(sum);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    const double spent = cpuSeconds() - before;
    ::close(pair[0]);
    ::close(pair[1]);
    return spent;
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
    std::vector<double> cpu, gauge;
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
        if (i >= 20) {
            cpu.push_back(cpuSeconds() - before);
            gauge.push_back(gaugeSeconds());
        }
    }
    settle();
    const std::size_t tenth = cpu.size() / 10;
    std::vector<double> relative(cpu.size());
    for (std::size_t k = 0; k < cpu.size(); ++k)
        relative[k] = cpu[k] / std::max(gauge[k], 1e-6);
    const double first = lowerQuartile(relative, 0, tenth);
    const double last = lowerQuartile(relative, cpu.size() - tenth, tenth);
    const qint64 endKiB = residentKiB();
    qInfo("%zu sessions after 20 of warm-up in %.1f s: CPU a session in the first tenth %.2f ms, %.2f gauges; in the "
          "last %.2f ms, %.2f gauges (lower quartiles; the gauge %.2f ms, then %.2f); VmRSS %+lld KiB, descriptors %d -> %d",
          cpu.size(), clock.elapsed() / 1000.0, lowerQuartile(cpu, 0, tenth) * 1000, first,
          lowerQuartile(cpu, cpu.size() - tenth, tenth) * 1000, last, lowerQuartile(gauge, 0, tenth) * 1000,
          lowerQuartile(gauge, cpu.size() - tenth, tenth) * 1000, endKiB - warmKiB, warmFds, openDescriptors());
    QCOMPARE(openDescriptors(), warmFds);
    // A cost that grows with each session doubles well within this many.
    QVERIFY2(last < first * 1.3, "the CPU a session costs grows with the sessions before it");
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
