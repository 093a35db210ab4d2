// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial port component against real pseudo-terminals: the test plays the
// terminal on the master side and hands the driver the slave as its device, or
// lets the driver create the pty itself and opens the published link.
#include "CommPortDriver.h"
#include "PtyDevice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaEnum>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <asm/termbits.h>
#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <pthread.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

using Driver = TCommPortDriver;

namespace {

// The terminal's end of a fresh pty pair; the driver gets the slave path.
struct Line {
    UniqueFd master;
    QString slave;
};

Line openLine()
{
    Line line;
    line.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    char name[256] = {};
    if (line.master.valid() && ::grantpt(line.master.get()) == 0 && ::unlockpt(line.master.get()) == 0
        && ::ptsname_r(line.master.get(), name, sizeof name) == 0)
        line.slave = QString::fromLocal8Bit(name);
    return line;
}

void useLine(Driver& driver, const QString& device, Driver::TComPortNumber port = Driver::pnCOM2)
{
    driver.ComPort = port;
    driver.setComDevice(port, device);
}

// Opens the driver on the "pty" device or on a fresh pty pair's slave; the terminal's end of it,
// or an invalid descriptor when either could not be opened.
UniqueFd openWithTerminal(Driver& driver, bool ptyDevice)
{
    if (ptyDevice) {
        useLine(driver, "pty");
        if (!driver.OpenPort())
            return {};
        return UniqueFd(::open(QFile::encodeName(driver.publishedPtyPath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    }
    Line line = openLine();
    useLine(driver, line.slave);
    return driver.OpenPort() ? std::move(line.master) : UniqueFd();
}

// What is readable now, without waiting.
QByteArray drain(int fd)
{
    QByteArray got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        got.append(buf, n);
    return got;
}

// Waits until fd is readable or the deadline passed, running the event loop meanwhile: the driver
// writes its output queue from there.
bool waitReadable(int fd, const QDeadlineTimer& deadline)
{
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0)
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
}

// Waits for `want` bytes.
QByteArray readBytes(int fd, qsizetype want, int timeoutMs = 5000)
{
    QByteArray got;
    const QDeadlineTimer deadline(timeoutMs);
    while (got.size() < want) {
        if (!waitReadable(fd, deadline))
            break;
        const QByteArray more = drain(fd);
        if (more.isEmpty())
            break;
        got += more;
    }
    return got;
}

// Runs the event loop while the pty is full, so the driver can read its way through.
bool writeBytes(int fd, const QByteArray& data, int timeoutMs = 5000)
{
    qsizetype done = 0;
    const QDeadlineTimer deadline(timeoutMs);
    while (done < data.size() && !deadline.hasExpired()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0)
            done += n;
        else if (errno != EAGAIN && errno != EINTR)
            return false;
        else
            QTest::qWait(1);
    }
    return done == data.size();
}

struct Receiver {
    QByteArray bytes;
    QList<int> sizes;
    explicit Receiver(Driver& driver)
    {
        QObject::connect(&driver, &Driver::OnReceiveData, &driver, [this](const char* data, int size) {
            bytes.append(data, size);
            sizes << size;
        });
    }
};

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// TCGETS2 on a pty master reports the slave's settings.
termios2 slaveSettings(int masterFd)
{
    termios2 tio{};
    ::ioctl(masterFd, TCGETS2, &tio);
    return tio;
}

// In packet mode each read of the master is a status byte, or a 0 and then data.
struct Packets {
    QByteArray data;
    int status = 0;
};

template <typename Done>
Packets readPackets(int fd, Done done, int timeoutMs = 5000)
{
    Packets got;
    const QDeadlineTimer deadline(timeoutMs);
    while (!done(got)) {
        if (!waitReadable(fd, deadline))
            break;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        if (buf[0] == TIOCPKT_DATA)
            got.data.append(buf + 1, n - 1);
        else
            got.status |= buf[0];
    }
    return got;
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7);  // every 256th byte is zero
    return bytes;
}

template <typename Enum>
QByteArray keyOf(Enum value)
{
    return QMetaEnum::fromType<Enum>().valueToKey(value);
}

void makeDir(const QString& path, mode_t mode)
{
    QVERIFY(::mkdir(QFile::encodeName(path).constData(), mode) == 0);
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// A `sleep 30` with the slave as its standard input (a getty, a terminal program that took no
// lock); as the line's far end it also has the master, as socat's null-modem pair has.
pid_t spawnHolder(const QString& slave, int master)
{
    UniqueFd slaveFd(::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slaveFd.valid())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slaveFd.get(), 0);
    if (master >= 0)
        posix_spawn_file_actions_adddup2(&actions, master, 3);
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Calls `release` every 50 ms from another thread once `graceMs` have passed, until stopped: the
// way out of a call that would otherwise hang the test. stop() says whether it had to.
class Watchdog {
public:
    Watchdog(int graceMs, std::function<void()> release)
        : m_thread([this, graceMs, release = std::move(release)] {
              const QDeadlineTimer grace(graceMs);
              const QDeadlineTimer enough(graceMs + 10000);
              while (!m_done.load() && !enough.hasExpired()) {
                  if (grace.hasExpired()) {
                      m_fired = true;
                      release();
                      ::usleep(50000);
                  } else {
                      ::usleep(5000);
                  }
              }
          })
    {
    }
    ~Watchdog() { stop(); }
    bool stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_fired.load();
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

}  // namespace

class TestSerialPort : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void openCloseReopen();
    void openFails_data();
    void openFails();
    void heldDevice_data();
    void heldDevice();
    void ownLockFile_data();
    void ownLockFile();
    void lockEntryNotAFile_data();
    void lockEntryNotAFile();
    void writeNothing_data();
    void writeNothing();
    void transfer_data();
    void transfer();
    void handlerReentry_data();
    void handlerReentry();
    void lineSettings_data();
    void lineSettings();
    void heldOutput_data();
    void heldOutput();
    void closeWhileHeld_data();
    void closeWhileHeld();
    void longWriteToAReadingTerminal_data();
    void longWriteToAReadingTerminal();
    void ptyDevice_data();
    void ptyDevice();
    void vanishedDevice_data();
    void vanishedDevice();
    void deviceUnpluggedAndBack();
    void deviceMissingAtStart();

private:
    QTemporaryDir m_runtime;
    QTemporaryDir m_locks;
};

// The pty device must never publish into the user's own runtime directory, nor a lock file into
// the system's lock directory.
void TestSerialPort::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    QVERIFY(m_locks.isValid());
    qputenv("KOLVANE_LOCK_DIR", QFile::encodeName(m_locks.path()));
}

