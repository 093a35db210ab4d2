// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// A line that heals itself, on the real executable run headless: a USB adapter plays the line, as
// udev shows one (a pty pair made by the test, published under a by-id-like link in a folder of
// the test's own). Missing at start and plugged in later; pulled out under a telnet and under an
// ssh session and plugged back; what systemd is told meanwhile; thirty unplug cycles that leave no
// trace; a reload that names another device; and an adapter that comes while another program
// holds it.
#include "FaultKit.h"
#include "GatewayTexts.h"
#include "ScriptedHost.h"
#include "SshServer.h"
#include "TerminalPty.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Context switches of a process so far: each is a wake-up of its thread.
qint64 wakeUps(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    qint64 count = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            count += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    return count;
}

// The adapter: plugged, a new pty pair whose master the test plays as the terminal, and the link
// made to its slave, the folders above it included (udev makes /dev/serial/by-id with the first
// adapter); unplugged, the master closed (the slave reads as gone) and the link removed.
class Adapter {
public:
    explicit Adapter(QString link) : m_link(std::move(link)) {}
    ~Adapter() { unplug(); }
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // holder: when given, started before the link is made with the device as its standard input,
    // as a program that took it first and locked nothing (sleep; the caller ends it).
    bool plug(QProcess* holder = nullptr)
    {
        m_terminal = std::make_unique<TerminalPty>();
        if (holder) {
            holder->setStandardInputFile(m_terminal->slavePath());
            holder->start(QStringLiteral("sleep"), {QStringLiteral("60")});
            if (!holder->waitForStarted(5000))
                return false;
        }
        return m_terminal->isOpen() && QDir().mkpath(QFileInfo(m_link).absolutePath())
            && ::symlink(QFile::encodeName(m_terminal->slavePath()).constData(), QFile::encodeName(m_link).constData()) == 0;
    }
    void unplug()
    {
        m_terminal.reset();
        ::unlink(QFile::encodeName(m_link).constData());
    }
    TerminalPty& terminal() { return *m_terminal; }
    QString link() const { return m_link; }

private:
    QString m_link;
    std::unique_ptr<TerminalPty> m_terminal;
};

} // namespace

class HealingTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void missingAtStartThenPlugged();
    void lostDuringASessionAndBack();
    void lostDuringAnSshSession();
    void unplugCyclesLeaveNoTrace();
    void reloadNamesAnotherDevice();
    void heldWhenItCame();

private:
    // The gateway headless on COM2 = the adapter's link, with a lock folder and a pty folder of
    // the test's own; NOTIFY_SOCKET names the test's socket.
    std::unique_ptr<GatewayProcess> startGateway();
    bool writeConfig(const QString& device);
    QByteArray line(const QString& text) const { return "kolvane: " + text.toUtf8() + '\n'; }
    QByteArray lostLine() const { return "kolvane: COM2: device " + QFile::encodeName(m_adapter->link()) + " lost ("; }
    QByteArray backLine() const { return line(QStringLiteral("COM2: device %1 back").arg(m_adapter->link())); }
    QByteArray waitingStatus() const { return "STATUS=COM2: waiting for " + QFile::encodeName(m_adapter->link()); }
    QByteArray promptStatus() const { return "STATUS=COM2 " + QFile::encodeName(m_adapter->link()) + ": at the prompt"; }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Adapter> m_adapter;
    std::unique_ptr<DatagramSocket> m_notify;
};

void HealingTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("locks")));
    m_adapter = std::make_unique<Adapter>(m_dir->filePath(QStringLiteral("serial/by-id/usb-Kolvane_Test_Adapter_0001-if00-port0")));
    m_notify = std::make_unique<DatagramSocket>(QFile::encodeName(m_dir->filePath(QStringLiteral("notify"))));
    QVERIFY(m_notify->valid());
}

bool HealingTest::writeConfig(const QString& device)
{
    return writeFile(m_dir->filePath(QStringLiteral("COM2.conf")),
                     "[General]\nComPort=1\nComDevice2=" + QFile::encodeName(device) + "\nSerialAtStartup=1\n");
}

std::unique_ptr<GatewayProcess> HealingTest::startGateway()
{
    const QString config = m_dir->filePath(QStringLiteral("COM2.conf"));
    if (!writeConfig(m_adapter->link()))
        return {};
    auto gateway = std::make_unique<GatewayProcess>(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway->process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KOLVANE_LOCK_DIR"), m_dir->filePath(QStringLiteral("locks")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path());
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), m_dir->filePath(QStringLiteral("notify")));
    for (const char* name : {"JOURNAL_STREAM", "WATCHDOG_USEC", "WATCHDOG_PID"})
        environment.remove(QString::fromLatin1(name));
    gateway->process().setProcessEnvironment(environment);
    if (!gateway->start())
        return {};
    return gateway;
}

// Headless, a device that is not there yet is waited for, without a wake-up, and greeted when it
// comes exactly as a device there from the start is.
void HealingTest::missingAtStartThenPlugged()
{
    QVERIFY(m_adapter->plug());
    QByteArray greeting;
    {
        auto present = startGateway();
        QVERIFY(present);
        greeting = m_adapter->terminal().takeUntil(kPrompt, 10000);
        QVERIFY2(greeting.endsWith(kPrompt), greeting.constData());
        present->signal(SIGTERM);
        QVERIFY(present->waitForExit(10000));
    }
    m_adapter->unplug();
    QDir(m_dir->filePath(QStringLiteral("serial"))).removeRecursively();   // no adapter since boot
    m_notify->take();

    auto gateway = startGateway();
    QVERIFY(gateway);
    QVERIFY2(gateway->waitForStandardError(line(QStringLiteral("COM2: waiting for %1").arg(m_adapter->link())), 10000),
             gateway->standardError().constData());
    QByteArrayList seen;
    QVERIFY2(m_notify->waitFor("READY=1", seen), seen.join('|').constData());   // up, and waiting
    QVERIFY2(seen.contains(waitingStatus()), seen.join('|').constData());
    spinFor(300);
    const qint64 wokeBefore = wakeUps(gateway->pid());
    spinFor(3000);
    const qint64 woke = wakeUps(gateway->pid()) - wokeBefore;
    qInfo("waiting for its device: %lld wake-ups in 3 s", woke);
    QVERIFY2(woke < 3, qPrintable(QStringLiteral("%1 wake-ups in 3 s").arg(woke)));   // no look once a second
    QVERIFY(gateway->running());

    QVERIFY(m_adapter->plug());
    const QByteArray seenOnPlug = m_adapter->terminal().takeUntil(kPrompt, 10000);
    QCOMPARE(seenOnPlug, greeting);
    QVERIFY2(gateway->waitForStandardError(backLine() + line(QStringLiteral("Serial connection established to COM2")), 5000),
             gateway->standardError().constData());
    seen.clear();
    QVERIFY2(m_notify->waitFor(promptStatus(), seen), seen.join('|').constData());

    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(10000));
    QCOMPARE(gateway->process().exitCode(), 0);
    QVERIFY(!gateway->standardError().contains("failed"));
}

// The adapter pulled out under a telnet session: the session ends with its host, stderr and
// systemd say so; plugged back, the terminal is greeted as at the open and can open a new session.
void HealingTest::lostDuringASessionAndBack()
{
    ScriptedHost host;
    QVERIFY(m_adapter->plug());
    auto gateway = startGateway();
    QVERIFY(gateway);
    const QByteArray greeting = m_adapter->terminal().takeUntil(kPrompt, 10000);
    QVERIFY2(greeting.endsWith(kPrompt), greeting.constData());
    const QByteArray target = "127.0.0.1:" + QByteArray::number(host.port());
    QVERIFY(m_adapter->terminal().type("open " + target + "\r"));
    QVERIFY(host.waitForClient(5000));
    host.send("login: ");
    QVERIFY(m_adapter->terminal().takeUntil("login: ").endsWith("login: "));

    m_notify->take();
    m_adapter->unplug();
    QVERIFY2(host.waitForClientClosed(5000), "the host's connection stays open after the adapter went");
    QVERIFY2(gateway->waitForStandardError(lostLine(), 5000), gateway->standardError().constData());
    QVERIFY(gateway->waitForStandardError(line(QStringLiteral("Telnet session closed...")), 5000));
    QByteArrayList seen;
    QVERIFY2(m_notify->waitFor(waitingStatus(), seen), seen.join('|').constData());
    QVERIFY(gateway->running());

    QVERIFY(m_adapter->plug());
    QCOMPARE(m_adapter->terminal().takeUntil(kPrompt, 10000), greeting);
    QVERIFY2(gateway->waitForStandardError(backLine(), 5000), gateway->standardError().constData());
    seen.clear();
    QVERIFY2(m_notify->waitFor(promptStatus(), seen), seen.join('|').constData());

    QVERIFY(m_adapter->terminal().type("open " + target + "\r"));
    QVERIFY(host.waitForClient(5000));
    host.send("welcome back");
    QVERIFY(m_adapter->terminal().takeUntil("welcome back").endsWith("welcome back"));
    QVERIFY(m_adapter->terminal().type("hi"));
    QVERIFY(host.waitForReceived(2, 5000));
    QVERIFY(host.received().endsWith("hi"));

    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(10000));
    QCOMPARE(gateway->process().exitCode(), 0);
}