void TestSerialPort::openCloseReopen()
{
    Line line = openLine();
    QVERIFY(!line.slave.isEmpty());
    Driver driver;
    useLine(driver, line.slave);
    Receiver rx(driver);

    QVERIFY(!driver.Connected());
    QVERIFY(driver.OpenPort());
    QVERIFY(driver.Connected());
    QVERIFY(driver.OpenPort());  // already open: true, and still the same port
    QCOMPARE(driver.WriteData("a", 1), 1);
    QCOMPARE(readBytes(line.master.get(), 1), QByteArray("a"));

    driver.ClosePort();
    QVERIFY(!driver.Connected());
    driver.ClosePort();
    QVERIFY(!driver.Connected());
    // Typed while the port was closed: no event now, and emptied by the next open.
    // The closed slave is back in its cooked settings; without echo it stays quiet.
    termios2 quiet = slaveSettings(line.master.get());
    quiet.c_lflag &= ~tcflag_t(ECHO);
    QCOMPARE(::ioctl(line.master.get(), TCSETS2, &quiet), 0);
    QCOMPARE(::write(line.master.get(), "stale", 5), ssize_t(5));
    QTest::qWait(50);
    QVERIFY(rx.bytes.isEmpty());

    QVERIFY(driver.OpenPort());
    QCOMPARE(driver.WriteData("b", 1), 1);
    QCOMPARE(readBytes(line.master.get(), 1), QByteArray("b"));
    QVERIFY(writeBytes(line.master.get(), "fresh"));
    QTRY_COMPARE_WITH_TIMEOUT(rx.bytes, QByteArray("fresh"), 5000);
}

void TestSerialPort::openFails_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("comPort");
    QTest::addColumn<QString>("reason");   // lastError(); %1 is the device
    QTest::newRow("missing device") << "/dev/kolvane-no-such-port" << int(Driver::pnCOM2) << "%1: No such file or directory";
    QTest::newRow("not a tty: /dev/null") << "/dev/null" << int(Driver::pnCOM2) << "%1: not a terminal device";
    QTest::newRow("not a tty: regular file") << "regular-file" << int(Driver::pnCOM2) << "%1: not a terminal device";
    QTest::newRow("a directory") << "/dev" << int(Driver::pnCOM2) << "%1: Is a directory";
    QTest::newRow("empty device name") << "" << int(Driver::pnCOM1) << "COM1: no device set";
    QTest::newRow("port number out of range") << "pty" << 7 << "no COM port selected";
    QTest::newRow("1.5 stop bits") << "1.5 stop bits" << int(Driver::pnCOM2) << "%1: 1.5 stop bits cannot be set on this system";
}

void TestSerialPort::openFails()
{
    QFETCH(QString, device);
    QFETCH(int, comPort);
    QFETCH(QString, reason);
    QTemporaryFile file;
    const bool regularFile = device == "regular-file";
    if (regularFile) {
        QVERIFY(file.open());
        file.write("not a terminal");
        file.flush();
        device = file.fileName();
    }
    Line line;
    Driver driver;
    if (device == "1.5 stop bits") {   // a line that exists, with a setting it cannot take
        line = openLine();
        device = line.slave;
        driver.ComPortStopBits = Driver::sb1HALFBITS;
    }
    driver.ComPort = Driver::TComPortNumber(comPort);
    driver.setComDevice(comPort, device);
    QVERIFY(!driver.OpenPort());
    QVERIFY(!driver.Connected());
    QCOMPARE(driver.lastError(), reason.contains("%1") ? reason.arg(device) : reason);
    QVERIFY(driver.publishedPtyPath().isEmpty());
    QCOMPARE(driver.WriteData("x", 1), 0);
    if (regularFile)
        QCOMPARE(QFileInfo(device).size(), qint64(14));
}

enum class Holder { SecondDriver, QtSerialPort, Flock, LiveLockFile, StaleLockFile, OtherProgram, FarEnd };

void TestSerialPort::heldDevice_data()
{
    QTest::addColumn<Holder>("holder");
    QTest::addColumn<QString>("reason");   // pattern for lastError(), or empty: the port opens
    // {device} is the slave, {self} this process, {parent} its parent, {child} the spawned holder.
    QTest::newRow("second driver") << Holder::SecondDriver << "^{device}: held by process {self} \\(tst_serial_port\\), lock file {locks}/LCK\\.\\.";
    QTest::newRow("QSerialPort") << Holder::QtSerialPort << "^{device}: held by process {self} \\(tst_serial_port\\), lock file /";
    QTest::newRow("flock, as picocom holds it") << Holder::Flock << "^{device}: locked \\(flock\\)";
    QTest::newRow("lock file of a live process") << Holder::LiveLockFile
                                                 << "^{device}: held by process {parent} .*, lock file /var/lock/LCK\\.\\.";
    QTest::newRow("lock file of a dead process") << Holder::StaleLockFile << "";
    QTest::newRow("another program, no lock") << Holder::OtherProgram << "^{device}: held by process {child} \\(sleep\\)$";
    QTest::newRow("the line's far end keeps the slave open too") << Holder::FarEnd << "";
}