// The same under an ssh session: the session and its connection are closed with the host, and
// the line is greeted again when the adapter is back.
void HealingTest::lostDuringAnSshSession()
{
    if (!SshServer::available())
        QSKIP("sshd or ssh-keygen is not installed");
    SshServer server;
    QVERIFY(server.start());
    QVERIFY(m_adapter->plug());
    auto gateway = startGateway();
    QVERIFY(gateway);
    const QByteArray greeting = m_adapter->terminal().takeUntil(kPrompt, 10000);
    QVERIFY2(greeting.endsWith(kPrompt), greeting.constData());

    const qsizetype socketsAtPrompt = socketInodes(gateway->pid()).size();
    const QByteArray target = QByteArray(::getpwuid(::geteuid())->pw_name) + "@127.0.0.1:" + QByteArray::number(server.port());
    QVERIFY(m_adapter->terminal().type("ssh " + target + "\r"));
    const QByteArray asked = m_adapter->terminal().takeUntil(kHostKeyQuestion, 10000);
    QVERIFY2(asked.endsWith(kHostKeyQuestion), asked.constData());
    const QByteArray err = gateway->standardError();
    const qsizetype at = err.indexOf("kolvane: ssh-ed25519 ");
    QVERIFY2(at >= 0, err.constData());
    server.authorize(err.mid(at + 9, err.indexOf('\n', at) - at - 9));
    QVERIFY(m_adapter->terminal().type("yes\r"));
    QByteArrayList seen;
    const QByteArray up = "STATUS=COM2 " + QFile::encodeName(m_adapter->link()) + ": ssh to " + target;
    QVERIFY2(m_notify->waitFor(up, seen), (seen.join('|') + "\n" + gateway->standardError()).constData());
    QVERIFY(socketInodes(gateway->pid()).size() > socketsAtPrompt);   // the connection to sshd

    m_adapter->unplug();
    QVERIFY2(gateway->waitForStandardError(lostLine(), 5000), gateway->standardError().constData());
    QVERIFY2(spinUntil([&] { return socketInodes(gateway->pid()).size() == socketsAtPrompt; }, 5000),
             "the ssh connection stays open after the adapter went");
    seen.clear();
    QVERIFY2(m_notify->waitFor(waitingStatus(), seen), seen.join('|').constData());

    QVERIFY(m_adapter->plug());
    QCOMPARE(m_adapter->terminal().takeUntil(kPrompt, 10000), greeting);
    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(15000));
    QCOMPARE(gateway->process().exitCode(), 0);
}

// Thirty times out and in: the gateway's descriptors are the same afterwards, each cycle costs
// little CPU, and while the adapter is out it spends none.
void HealingTest::unplugCyclesLeaveNoTrace()
{
    constexpr int kCycles = 30;
    QVERIFY(m_adapter->plug());
    auto gateway = startGateway();
    QVERIFY(gateway);
    QVERIFY(m_adapter->terminal().takeUntil(kPrompt, 10000).endsWith(kPrompt));
    const qint64 pid = gateway->pid();
    int cycles = 0;
    const auto cycle = [&] {
        ++cycles;
        m_notify->take();   // as systemd reads its socket: the gateway's status sends wait for room in it
        m_adapter->unplug();
        if (!spinUntil([&] { return gateway->standardError().count(lostLine()) == cycles; }, 5000))
            return false;
        if (!m_adapter->plug() || !m_adapter->terminal().takeUntil(kPrompt, 5000).endsWith(kPrompt))
            return false;
        // A key typed and answered: the line works, and the next loss is not held back as one
        // that came at once after a return.
        return m_adapter->terminal().type("\r") && m_adapter->terminal().takeUntil(kPrompt, 5000) == "\r\n" + kPrompt
            && spinUntil([&] { return gateway->standardError().count(backLine()) == cycles; }, 5000);
    };
    QVERIFY2(cycle(), gateway->standardError().constData());   // every lazy allocation made once

    const int fdsBefore = openDescriptors(pid);
    const qint64 rssBefore = residentKiB(pid);
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kCycles; ++i)
        QVERIFY2(cycle(), qPrintable(QStringLiteral("cycle %1:\n").arg(i + 1) + QString::fromUtf8(gateway->standardError().right(800))));
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const int fdsAfter = openDescriptors(pid);
    qInfo("%d unplug cycles in %.1f s: %.3f s of CPU, descriptors %d -> %d, resident %lld -> %lld KiB", kCycles,
          clock.elapsed() / 1000.0, cpu, fdsBefore, fdsAfter, rssBefore, residentKiB(pid));
    QCOMPARE(fdsAfter, fdsBefore);
    QVERIFY2(cpu < 0.1 * kCycles, qPrintable(QStringLiteral("%1 s of CPU").arg(cpu)));

    m_adapter->unplug();
    QVERIFY(spinUntil([&] { return gateway->standardError().count(lostLine()) == cycles + 1; }, 5000));
    spinFor(300);
    const double idleBefore = cpuSeconds(pid);
    spinFor(2000);
    const double idle = cpuSeconds(pid) - idleBefore;
    qInfo("adapter out: %.3f s of CPU in 2 s", idle);
    QVERIFY2(idle < 0.05, qPrintable(QStringLiteral("%1 s of CPU").arg(idle)));
    QCOMPARE(openDescriptors(pid), fdsBefore);   // the device's descriptor given back, the watch's taken

    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(10000));
    QCOMPARE(gateway->process().exitCode(), 0);
}