void TestSerialPort::heldDevice()
{
    QFETCH(Holder, holder);
    QFETCH(QString, reason);
    const bool held = !reason.isEmpty();
    Line line = openLine();
    QVERIFY(!line.slave.isEmpty());

    std::optional<Driver> other;
    std::optional<QSerialPort> qtPort;
    UniqueFd flocked;
    pid_t child = -1;
    const auto endChild = qScopeGuard([&] {
        if (child > 0 && ::kill(child, SIGKILL) == 0)
            ::waitpid(child, nullptr, 0);
    });
    const QString lockFile = "/var/lock/LCK.." + QFileInfo(line.slave).fileName();
    const auto removeLock = qScopeGuard([&] { QFile::remove(lockFile); });
    switch (holder) {
    case Holder::SecondDriver:
        other.emplace();
        useLine(*other, line.slave);
        QVERIFY(other->OpenPort());
        break;
    case Holder::QtSerialPort:
        qtPort.emplace(line.slave);
        QVERIFY(qtPort->open(QIODevice::ReadWrite));
        break;
    case Holder::Flock:
        flocked.reset(::open(QFile::encodeName(line.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        QVERIFY(flocked.valid());
        QCOMPARE(::flock(flocked.get(), LOCK_EX | LOCK_NB), 0);
        break;
    case Holder::LiveLockFile:
    case Holder::StaleLockFile: {
        if (::access("/var/lock", W_OK) != 0)
            QSKIP("/var/lock is not writable here");
        pid_t pid = ::getppid();
        if (holder == Holder::StaleLockFile) {
            pid = ::fork();
            if (pid == 0)
                ::_exit(0);
            QVERIFY(pid > 0);
            QCOMPARE(::waitpid(pid, nullptr, 0), pid);
        }
        QFile lock(lockFile);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(pid).rightJustified(10, ' ') + '\n');  // minicom's format
        break;
    }
    case Holder::OtherProgram:
    case Holder::FarEnd:
        child = spawnHolder(line.slave, holder == Holder::FarEnd ? line.master.get() : -1);
        QVERIFY(child > 0);
        break;
    }

    Driver driver;
    useLine(driver, line.slave);
    QCOMPARE(driver.OpenPort(), !held);
    QCOMPARE(driver.Connected(), !held);
    if (!held) {
        QVERIFY(driver.lastError().isEmpty());
        return;
    }
    const QString pattern = QString(reason)
                                .replace("{device}", QRegularExpression::escape(line.slave))
                                .replace("{self}", QString::number(::getpid()))
                                .replace("{parent}", QString::number(::getppid()))
                                .replace("{child}", QString::number(child))
                                .replace("{locks}", QRegularExpression::escape(m_locks.path()));
    QVERIFY2(QRegularExpression(pattern).match(driver.lastError()).hasMatch(),
             qPrintable(driver.lastError() + " does not match " + pattern));

    other.reset();
    qtPort.reset();
    flocked.reset();
    QFile::remove(lockFile);
    if (child > 0) {
        QCOMPARE(::kill(child, SIGTERM), 0);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        child = -1;
    }
    QVERIFY(driver.OpenPort());  // it was the holder that kept us out, not the device
    QVERIFY(driver.lastError().isEmpty());
}

// The holder a uucp lock file names, read as minicom or cu reads it; 0 for none or a dead one.
qint64 liveLockHolder(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 pid = file.readAll().trimmed().toLongLong();
    return pid > 0 && ::kill(pid_t(pid), 0) == 0 ? pid : 0;
}

enum class OwnLock { Fresh, Stale, Live, NoPid, PtyDevice };

void TestSerialPort::ownLockFile_data()
{
    QTest::addColumn<OwnLock>("before");
    QTest::newRow("none before") << OwnLock::Fresh;
    QTest::newRow("stale one taken over") << OwnLock::Stale;
    QTest::newRow("one that names no pid taken over") << OwnLock::NoPid;
    QTest::newRow("live one refuses the open") << OwnLock::Live;
    QTest::newRow("our own pty needs none") << OwnLock::PtyDevice;
}

// While the driver holds a device path (a pty given by its path here), its lock file names this
// process in the 10-character form, so a program that looks only at lock files stays out; it goes
// at close. A dead holder's lock is taken over, a live one's refuses the open and is left alone.
void TestSerialPort::ownLockFile()
{
    QFETCH(OwnLock, before);
    Line line = openLine();
    QVERIFY(!line.slave.isEmpty());
    const QString lockFile = m_locks.filePath("LCK.." + QFileInfo(line.slave).fileName());
    const auto removeLock = qScopeGuard([&] { QFile::remove(lockFile); });
    const auto plant = [&](const QByteArray& text) {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    QVERIFY(dead > 0);
    QCOMPARE(::waitpid(dead, nullptr, 0), dead);
    const QByteArray parentLock = QByteArray::number(::getppid()).rightJustified(10, ' ') + '\n';
    if (before == OwnLock::Stale)
        plant(QByteArray::number(dead).rightJustified(10, ' ') + '\n');
    else if (before == OwnLock::NoPid)
        plant("\n");
    else if (before == OwnLock::Live)
        plant(parentLock);

    Driver driver;
    useLine(driver, before == OwnLock::PtyDevice ? QStringLiteral("pty") : line.slave);
    if (before == OwnLock::Live) {
        QVERIFY(!driver.OpenPort());
        QVERIFY2(driver.lastError().startsWith(line.slave + ": held by process " + QString::number(::getppid())),
                 qPrintable(driver.lastError()));
        QVERIFY2(driver.lastError().endsWith(", lock file " + lockFile), qPrintable(driver.lastError()));
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), parentLock);
        return;
    }
    QVERIFY2(driver.OpenPort(), qPrintable(driver.lastError()));
    if (before == OwnLock::PtyDevice) {
        QVERIFY(QDir(m_locks.path()).isEmpty());
        return;
    }
    QFile file(lockFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::number(::getpid()).rightJustified(10, ' ') + '\n');
    QCOMPARE(liveLockHolder(lockFile), qint64(::getpid()));
    QCOMPARE(QDir(m_locks.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{QFileInfo(lockFile).fileName()});   // no scratch file left

    // A second component (a program that checks lock files) is kept out meanwhile.
    Driver second;
    useLine(second, line.slave);
    QVERIFY(!second.OpenPort());
    QVERIFY2(second.lastError().endsWith(", lock file " + lockFile), qPrintable(second.lastError()));
    // picocom (built with flock here, as Debian builds it) is kept out by the flock beside it.
    if (before == OwnLock::Fresh && !QStandardPaths::findExecutable("picocom").isEmpty()) {
        QProcess picocom;
        picocom.setStandardInputFile(QProcess::nullDevice());
        picocom.start("picocom", {"-q", "-X", line.slave});
        QVERIFY(picocom.waitForFinished(10000));
        QVERIFY(picocom.exitCode() != 0);
        QVERIFY2(picocom.readAllStandardError().contains("cannot lock"), "picocom was not refused");
    }

    driver.ClosePort();
    QVERIFY(!QFileInfo::exists(lockFile));
    QVERIFY2(second.OpenPort(), qPrintable(second.lastError()));
}

enum class LockEntry { Fifo, LinkToFifo, LinkToTerminal, LinkToLiveLock };

void TestSerialPort::lockEntryNotAFile_data()
{
    QTest::addColumn<LockEntry>("entry");
    QTest::addColumn<QString>("name");   // in /tmp, which anyone may write; {n} is the slave's number
    QTest::newRow("FIFO, minicom's name") << LockEntry::Fifo << "LCK..{n}";
    QTest::newRow("FIFO, QSerialPort's name") << LockEntry::Fifo << "LCK..pts_{n}";
    QTest::newRow("symlink to a FIFO") << LockEntry::LinkToFifo << "LCK..{n}";
    QTest::newRow("symlink to a terminal") << LockEntry::LinkToTerminal << "LCK..pts_{n}";
    QTest::newRow("symlink to a live process's lock file") << LockEntry::LinkToLiveLock << "LCK..{n}";
}

// Only a regular file is a lock file: anything else under a lock file's name (a FIFO, whose open
// waits for a writer; a terminal, whose read waits for a line) names no holder, and the port opens
// at once. A symlink is not followed, as anyone may plant one in /tmp.
void TestSerialPort::lockEntryNotAFile()
{
    QFETCH(LockEntry, entry);
    QFETCH(QString, name);
    Line line = openLine();
    QVERIFY(!line.slave.isEmpty());
    const QString lockFile = "/tmp/" + name.replace("{n}", QFileInfo(line.slave).fileName());
    const QByteArray lockPath = QFile::encodeName(lockFile);
    ::unlink(lockPath.constData());   // left by a run that was killed
    const auto removeLock = qScopeGuard([&] { ::unlink(lockPath.constData()); });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
    Line other = openLine();
    QVERIFY(!other.slave.isEmpty());

    std::function<void()> release = [] {};
    switch (entry) {
    case LockEntry::Fifo:
    case LockEntry::LinkToFifo: {
        const QByteArray& path = entry == LockEntry::Fifo ? lockPath : fifo;
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        // A writer comes and goes: a blocked open returns, and its read sees the end.
        release = [path] {
            const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        };
        break;
    }
    case LockEntry::LinkToTerminal:
        release = [&other] { other.master.reset(); };   // the hang-up ends a waiting read
        break;
    case LockEntry::LinkToLiveLock: {
        QFile lock(dir.filePath("lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(::getppid()).rightJustified(10, ' ') + '\n');
        break;
    }
    }
    if (entry != LockEntry::Fifo) {
        const QByteArray target = entry == LockEntry::LinkToFifo ? fifo
                                  : entry == LockEntry::LinkToTerminal ? QFile::encodeName(other.slave)
                                                                       : QFile::encodeName(dir.filePath("lock"));
        QCOMPARE(::symlink(target.constData(), lockPath.constData()), 0);
    }

    Driver driver;
    useLine(driver, line.slave);
    QElapsedTimer clock;
    clock.start();
    Watchdog watchdog(2000, release);
    const bool opened = driver.OpenPort();
    const bool hung = watchdog.stop();
    QVERIFY2(!hung, qPrintable(QString("OpenPort waited on %1 for %2 ms").arg(lockFile).arg(clock.elapsed())));
    QVERIFY2(opened, qPrintable(driver.lastError()));
    QVERIFY(driver.lastError().isEmpty());
    QCOMPARE(driver.WriteData("a", 1), 1);
    QCOMPARE(readBytes(line.master.get(), 1), QByteArray("a"));
}

void TestSerialPort::writeNothing_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("nullData");
    QTest::newRow("closed port") << false << 3 << false;
    QTest::newRow("count 0") << true << 0 << false;
    QTest::newRow("negative count") << true << -1 << false;
    QTest::newRow("null pointer") << true << 3 << true;
}

void TestSerialPort::writeNothing()
{
    QFETCH(bool, open);
    QFETCH(int, count);
    QFETCH(bool, nullData);
    Line line = openLine();
    Driver driver;
    useLine(driver, line.slave);
    if (open)
        QVERIFY(driver.OpenPort());
    QCOMPARE(driver.WriteData(nullData ? nullptr : "abc", count), 0);
    QCOMPARE(readBytes(line.master.get(), 1, 100), QByteArray());
}

void TestSerialPort::transfer_data()
{
    QTest::addColumn<bool>("ptyDevice");
    QTest::addColumn<QByteArray>("payload");
    for (const bool pty : {false, true}) {
        const char* mode = pty ? " (pty device)" : " (tty)";
        QTest::addRow("command text%s", mode) << pty << QByteArray("open host:23\r");
        QTest::addRow("zero bytes%s", mode) << pty << QByteArray("\0a\0\0b\0", 6);
        QTest::addRow("5000-byte burst%s", mode) << pty << pattern(5000);
    }
}

void TestSerialPort::transfer()
{
    QFETCH(bool, ptyDevice);
    QFETCH(QByteArray, payload);
    Driver driver;
    const UniqueFd terminal = openWithTerminal(driver, ptyDevice);
    QVERIFY(terminal.valid());
    Receiver rx(driver);

    QVERIFY(writeBytes(terminal.get(), payload));
    QTRY_COMPARE_WITH_TIMEOUT(rx.bytes.size(), payload.size(), 5000);
    QCOMPARE(rx.bytes, payload);
    for (int size : rx.sizes)
        QVERIFY2(size >= 1 && size <= Driver::kInBufSize, qPrintable(QString::number(size)));

    QCOMPARE(driver.WriteData(payload.constData(), int(payload.size())), int(payload.size()));
    QCOMPARE(readBytes(terminal.get(), payload.size()), payload);
}

enum class Action { Echo, Close, NestedLoop };

void TestSerialPort::handlerReentry_data()
{
    QTest::addColumn<bool>("ptyDevice");
    QTest::addColumn<Action>("action");
    QTest::newRow("WriteData from the handler (tty)") << false << Action::Echo;
    QTest::newRow("ClosePort from the handler (tty)") << false << Action::Close;
    QTest::newRow("WriteData from the handler (pty device)") << true << Action::Echo;
    QTest::newRow("ClosePort from the handler (pty device)") << true << Action::Close;
    QTest::newRow("event loop inside the handler (tty)") << false << Action::NestedLoop;
    QTest::newRow("event loop inside the handler (pty device)") << true << Action::NestedLoop;
}

void TestSerialPort::handlerReentry()
{
    QFETCH(bool, ptyDevice);
    QFETCH(Action, action);
    Driver driver;
    const UniqueFd terminal = openWithTerminal(driver, ptyDevice);
    QVERIFY(terminal.valid());
    int events = 0;
    int depth = 0;
    int deepest = 0;
    QByteArray received;
    connect(&driver, &Driver::OnReceiveData, this, [&](const char* data, int size) {
        ++events;
        deepest = std::max(deepest, ++depth);
        received.append(data, size);
        if (action == Action::Echo)
            driver.WriteData(data, size);
        else if (action == Action::Close)
            driver.ClosePort();
        else if (events == 1)
            QTest::qWait(200);  // as a modal message box would
        --depth;
    });

    if (action == Action::Echo) {
        QVERIFY(writeBytes(terminal.get(), "ping"));
        QByteArray echoed;
        QTRY_VERIFY_WITH_TIMEOUT((echoed += drain(terminal.get())).size() >= 4, 5000);
        QCOMPARE(echoed, QByteArray("ping"));
        return;
    }
    // Several blocks are waiting when the first one is handled.
    const QByteArray burst = pattern(5000);
    QCOMPARE(::write(terminal.get(), burst.constData(), size_t(burst.size())), ssize_t(burst.size()));
    if (action == Action::NestedLoop) {
        // The later blocks wait for the first handler to return, and keep their order.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), burst.size(), 5000);
        QCOMPARE(received, burst);
        QCOMPARE(deepest, 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(events, 1, 5000);
    QTest::qWait(100);
    QCOMPARE(events, 1);
    QVERIFY(!driver.Connected());
    QVERIFY(driver.publishedPtyPath().isEmpty());
}

void TestSerialPort::lineSettings_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("hw");
    QTest::addColumn<int>("sw");
    QTest::addColumn<quint32>("field");      // the c_cflag bits this row is about
    QTest::addColumn<quint32>("expected");   // their value
    QTest::addColumn<quint32>("iflag");      // IXON | IXOFF | IXANY
    QTest::addColumn<quint32>("baud");
    QTest::addColumn<int>("number");     // ComPortBaud
    QTest::addColumn<int>("stopBits");

    const auto row = [](const QByteArray& name, int speed, int dataBits, int parity, int hw, int sw, quint32 field,
                        quint32 expected, quint32 iflag, quint32 baud, int number = 0, int stopBits = Driver::sb1BITS) {
        QTest::newRow(name.constData()) << speed << dataBits << parity << hw << sw << field << expected << iflag << baud
                                        << number << stopBits;
    };
    const int d8 = Driver::db8BITS, none = Driver::ptNONE, hw0 = Driver::hhNONE, sw0 = Driver::shNONE;

    // The speed is the number in the value's name.
    for (const auto& entry : Driver::kBaudRates) {
        const QByteArray key = keyOf(entry.rate);
        row("speed " + key, entry.rate, d8, none, hw0, sw0, 0, 0, 0, key.mid(2).toUInt());
    }
    const quint32 sizes[] = {CS5, CS6, CS7, CS8};
    for (const auto& entry : Driver::kDataBits) {
        const QByteArray key = keyOf(entry.bits);
        row("data bits " + key, Driver::br9600, entry.bits, none, hw0, sw0, CSIZE, sizes[key[2] - '5'], 0, 9600);
    }
    const quint32 parities[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
    for (const auto& entry : Driver::kParities)
        row("parity " + keyOf(entry.parity), Driver::br9600, d8, entry.parity, hw0, sw0, PARENB | PARODD | CMSPAR,
            parities[entry.parity], 0, 9600);
    row("handshake None", Driver::br9600, d8, none, hw0, sw0, CRTSCTS, 0, 0, 9600);
    row("handshake RTS/CTS", Driver::br9600, d8, none, Driver::hhRTSCTS, sw0, CRTSCTS, CRTSCTS, 0, 9600);
    row("handshake Xon/Xoff", Driver::br9600, d8, none, hw0, Driver::shXONXOFF, CRTSCTS, 0, IXON | IXOFF, 9600);
    row("handshake RTS/CTS + Xon/Xoff", Driver::br9600, d8, none, Driver::hhRTSCTS, Driver::shXONXOFF, CRTSCTS,
        CRTSCTS, IXON | IXOFF, 9600);
    // A speed by number wins over the list; one with a B constant gets it, others go as a number.
    for (const int number : {300, 115200, 230400, 921600, 250000, 31250})
        row("speed by number " + QByteArray::number(number), Driver::br9600, d8, none, hw0, sw0, 0, 0, 0, quint32(number), number);
    row("two stop bits", Driver::br9600, d8, none, hw0, sw0, CSTOPB, CSTOPB, 0, 9600, 0, Driver::sb2BITS);
    row("two stop bits at 921600", Driver::br9600, d8, none, hw0, sw0, CSTOPB, CSTOPB, 0, 921600, 921600, Driver::sb2BITS);
}

void TestSerialPort::lineSettings()
{
    QFETCH(int, speed);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, hw);
    QFETCH(int, sw);
    QFETCH(quint32, field);
    QFETCH(quint32, expected);
    QFETCH(quint32, iflag);
    QFETCH(quint32, baud);
    QFETCH(int, number);
    QFETCH(int, stopBits);
    Line line = openLine();
    Driver driver;
    useLine(driver, line.slave);
    driver.ComPortSpeed = Driver::TComPortBaudRate(speed);
    driver.ComPortBaud = number;
    driver.ComPortStopBits = Driver::TComPortStopBits(stopBits);
    driver.ComPortDataBits = Driver::TComPortDataBits(dataBits);
    driver.ComPortParity = Driver::TComPortParity(parity);
    driver.ComPortHwHandshaking = Driver::TComPortHwHandshaking(hw);
    driver.ComPortSwHandshaking = Driver::TComPortSwHandshaking(sw);
    // No B constant for these: they need the speed as a number.
    const bool custom = baud == 14400 || baud == 56000 || baud == 250000 || baud == 31250;
    const quint32 stop = stopBits == Driver::sb2BITS ? quint32(CSTOPB) : 0;

    const Driver::LineFlags flags = driver.lineFlags();
    QCOMPARE(flags.cflag & field, expected);
    QCOMPARE(flags.cflag & (CSTOPB | CLOCAL | CREAD), stop | CLOCAL | CREAD);  // modem lines ignored
    QCOMPARE(flags.iflag & (IXON | IXOFF | IXANY), iflag);
    QCOMPARE(flags.baud, baud);
    QCOMPARE((flags.cflag & CBAUD) == BOTHER, custom);

    // What reaches the device. A pty forces CS8 and clears PARENB whatever it is
    // given, so those two are seen only in lineFlags() above.
    QVERIFY(driver.OpenPort());
    const termios2 tio = slaveSettings(line.master.get());
    const quint32 kept = ~quint32(CSIZE | PARENB);
    QCOMPARE(tio.c_cflag & field & kept, expected & kept);
    QCOMPARE(tio.c_cflag & CSTOPB, stop);
    QCOMPARE(tio.c_ospeed, baud);
    QCOMPARE(tio.c_ispeed, baud);
    QCOMPARE((tio.c_cflag & CBAUD) == BOTHER, custom);
    QCOMPARE(tio.c_iflag & (IXON | IXOFF | IXANY), iflag);
    QCOMPARE(int(tio.c_cc[VSTART]), 17);
    QCOMPARE(int(tio.c_cc[VSTOP]), 19);
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw: no echo, no line editing
}

enum class Hold { Xoff, ReadsNothing };

// Holds the line the way the row says: a terminal that sent XOFF to a line with XON/XOFF on (the
// slave is then stopped, as packet mode shows), or one that just reads nothing.
void holdLine(Driver& driver, Hold hold, int master)
{
    if (hold != Hold::Xoff)
        return;
    QVERIFY(driver.ComPortSwHandshaking == Driver::shXONXOFF);
    int on = 1;
    QCOMPARE(::ioctl(master, TIOCPKT, &on), 0);
    QVERIFY(writeBytes(master, QByteArray(1, Driver::kXoff)));
    QVERIFY(readPackets(master, [](const Packets& p) { return p.status & TIOCPKT_STOP; }).status & TIOCPKT_STOP);
}

void TestSerialPort::heldOutput_data()
{
    QTest::addColumn<Hold>("hold");
    QTest::newRow("terminal holds XOFF") << Hold::Xoff;
    QTest::newRow("terminal reads nothing") << Hold::ReadsNothing;
}

// A terminal that takes nothing for far longer than OutputTimeout loses nothing: every write
// returns at once with its whole count, the queue holds the bytes, input keeps flowing meanwhile,
// and once the terminal takes bytes again every one arrives, in order, and OnOutputDrained says the
// queue is empty. Flush gives up after its time while the line takes nothing.
void TestSerialPort::heldOutput()
{
    QFETCH(Hold, hold);
    Line line = openLine();
    Driver driver;
    useLine(driver, line.slave);
    driver.ComPortSwHandshaking = hold == Hold::Xoff ? Driver::shXONXOFF : Driver::shNONE;
    driver.OutputTimeout = 300;
    Receiver rx(driver);
    int drained = 0;
    connect(&driver, &Driver::OnOutputDrained, this, [&] { ++drained; });
    QVERIFY(driver.OpenPort());
    const int master = line.master.get();
    holdLine(driver, hold, master);

    // Blocks as a host sends them, 2 KB each, spread over three times OutputTimeout; when the
    // terminal reads nothing, far more than the pty holds.
    const int blocks = hold == Hold::Xoff ? 3 : 96;
    QByteArray sent;
    qint64 longestMs = 0;
    for (int i = 0; i < blocks; ++i) {
        const QByteArray block = pattern(2048).replace(0, 4, QByteArray::number(1000 + i));
        QElapsedTimer one;
        one.start();
        QCOMPARE(driver.WriteData(block.constData(), int(block.size())), int(block.size()));
        longestMs = std::max(longestMs, one.elapsed());
        sent += block;
        QTest::qWait(3 * driver.OutputTimeout / blocks);
    }
    QVERIFY2(longestMs < driver.OutputTimeout, qPrintable(QString("a write waited %1 ms").arg(longestMs)));
    QVERIFY(driver.OutputPending() > 0);
    QCOMPARE(drained, 0);
    QVERIFY(writeBytes(master, "key"));   // the other direction is not held
    QTRY_COMPARE_WITH_TIMEOUT(rx.bytes, QByteArray("key"), 2000);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!driver.Flush(200));
    const qint64 flushMs = clock.elapsed();
    QVERIFY2(flushMs >= 150 && flushMs < 2000, qPrintable(QString("Flush(200) took %1 ms").arg(flushMs)));
    QVERIFY(driver.OutputPending() > 0);

    if (hold == Hold::Xoff) {
        QVERIFY(writeBytes(master, QByteArray(1, Driver::kXon)));
        const Packets got = readPackets(master, [&](const Packets& p) { return p.data.size() >= sent.size(); });
        QCOMPARE(got.data.size(), sent.size());
        QVERIFY(got.data == sent);
        QTRY_COMPARE_WITH_TIMEOUT(drained, 1, 2000);
    } else {
        // The terminal reads from another thread while Flush waits for the queue to empty.
        QByteArray seen;
        std::thread reader([&] {
            const QDeadlineTimer deadline(10000);
            while (seen.size() < sent.size() && !deadline.hasExpired()) {
                pollfd pfd{master, POLLIN, 0};
                if (::poll(&pfd, 1, 100) > 0)
                    seen += drain(master);
            }
        });
        const bool flushed = driver.Flush(10000);
        reader.join();
        QVERIFY(flushed);
        QCOMPARE(drained, 1);
        QCOMPARE(seen.size(), sent.size());
        QVERIFY(seen == sent);
    }
    QCOMPARE(driver.OutputPending(), 0);
    QCOMPARE(driver.WriteData("after", 5), 5);
    QVERIFY(readBytes(master, 5).endsWith("after"));
}

void TestSerialPort::closeWhileHeld_data()
{
    heldOutput_data();
}

// ClosePort gives held output OutputTimeout to go, then drops it: a stop never waits long on a
// line that flow control holds.
void TestSerialPort::closeWhileHeld()
{
    QFETCH(Hold, hold);
    Line line = openLine();
    Driver driver;
    useLine(driver, line.slave);
    driver.ComPortSwHandshaking = hold == Hold::Xoff ? Driver::shXONXOFF : Driver::shNONE;
    driver.OutputTimeout = 300;
    QVERIFY(driver.OpenPort());
    holdLine(driver, hold, line.master.get());
    const QByteArray payload = pattern(1 << 20);
    QCOMPARE(driver.WriteData(payload.constData(), int(payload.size())), int(payload.size()));
    QVERIFY(driver.OutputPending() > 0);
    QElapsedTimer clock;
    clock.start();
    driver.ClosePort();
    const qint64 closeMs = clock.elapsed();
    QVERIFY2(closeMs >= 250 && closeMs < 2000, qPrintable(QString("ClosePort took %1 ms").arg(closeMs)));
    QVERIFY(!driver.Connected());
    QCOMPARE(driver.OutputPending(), 0);
}

void TestSerialPort::longWriteToAReadingTerminal_data()
{
    QTest::addColumn<bool>("ptyDevice");
    QTest::addColumn<bool>("interrupted");
    QTest::newRow("tty") << false << false;
    QTest::newRow("tty, signals meanwhile") << false << true;
    QTest::newRow("pty device, signals meanwhile") << true << true;
}

// A write far larger than the line holds, to a terminal that reads slowly all the while: it
// returns the whole count at once, and the event loop writes the queue out as the terminal takes
// it, every byte in order. Signals that come meanwhile (here with a handler that restarts
// nothing) lose nothing.
void TestSerialPort::longWriteToAReadingTerminal()
{
    QFETCH(bool, ptyDevice);
    QFETCH(bool, interrupted);
    Driver driver;
    const UniqueFd terminal = openWithTerminal(driver, ptyDevice);
    QVERIFY(terminal.valid());
    driver.OutputTimeout = 3000;

    struct sigaction interrupting {}, previous {};
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    QCOMPARE(::sigaction(SIGUSR1, &interrupting, &previous), 0);
    const auto restore = qScopeGuard([&] { ::sigaction(SIGUSR1, &previous, nullptr); });

    const QByteArray payload = pattern(1 << 20);
    std::atomic<bool> writing{true};
    QByteArray seen;
    std::thread reader([&] {
        const QDeadlineTimer deadline(10000);
        char buf[4096];
        while (seen.size() < payload.size() && !deadline.hasExpired()) {
            pollfd pfd{terminal.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 100) > 0) {
                const ssize_t n = ::read(terminal.get(), buf, sizeof buf);
                if (n > 0)
                    seen.append(buf, n);
            }
            ::usleep(200);   // slower than the writer: the line is full most of the time
        }
    });
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
        while (interrupted && writing.load()) {
            ::pthread_kill(writer, SIGUSR1);
            ::usleep(1000);
        }
    });
    int drained = 0;
    connect(&driver, &Driver::OnOutputDrained, this, [&] { ++drained; });
    const int written = driver.WriteData(payload.constData(), int(payload.size()));
    QTRY_COMPARE_WITH_TIMEOUT(driver.OutputPending(), 0, 10000);
    writing = false;
    interrupter.join();
    reader.join();
    QCOMPARE(written, int(payload.size()));
    QCOMPARE(drained, 1);
    QCOMPARE(seen.size(), payload.size());
    QVERIFY(seen == payload);
}

enum class LinkSetup { Fresh, NoRuntimeDir, StaleLinkToVictim, DirIsSymlink, DirTooOpen, DirOfOtherUser, NameTaken };

void TestSerialPort::ptyDevice_data()
{
    QTest::addColumn<LinkSetup>("setup");
    QTest::addColumn<QString>("reason");   // lastError() after {dir}, the link directory; empty: it opens
    QTest::newRow("fresh") << LinkSetup::Fresh << "";
    QTest::newRow("without XDG_RUNTIME_DIR") << LinkSetup::NoRuntimeDir << "";
    QTest::newRow("stale link to a victim file is replaced") << LinkSetup::StaleLinkToVictim << "";
    QTest::newRow("link directory is a symlink") << LinkSetup::DirIsSymlink << "{dir}: is a symbolic link";
    QTest::newRow("link directory open to others") << LinkSetup::DirTooOpen
                                                   << "{dir}: not private to this user (owner {uid}, mode 0777)";
    QTest::newRow("link directory of another user") << LinkSetup::DirOfOtherUser
                                                    << "{dir}: not private to this user (owner 65534, mode 0700)";
    QTest::newRow("name published by another gateway") << LinkSetup::NameTaken
                                                       << "{dir}/COM2: published by another gateway (process {pid})";
}