// SIGHUP with another device in the file: while one is waited for, the new one is waited for
// instead; while one is open, a new one that is not there yet is waited for, not an exit.
void HealingTest::reloadNamesAnotherDevice()
{
    Adapter other(m_dir->filePath(QStringLiteral("serial/by-id/usb-Kolvane_Test_Adapter_0002-if00-port0")));
    auto gateway = startGateway();
    QVERIFY(gateway);
    QVERIFY2(gateway->waitForStandardError(line(QStringLiteral("COM2: waiting for %1").arg(m_adapter->link())), 10000),
             gateway->standardError().constData());

    QVERIFY(writeConfig(other.link()));
    gateway->signal(SIGHUP);
    QVERIFY2(gateway->waitForStandardError(line(QStringLiteral("COM2: waiting for %1").arg(other.link())), 10000),
             gateway->standardError().constData());
    QVERIFY(other.plug());
    QVERIFY(other.terminal().takeUntil(kPrompt, 10000).endsWith(kPrompt));

    QVERIFY(writeConfig(m_adapter->link()));
    gateway->signal(SIGHUP);
    const QByteArray waitingAgain = line(QStringLiteral("COM2: waiting for %1").arg(m_adapter->link()));
    QVERIFY2(spinUntil([&] { return gateway->standardError().count(waitingAgain) == 2; }, 10000),
             gateway->standardError().constData());
    spinFor(500);
    QVERIFY2(gateway->running(), gateway->standardError().constData());
    QVERIFY(m_adapter->plug());
    QVERIFY(m_adapter->terminal().takeUntil(kPrompt, 10000).endsWith(kPrompt));

    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(10000));
    QCOMPARE(gateway->process().exitCode(), 0);
}

// The adapter comes while another program holds it: said once with the holder, and opened once
// the holder lets go (which inotify does not see).
void HealingTest::heldWhenItCame()
{
    auto gateway = startGateway();
    QVERIFY(gateway);
    const QByteArray waiting = line(QStringLiteral("COM2: waiting for %1").arg(m_adapter->link()));
    QVERIFY2(gateway->waitForStandardError(waiting, 10000), gateway->standardError().constData());
    QProcess holder;
    QVERIFY(m_adapter->plug(&holder));
    const QByteArray held = waiting.chopped(1) + ": held by process " + QByteArray::number(holder.processId()) + " (sleep)\n";
    QVERIFY2(gateway->waitForStandardError(held, 5000), gateway->standardError().constData());
    spinFor(2500);
    QCOMPARE(gateway->standardError().count(held), 1);
    QCOMPARE(m_adapter->terminal().takeFor(0), QByteArray());

    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    QVERIFY(m_adapter->terminal().takeUntil(kPrompt, 5000).endsWith(kPrompt));
    QVERIFY2(gateway->waitForStandardError(backLine(), 5000), gateway->standardError().constData());
    gateway->signal(SIGTERM);
    QVERIFY(gateway->waitForExit(10000));
    QCOMPARE(gateway->process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(HealingTest)
#include "tst_healing.moc"