void TestSerialPort::ptyDevice()
{
    QFETCH(LinkSetup, setup);
    QFETCH(QString, reason);
    const bool opens = reason.isEmpty();
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // COM4 for the row in /tmp, so it cannot meet a gateway the user runs on COM2.
    Driver::TComPortNumber port = Driver::pnCOM2;
    QString linkDir = runtime.path() + "/kolvane";
    const QString victim = runtime.path() + "/victim";
    const QString elsewhere = runtime.path() + "/elsewhere";
    std::optional<Driver> other;

    switch (setup) {
    case LinkSetup::Fresh:
        break;
    case LinkSetup::NoRuntimeDir:
        qunsetenv("XDG_RUNTIME_DIR");
        port = Driver::pnCOM4;
        linkDir = QStringLiteral("/tmp/kolvane-%1").arg(::geteuid());
        break;
    case LinkSetup::StaleLinkToVictim: {
        makeDir(linkDir, 0700);
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
        file.close();
        QVERIFY(QFile::link(victim, linkDir + "/COM2"));
        break;
    }
    case LinkSetup::DirIsSymlink:
        makeDir(elsewhere, 0700);
        QVERIFY(QFile::link(elsewhere, linkDir));
        break;
    case LinkSetup::DirTooOpen:
        makeDir(linkDir, 0777);
        break;
    case LinkSetup::DirOfOtherUser:
        if (::geteuid() != 0)
            QSKIP("needs root to give the directory away");
        makeDir(linkDir, 0700);
        QCOMPARE(::chown(QFile::encodeName(linkDir).constData(), 65534, 65534), 0);
        break;
    case LinkSetup::NameTaken:
        other.emplace();
        useLine(*other, "pty");
        QVERIFY(other->OpenPort());
        break;
    }

    Driver driver;
    useLine(driver, "pty", port);
    Receiver rx(driver);
    QCOMPARE(driver.OpenPort(), opens);
    QCOMPARE(driver.Connected(), opens);
    const QString link = linkDir + QStringLiteral("/COM%1").arg(int(port) + 1);
    if (!opens) {
        QCOMPARE(driver.lastError(), "COM2 (pty): " + QString(reason)
                                                          .replace("{dir}", linkDir)
                                                          .replace("{uid}", QString::number(::geteuid()))
                                                          .replace("{pid}", QString::number(::getpid())));
        QVERIFY(driver.publishedPtyPath().isEmpty());
        QVERIFY(QDir(elsewhere).isEmpty());
        if (setup == LinkSetup::NameTaken)
            QCOMPARE(QFileInfo(link).symLinkTarget(), QFileInfo(other->publishedPtyPath()).symLinkTarget());
        else
            QVERIFY(!QFileInfo(link).isSymLink());
        return;
    }

    QCOMPARE(driver.publishedPtyPath(), link);
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/"));
    if (setup == LinkSetup::StaleLinkToVictim) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious"));
    }

    // The terminal program comes, goes and comes back; the port lives on.
    const QByteArray linkPath = QFile::encodeName(link);
    for (const char* text : {"first", "second"}) {
        const QByteArray word(text);
        UniqueFd terminal(::open(linkPath.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        QVERIFY(terminal.valid());
        rx.bytes.clear();
        QVERIFY(writeBytes(terminal.get(), word));
        QTRY_COMPARE_WITH_TIMEOUT(rx.bytes, word, 5000);
        QCOMPARE(driver.WriteData(word.constData(), int(word.size())), int(word.size()));
        QCOMPARE(readBytes(terminal.get(), word.size()), word);
        terminal.reset();
        QTest::qWait(50);
        QVERIFY(driver.Connected());
        QCOMPARE(driver.publishedPtyPath(), link);
    }

    driver.ClosePort();
    QVERIFY(driver.publishedPtyPath().isEmpty());
    QVERIFY(!QFileInfo(link).isSymLink());
}

namespace {

// A USB adapter as udev shows it: a pty pair whose slave is published under a by-id-like link.
// Pulled out: the master closes (the line reads EIO) and the link goes. Plugged in: a new pty,
// and a link at the same path, made in place or renamed into it as udev does.
struct Adapter {
    QString link;
    Line line;

    bool plug(bool byRename)
    {
        line = openLine();
        if (line.slave.isEmpty())
            return false;
        const QByteArray path = QFile::encodeName(link);
        const QByteArray made = byRename ? path + ".tmp" : path;
        return ::symlink(QFile::encodeName(line.slave).constData(), made.constData()) == 0
               && (!byRename || ::rename(made.constData(), path.constData()) == 0);
    }
    void unplug()
    {
        line.master.reset();
        ::unlink(QFile::encodeName(link).constData());
    }
};

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

struct DeviceEvents {
    int lost = 0;
    int back = 0;
    QString reason;
    explicit DeviceEvents(Driver& driver)
    {
        QObject::connect(&driver, &Driver::OnDeviceLost, &driver, [this](const QString& why) {
            ++lost;
            reason = why;
        });
        QObject::connect(&driver, &Driver::OnDeviceBack, &driver, [this] { ++back; });
    }
};

// Bytes go both ways between the driver and the terminal's end.
bool exchange(Driver& driver, Receiver& rx, int master, const QByteArray& word)
{
    rx.bytes.clear();
    if (driver.WriteData(word.constData(), int(word.size())) != word.size() || readBytes(master, word.size()) != word)
        return false;
    return writeBytes(master, word) && spinUntil([&] { return rx.bytes == word; });
}

}  // namespace

void TestSerialPort::vanishedDevice_data()
{
    QTest::addColumn<bool>("writeFirst");
    QTest::newRow("noticed by reading") << false;
    QTest::newRow("noticed by a write") << true;
}

// A USB adapter pulled out: the test closes the master under the driver's slave.
void TestSerialPort::vanishedDevice()
{
    QFETCH(bool, writeFirst);
    Line line = openLine();
    Driver driver;
    useLine(driver, line.slave);
    driver.OutputTimeout = 10000;
    Receiver rx(driver);
    DeviceEvents events(driver);
    QVERIFY(driver.OpenPort());
    QVERIFY(writeBytes(line.master.get(), "before"));
    QTRY_COMPARE_WITH_TIMEOUT(rx.bytes, QByteArray("before"), 5000);

    line.master.reset();
    if (writeFirst)
        QCOMPARE(driver.WriteData("lost", 4), 0);
    QTest::qWait(100);
    const double cpuBefore = cpuSeconds();
    QTest::qWait(1000);
    const double busy = cpuSeconds() - cpuBefore;
    QVERIFY2(busy < 0.5, qPrintable(QString("%1 s of CPU in 1 s after the device vanished").arg(busy)));

    QVERIFY(driver.Connected());
    QVERIFY2(driver.lastError().startsWith(line.slave + ": device lost ("), qPrintable(driver.lastError()));
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(driver.WriteData("lost", 4), 0);
    QVERIFY2(waited.elapsed() < driver.OutputTimeout / 2, "WriteData waited out OutputTimeout on a vanished device");
    QCOMPARE(rx.sizes.size(), 1);
    QCOMPARE(events.lost, 1);
    // A /dev/pts number names one pty's life: the next pty to get it is not this line.
    QVERIFY(!driver.WaitingForDevice());

    driver.ClosePort();
    QVERIFY(!driver.Connected());
}

// The adapter is pulled out and plugged back, a hundred times: each loss is told with its reason,
// the descriptor is let go, nothing runs while the device is gone, and each return re-opens the
// same path with the same claims (its lock file too), with bytes flowing both ways again.
// Descriptors stay flat over the cycles.
void TestSerialPort::deviceUnpluggedAndBack()
{
    QTemporaryDir dev;
    QVERIFY(dev.isValid());
    QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
    Adapter adapter{dev.filePath("serial/by-id/usb-Kolvane_Adapter_0001-if00-port0"), {}};
    QVERIFY(adapter.plug(false));
    Driver driver;
    useLine(driver, adapter.link);
    driver.ComPortSpeed = Driver::br19200;
    Receiver rx(driver);
    DeviceEvents events(driver);
    QVERIFY2(driver.OpenPort(), qPrintable(driver.lastError()));
    QCOMPARE(driver.devicePath(), adapter.link);
    QVERIFY(exchange(driver, rx, adapter.line.master.get(), "first"));

    adapter.unplug();
    QVERIFY(spinUntil([&] { return events.lost == 1; }));
    // A pulled USB adapter reads EIO; a pty whose master closed reads the end, a hang-up.
    QVERIFY2(events.reason == "Input/output error" || events.reason == "hung up", qPrintable(events.reason));
    QCOMPARE(driver.lastError(), adapter.link + ": device lost (" + events.reason + ")");
    QVERIFY(driver.Connected());
    QVERIFY(driver.WaitingForDevice());
    QCOMPARE(driver.WriteData("gone", 4), 0);
    QVERIFY(QDir(m_locks.path()).isEmpty());   // the lock went with the descriptor
    const double cpuBefore = cpuSeconds();
    QTest::qWait(500);
    const double busy = cpuSeconds() - cpuBefore;
    QVERIFY2(busy < 0.2, qPrintable(QString("%1 s of CPU in 0.5 s while the device was gone").arg(busy)));
    const int fdsGone = openDescriptors();

    constexpr int kCycles = 100, kSpan = 20;
    double firstSpan = 0, lastSpan = 0;   // CPU seconds of the first and of the last cycles
    double spanStart = cpuSeconds();
    for (int i = 1; i <= kCycles; ++i) {
        if (i == kCycles - kSpan + 1)
            spanStart = cpuSeconds();
        QVERIFY(adapter.plug(i % 2 == 0));
        QVERIFY2(spinUntil([&] { return events.back == i; }), qPrintable(QString("cycle %1: %2").arg(i).arg(driver.lastError())));
        QVERIFY(!driver.WaitingForDevice());
        QVERIFY(driver.lastError().isEmpty());
        const termios2 tio = slaveSettings(adapter.line.master.get());
        QCOMPARE(tio.c_ospeed, 19200u);   // the same line settings
        QVERIFY(QFileInfo::exists(m_locks.filePath("LCK.." + QFileInfo(adapter.line.slave).fileName())));
        QVERIFY2(exchange(driver, rx, adapter.line.master.get(), "cycle " + QByteArray::number(i)), qPrintable(QString("cycle %1").arg(i)));
        adapter.unplug();
        QVERIFY2(spinUntil([&] { return events.lost == i + 1; }), qPrintable(QString("cycle %1").arg(i)));
        if (i == kSpan)
            firstSpan = cpuSeconds() - spanStart;
    }
    lastSpan = cpuSeconds() - spanStart;
    qInfo("%d unplug cycles: %.2f ms of CPU a cycle over the first %d, %.2f ms over the last; %d descriptors while gone",
          kCycles, 1000 * firstSpan / kSpan, kSpan, 1000 * lastSpan / kSpan, fdsGone);
    QCOMPARE(openDescriptors(), fdsGone);
    QVERIFY2(lastSpan < 2 * firstSpan + 0.1,
             qPrintable(QString("CPU of %1 cycles: %2 s at first, %3 s at the end").arg(kSpan).arg(firstSpan).arg(lastSpan)));
    QCOMPARE(rx.sizes.size() > 0, true);

    driver.ClosePort();
    QVERIFY(!driver.WaitingForDevice());
    QVERIFY(!driver.Connected());
    QVERIFY(adapter.plug(false));
    QTest::qWait(100);
    QCOMPARE(events.back, kCycles);   // closed: not re-opened
}

// A device missing at start, in a folder that does not exist yet either (udev makes
// /dev/serial/by-id with the first adapter): the open says Missing, and once waited for, the
// device is opened when its link appears. A device that exists but cannot be used says Refused.
void TestSerialPort::deviceMissingAtStart()
{
    QTemporaryDir dev;
    QVERIFY(dev.isValid());
    Adapter adapter{dev.filePath("serial/by-id/usb-Kolvane_Adapter_0002-if00"), {}};
    Driver driver;
    useLine(driver, adapter.link);
    Receiver rx(driver);
    DeviceEvents events(driver);
    QVERIFY(!driver.OpenPort());
    QCOMPARE(driver.lastOpenFailure(), Driver::OpenFailure::Missing);
    QCOMPARE(driver.lastError(), adapter.link + ": No such file or directory");
    QVERIFY(!driver.WaitingForDevice());
    driver.WaitForDevice();
    QVERIFY(driver.WaitingForDevice());
    QVERIFY(!driver.Connected());

    QVERIFY(QDir(dev.path()).mkpath("serial"));
    QTest::qWait(50);
    QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
    QTest::qWait(50);
    QVERIFY(adapter.plug(true));
    QVERIFY2(spinUntil([&] { return events.back == 1; }), qPrintable(driver.lastError()));
    QVERIFY(driver.Connected());
    QVERIFY(!driver.WaitingForDevice());
    QCOMPARE(driver.lastOpenFailure(), Driver::OpenFailure::None);
    QVERIFY(exchange(driver, rx, adapter.line.master.get(), "hello"));
    QCOMPARE(events.lost, 0);

    Driver refused;
    useLine(refused, "/dev/null");
    QVERIFY(!refused.OpenPort());
    QCOMPARE(refused.lastOpenFailure(), Driver::OpenFailure::Refused);
}

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
