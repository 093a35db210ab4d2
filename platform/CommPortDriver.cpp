// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial port component. One I/O path per platform:
//
// Linux: the tty is opened here with open(2) (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) and owned
// by a UniqueFd; the "pty" device is a PtyDevice whose master takes the tty's place. A tty gets
//   - the claim: no live uucp lock file (minicom, cu, QSerialPort), our flock() (picocom's, which
//     holds against root where TIOCEXCL does not), and no other process with the device open, found
//     the way fuser finds it, so a getty or a terminal program that took no lock keeps us out too;
//   - the line settings through TCSETS2 (termios2, for 14400 and 56000 baud), raw; the settings it
//     had are put back at close.
// Either descriptor then gets
//   - one QSocketNotifier for input; each readable event reads up to kReadSize bytes and hands them
//     to OnReceiveData in blocks of at most kInBufSize. While a block is handled, a nested event
//     loop in the handler (a modal box) never delivers a later one: the notifier is turned off the
//     first time such a loop wakes it, and on again when the handler returns. A session counter
//     ends delivery when the handler closes the port;
//   - writes with write(2) only, never the event loop, so no handler starts while a write waits.
//     What the line cannot take at once goes in a write that sleeps in the kernel (the descriptor
//     blocking for that write alone), cut short by a timer's signal once the line took nothing
//     for OutputTimeout; where no such timer can be had, poll(2) waits for room instead.
//     A write that waited OutputTimeout in vain leaves the link stalled: later writes only try
//     without waiting until the line takes a byte again.
// A device that goes away (EIO, hang-up, end of file) is let go at once: no more reading, writes
// dropped without waiting, no busy notifier. The port stays open for the gateway until ClosePort.
//
// Windows: QSerialPort on COM1..COM4, with one busy flag as the guard around delivery and writes.
//
// The termios headers (here the kernel's asm/termbits.h) are included in this file and nowhere else
// in the product; PtyDevice gets its slave set raw from here.
#include "CommPortDriver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <utility>

#ifdef Q_OS_WIN
#include <QSerialPort>
#else
#include "PosixFile.h"
#include "PtyDevice.h"

// The kernel's own termios2: glibc's termios cannot express 14400 or 56000 baud,
// TCSETS2 with BOTHER can. It replaces <termios.h> in this file.
#include <asm/termbits.h>
#include <cerrno>
#include <csignal>
#include <optional>
#include <cstring>
#include <string.h>   // explicit_bzero
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

const QString kPtyDevice = QStringLiteral("pty");

QString portName(int index)
{
    return QStringLiteral("COM%1").arg(index + 1);
}

} // namespace

#ifndef Q_OS_WIN
namespace {

// Directories where uucp-style lock files live (minicom, cu, QSerialPort).
const char* const kLockDirectories[] = {"/var/lock", "/run/lock", "/var/spool/lock", "/var/spool/locks",
                                        "/var/spool/uucp", "/etc/locks", "/tmp"};

// Pty slaves have majors 136..143 (256 minors each); the master multiplexer is 5:2.
constexpr unsigned kPtySlaveMajor = 136, kPtySlaveMajors = 8;
constexpr unsigned kPtyMultiplexerMajor = 5, kPtyMultiplexerMinor = 2;


tcflag_t standardSpeedBits(quint32 baud)
{
    switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return BOTHER;  // the speed goes as a number in c_ospeed
    }
}

tcflag_t sizeBits(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t parityBits(char letter)
{
    switch (letter) {
    case 'o': return PARENB | PARODD;
    case 'e': return PARENB;
    case 'm': return PARENB | PARODD | CMSPAR;
    case 's': return PARENB | CMSPAR;
    default: return 0;
    }
}

// cfmakeraw() for termios2: bytes pass untranslated both ways, zero bytes and breaks included.
void makeRaw(termios2& tio)
{
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // VMIN 1: a non-blocking read of an idle line says EAGAIN; with VMIN 0 it would return 0,
    // which is what a hung-up line returns.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

// The slave of our own pty, raw from the start, so a terminal program that sets nothing itself
// sees the bytes exactly as the gateway sends them.
bool makeSlaveRaw(int fd)
{
    termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    makeRaw(tio);
    tio.c_cflag = (tio.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

// A uucp lock file names the holder's pid, in ASCII (minicom, QSerialPort) or as
// a binary int (old Kermit). Only a regular file is one: anyone may write /tmp, and a FIFO planted
// under the lock's name would hang a blocking open, a tty (or a symlink to one) the read. Such an
// entry, and any symlink, names no holder.
qint64 lockHolder(const QString& path)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char bytes[64];
    ssize_t n;
    do
        n = ::read(fd.get(), bytes, sizeof bytes);
    while (n < 0 && errno == EINTR);
    const QByteArray head(bytes, qMax<ssize_t>(n, 0));
    if (head.size() == int(sizeof(int)) && !QChar::isPrint(uchar(head[0]))) {
        int pid = 0;
        memcpy(&pid, head.constData(), sizeof pid);
        return pid;
    }
    bool ok = false;
    const qint64 pid = head.split('\n').value(0).trimmed().toLongLong(&ok);
    return ok ? pid : 0;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString processText(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid) : QStringLiteral("process %1 (%2)").arg(pid).arg(name);
}

// The live holder of a lock file for the device, and that file; {0, {}} when there is none. The
// name is the device's base name (minicom) or its path below /dev with '/' as '_' (QSerialPort).
std::pair<qint64, QString> lockFileHolder(const QString& device)
{
    QString path = QFileInfo(device).canonicalFilePath();
    if (path.isEmpty())
        path = device;
    QStringList names{QStringLiteral("LCK..") + QFileInfo(path).fileName()};
    if (path.startsWith(QStringLiteral("/dev/")))
        names << QStringLiteral("LCK..") + path.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : kLockDirectories)
        for (const QString& name : names) {
            const QString file = QFile::decodeName(dir) + QLatin1Char('/') + name;
            const qint64 pid = lockHolder(file);
            if (processAlive(pid))
                return {pid, file};
        }
    return {0, {}};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle openDirectory(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (fd >= 0 && !dir)
        ::close(fd);
    return dir;
}

// The pty index of a master descriptor, from its fdinfo; -1 when it is none.
int masterIndex(qint64 pid, const char* fd)
{
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(QLatin1String(fd)));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : info.readAll().split('\n'))
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toInt();
    return -1;
}

// Another process that has the device `own` open, found as fuser finds it: every descriptor under
// /proc/PID/fd that names something in /dev is compared with ours by st_rdev, and for a pty slave
// also by st_dev, since every devpts instance numbers its slaves from 0. Only links into /dev are
// stat()ed: a stat of a file on a hung network or FUSE mount would hang us.
// A process that also holds the pty's master is the far end of the line (socat's null-modem pair,
// a test harness), not a competitor: it keeps the slave open only so the master never sees a
// hang-up. Processes whose descriptors we may not read are not seen (fuser as non-root neither).
// Returns 0 when there is none.
qint64 otherHolder(const struct stat& own)
{
#ifdef Q_OS_LINUX
    if (!S_ISCHR(own.st_mode))
        return 0;
    const unsigned ownMajor = major(own.st_rdev);
    const bool ptySlave = ownMajor >= kPtySlaveMajor && ownMajor < kPtySlaveMajor + kPtySlaveMajors;
    const int ptyIndex = ptySlave ? int((ownMajor - kPtySlaveMajor) * 256 + minor(own.st_rdev)) : -1;

    const DirHandle proc = openDirectory("/proc");
    if (!proc)
        return 0;
    const qint64 self = ::getpid();
    while (const dirent* process = ::readdir(proc.get())) {
        bool numeric = false;
        const qint64 pid = QByteArray(process->d_name).toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const DirHandle fds = openDirectory("/proc/" + QByteArray::number(pid) + "/fd");
        if (!fds)
            continue;
        bool holdsDevice = false, holdsMaster = false;
        while (const dirent* entry = ::readdir(fds.get())) {
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
            if (n <= 5 || std::memcmp(target, "/dev/", 5) != 0)
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode))
                continue;
            if (st.st_rdev == own.st_rdev && (!ptySlave || st.st_dev == own.st_dev))
                holdsDevice = true;
            else if (ptySlave && major(st.st_rdev) == kPtyMultiplexerMajor && minor(st.st_rdev) == kPtyMultiplexerMinor
                     && masterIndex(pid, entry->d_name) == ptyIndex)
                holdsMaster = true;
        }
        if (holdsDevice && !holdsMaster)
            return pid;
    }
#else
    Q_UNUSED(own);
#endif
    return 0;
}

qint64 otherHolder(int fd)
{
    struct stat own {};
    return ::fstat(fd, &own) == 0 ? otherHolder(own) : 0;
}

qint64 otherHolder(const QString& device)
{
    struct stat own {};
    return ::stat(QFile::encodeName(device).constData(), &own) == 0 ? otherHolder(own) : 0;
}

// Bounds a write that sleeps in the kernel: a timer of the writing thread whose signal interrupts
// the write. Its handler does nothing and is set without SA_RESTART, so the write comes back with
// what it wrote so far, or with EINTR when it wrote nothing. Made only where the signal is free (no
// handler of anyone else on it); the timer reaches the thread that made it and no other.
class WriteAlarm {
public:
    static std::unique_ptr<WriteAlarm> make()
    {
        const int signalNumber = SIGRTMIN + kSignalOffset;
        if (!claimSignal(signalNumber))
            return {};
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        if (::pthread_sigmask(SIG_UNBLOCK, &only, nullptr) != 0)
            return {};
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signalNumber;
        event._sigev_un._tid = ::gettid();
        timer_t timer {};
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
            return {};
        return std::unique_ptr<WriteAlarm>(new WriteAlarm(timer, ::pthread_self()));
    }
    ~WriteAlarm() { ::timer_delete(m_timer); }
    WriteAlarm(const WriteAlarm&) = delete;
    WriteAlarm& operator=(const WriteAlarm&) = delete;

    bool onThisThread() const { return ::pthread_equal(::pthread_self(), m_thread) != 0; }
    // Rings ms from now, then every kRepeatMs until disarmed; 0 disarms. A thread descheduled
    // between the arming and the write takes the first ring before the write sleeps, and only a
    // later one ends that sleep. The deadline is taken before the timer starts: at any ring, it
    // has passed.
    bool set(int ms)
    {
        m_deadline = QDeadlineTimer(ms, Qt::PreciseTimer);
        itimerspec when {};
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = long(ms % 1000) * 1000000L;
        if (ms > 0)
            when.it_interval.tv_nsec = kRepeatMs * 1000000L;
        return ::timer_settime(m_timer, 0, &when, nullptr) == 0;
    }
    // The time set is up: a signal now is the alarm, not another's (a stop request).
    bool rang() const { return m_deadline.hasExpired(); }

private:
    static constexpr int kSignalOffset = 3;   // glibc keeps the lowest real-time signals for itself
    static constexpr long kRepeatMs = 50;

    WriteAlarm(timer_t timer, pthread_t thread) : m_timer(timer), m_thread(thread) {}

    static void ring(int) {}
    static bool claimSignal(int signalNumber)
    {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0)
            return false;
        if (current.sa_handler == &ring)
            return true;
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO))
            return false;
        struct sigaction action {};
        action.sa_handler = &ring;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;   // no SA_RESTART: the write must come back when the alarm rings
        return ::sigaction(signalNumber, &action, nullptr) == 0;
    }

    timer_t m_timer;
    pthread_t m_thread;   // the thread the timer's signal reaches
    QDeadlineTimer m_deadline;
};

} // namespace

// The device behind an open port: a tty opened here, or the pseudo-terminal made for "pty".
struct TCommPortDriver::Port {
    QString name;   // the device path, or "COM2 (pty)", for messages
    UniqueFd tty;
    std::unique_ptr<PtyDevice> pty;
    QPointer<QSocketNotifier> reader;
    std::optional<termios2> original;   // the tty's settings before ours, put back at close
    std::unique_ptr<WriteAlarm> alarm;  // bounds a sleeping write; made at the first one
    bool alarmTried = false;            // make() was asked (it may have said no)
    int fileFlags = -1;                 // fd()'s status flags (O_NONBLOCK set), read at the first sleeping write

    int fd() const { return pty ? pty->masterFd() : tty.get(); }
};

const quint32 TCommPortDriver::kLineCflagMask = CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
const quint32 TCommPortDriver::kLineIflagMask = IXON | IXOFF | IXANY | INPCK;
#else
// The device behind an open port on Windows.
struct TCommPortDriver::Port {
    QPointer<QSerialPort> serial;
    bool busy = false;          // OnReceiveData or WriteData is running: no delivery now
    bool readPending = false;   // input came meanwhile; delivered once the port is free again
};

const quint32 TCommPortDriver::kLineCflagMask = 0;
const quint32 TCommPortDriver::kLineIflagMask = 0;
#endif

TCommPortDriver::TCommPortDriver(QObject* parent) : QObject(parent)
{
    for (int i = 0; i < kComPortCount; ++i)
        m_devices[i] = defaultComDevice(i);
}

TCommPortDriver::~TCommPortDriver()
{
    ClosePort();
}

void TCommPortDriver::setComDevice(int index, const QString& device)
{
    if (index >= 0 && index < kComPortCount)
        m_devices[index] = device;
}

QString TCommPortDriver::comDevice(int index) const
{
    return index >= 0 && index < kComPortCount ? m_devices[index] : QString();
}

QString TCommPortDriver::defaultComDevice(int index)
{
    if (index < 0 || index >= kComPortCount)
        return {};
    const std::string_view device = product::kDefaultComDevices[std::size_t(index)];
    return QString::fromUtf8(device.data(), qsizetype(device.size()));
}

bool TCommPortDriver::OpenPort()
{
    if (m_open)
        return true;
    if (ComPort < pnCOM1 || ComPort > pnCOM4)
        return fail(QStringLiteral("no COM port selected"));
    const QString device = m_devices[ComPort];
    if (device.isEmpty())
        return fail(portName(ComPort) + QStringLiteral(": no device set"));
    const bool opened = device.compare(kPtyDevice, Qt::CaseInsensitive) == 0 ? openPty() : openDevice(device);
    if (!opened) {
        m_port.reset();
        return false;
    }
    m_lastError.clear();
    m_stalled = false;
    m_open = true;
    startReading();
    return true;
}

void TCommPortDriver::ClosePort()
{
    if (!m_open)
        return;
    m_open = false;
    ++m_session;
    releaseDevice();
    m_stalled = false;
}

bool TCommPortDriver::fail(const QString& reason)
{
    m_lastError = reason;
    return false;
}

void TCommPortDriver::loseDevice(const QString& reason)
{
    // The port stays open for the gateway (Connected() is true until ClosePort),
    // but with nothing behind it: writes are dropped at once, no events come.
    m_lastError = reason;
    releaseDevice();
}

#ifndef Q_OS_WIN

QString TCommPortDriver::publishedPtyPath() const
{
    return m_port && m_port->pty ? m_port->pty->linkPath() : QString();
}

TCommPortDriver::LineFlags TCommPortDriver::lineFlags() const
{
    LineFlags flags;
    for (const auto& entry : kBaudRates)
        if (entry.rate == ComPortSpeed)
            flags.baud = quint32(entry.baud);
    int dataBits = 8;
    for (const auto& entry : kDataBits)
        if (entry.bits == ComPortDataBits)
            dataBits = entry.count;
    char parity = 'n';
    for (const auto& entry : kParities)
        if (entry.parity == ComPortParity)
            parity = entry.letter;

    // CLOCAL: a terminal that drops DCD must not hang up the gateway's port.
    flags.cflag = standardSpeedBits(flags.baud) | sizeBits(dataBits) | parityBits(parity) | CLOCAL | CREAD;
    // termios has no 1.5 stop bits; a UART gives 1.5 for CSTOPB with 5 data bits.
    if (ComPortStopBits != sb1BITS)
        flags.cflag |= CSTOPB;
    if (ComPortHwHandshaking == hhRTSCTS)
        flags.cflag |= CRTSCTS;
    if (ComPortSwHandshaking == shXONXOFF)
        flags.iflag |= IXON | IXOFF;
    return flags;
}

bool TCommPortDriver::openDevice(const QString& device)
{
    if (const auto [pid, lockFile] = lockFileHolder(device); pid != 0)
        return fail(device + QStringLiteral(": held by ") + processText(pid) + QStringLiteral(", lock file ") + lockFile);

    auto port = std::make_unique<Port>();
    port->name = device;
    port->tty.reset(::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port->tty.valid()) {
        const int error = errno;
        // EBUSY: another program set TIOCEXCL; name it when we can.
        const qint64 holder = error == EBUSY ? otherHolder(device) : 0;
        return fail(device + QStringLiteral(": ") + (holder ? QStringLiteral("held by ") + processText(holder) : osErrorText(error)));
    }
    const int fd = port->tty.get();
    termios2 original {};
    if (::ioctl(fd, TCGETS2, &original) != 0)
        return fail(device + QStringLiteral(": not a terminal device"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const qint64 holder = otherHolder(fd);
        return fail(device + (holder ? QStringLiteral(": held by ") + processText(holder)
                                     : QStringLiteral(": locked (flock) by another user of the device")));
    }
    if (const qint64 holder = otherHolder(fd))
        return fail(device + QStringLiteral(": held by ") + processText(holder));

    const LineFlags flags = lineFlags();
    termios2 tio = original;
    makeRaw(tio);
    tio.c_cflag = (tio.c_cflag & ~kLineCflagMask) | flags.cflag;
    tio.c_iflag = (tio.c_iflag & ~kLineIflagMask) | flags.iflag;
    tio.c_ispeed = tio.c_ospeed = flags.baud;
    tio.c_cc[VSTART] = kXon;
    tio.c_cc[VSTOP] = kXoff;
    if (flags.baud == 0 || ::ioctl(fd, TCSETS2, &tio) != 0)
        return fail(device + QStringLiteral(": line settings refused: ") + osErrorText(errno));
    port->original = original;

    // Modem lines: a pty has none, so failures here are not failures to open.
    int dtr = TIOCM_DTR;
    ::ioctl(fd, EnableDTROnOpen ? TIOCMBIS : TIOCMBIC, &dtr);
    if (ComPortHwHandshaking == hhNONE) {
        int rts = TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &rts);
    }
    ::ioctl(fd, TCFLSH, TCIOFLUSH);
    m_port = std::move(port);
    return true;
}

bool TCommPortDriver::openPty()
{
    // Line settings mean nothing on a pty master; the terminal program sets its
    // own on the slave.
    auto port = std::make_unique<Port>();
    port->name = portName(ComPort) + QStringLiteral(" (pty)");
    port->pty = std::make_unique<PtyDevice>();
    if (!port->pty->open(portName(ComPort), makeSlaveRaw))
        return fail(port->name + QStringLiteral(": ") + port->pty->errorString());
    m_port = std::move(port);
    return true;
}

void TCommPortDriver::startReading()
{
    m_port->reader = new QSocketNotifier(qintptr(m_port->fd()), QSocketNotifier::Read, this);
    connect(m_port->reader, &QSocketNotifier::activated, this, &TCommPortDriver::onReadable);
}

void TCommPortDriver::onReadable()
{
    if (!m_port || !m_port->reader)
        return;
    if (m_delivering) {
        // Woken by a nested event loop in the handler (a modal box): a later block must not be
        // delivered before the one under way is handled, and a readable line must not keep that
        // loop busy. Off until the handler has returned.
        m_port->reader->setEnabled(false);
        return;
    }
    char input[kReadSize];
    const ssize_t n = ::read(m_port->fd(), input, sizeof input);
    const int error = errno;
    if (n < 0 && (error == EAGAIN || error == EINTR))
        return;
    if (n <= 0) {
        // A pulled adapter reads as EIO, a hung-up line as end of file.
        loseDevice(m_port->name + QStringLiteral(": device lost (") + (n < 0 ? osErrorText(error) : QStringLiteral("hung up")) + u')');
        return;
    }
    deliver(input, int(n));
    // What the terminal typed may be a password answered at an ssh prompt: nothing of it stays
    // behind in this stack memory once it has been handed on.
    explicit_bzero(input, std::size_t(n));
}

// One read, handed on in blocks of at most kInBufSize, in order. A handler that closes the port,
// or a write in it that loses the device, ends the delivery: the rest of the read goes as the
// device's input queue would have.
void TCommPortDriver::deliver(const char* input, int size)
{
    const QPointer<TCommPortDriver> self(this);
    const quint64 session = m_session;
    m_delivering = true;
    for (int offset = 0; offset < size && session == m_session && m_port; offset += kInBufSize) {
        emit OnReceiveData(input + offset, qMin(kInBufSize, size - offset));
        if (!self)
            return;
    }
    m_delivering = false;
    if (m_port && m_port->reader)
        m_port->reader->setEnabled(true);   // a no-op unless a nested loop turned it off
}

namespace {

// Waits while the tty's output queue shrinks: at most kDrainLimitMs in all, and no longer than
// kDrainStallMs without a byte going out (flow control holding the line, a dead cable).
// True when nothing is left (a pseudo-terminal's queue is always empty).
bool drainedWhileMoving(int fd)
{
    constexpr int kDrainLimitMs = 10000;
    constexpr int kDrainStallMs = 500;
    constexpr int kStepMs = 10;
    const QDeadlineTimer limit(kDrainLimitMs);
    QDeadlineTimer stall(kDrainStallMs);
    int previous = -1;
    int pending = 0;
    while (::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0) {
        if (limit.hasExpired())
            return false;
        if (pending != previous)
            stall.setRemainingTime(kDrainStallMs);
        else if (stall.hasExpired())
            return false;
        previous = pending;
        ::poll(nullptr, 0, kStepMs);
    }
    return true;
}

} // namespace

void TCommPortDriver::releaseDevice()
{
    if (!m_port)
        return;
    // This can run inside the notifier's own signal, so it is only deleted later;
    // the descriptor and its lock go now.
    if (m_port->reader) {
        m_port->reader->setEnabled(false);
        m_port->reader->deleteLater();
    }
    if (m_port->tty.valid()) {
        const int fd = m_port->tty.get();
        // close() waits for the output to drain for as long as the tty's closing time (30 s on a
        // UART or a USB adapter): longer than a supervisor waits for a stop when XOFF holds the
        // line. Let the output drain while it moves, then drop the rest.
        if (m_stalled || !drainedWhileMoving(fd))
            ::ioctl(fd, TCFLSH, TCOFLUSH);
        if (m_port->original)
            ::ioctl(fd, TCSETS2, &*m_port->original);
    }
    m_port.reset();
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !DataPtr || DataSize <= 0)
        return 0;
    return writeSome(static_cast<const char*>(DataPtr), DataSize, qMax(0, OutputTimeout));
}

// Writes until all is out or the line took nothing for timeoutMs; on a stalled link the first
// byte must go at once. Straight to the descriptor, with poll(2): nothing here runs the event loop.
int TCommPortDriver::writeSome(const char* bytes, int size, int timeoutMs)
{
    const int fd = m_port->fd();
    int written = 0;
    QDeadlineTimer patience(m_stalled ? 0 : timeoutMs);
    while (m_port && written < size) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        if (n > 0) {
            written += int(n);
            m_stalled = false;
            patience.setRemainingTime(timeoutMs);
            // A short write filled the device's buffer: the next write would only say EAGAIN.
            // The rest goes in one write that sleeps until the line has taken it; where that
            // cannot be made, wait for room at once (each write to a pty costs a buffer push).
            if (written < size && writeSleeping(fd, bytes, size, timeoutMs, written))
                break;
            if (written < size && !waitForRoom(fd, patience))
                break;
            continue;
        }
        const int error = errno;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && error != EAGAIN) {
            loseDevice(m_port->name + QStringLiteral(": device lost (") + osErrorText(error) + u')');
            break;
        }
        if (patience.hasExpired()) {
            m_stalled = true;  // flow control held the output too long: the rest is lost
            break;
        }
        if (!waitForRoom(fd, patience))
            break;
    }
    return written;
}

// The rest of a write that filled the device's buffer, from bytes[written] on, in writes that sleep
// in the kernel until the line has taken them: a burst then costs one system call, not a poll and a
// write each time the terminal takes a few kilobytes. The alarm ends a sleep in which the line took
// nothing for timeoutMs: the link is then stalled and the rest is lost, as after a wait in vain.
// False when no such write can be made here (no alarm on this thread): nothing was tried.
bool TCommPortDriver::writeSleeping(int fd, const char* bytes, int size, int timeoutMs, int& written)
{
    Port& port = *m_port;
    if (!std::exchange(port.alarmTried, true)) {
        port.alarm = WriteAlarm::make();
        port.fileFlags = ::fcntl(fd, F_GETFL);
    }
    if (!port.alarm || !port.alarm->onThisThread() || port.fileFlags < 0
        || ::fcntl(fd, F_SETFL, port.fileFlags & ~O_NONBLOCK) != 0)
        return false;
    int error = 0;
    bool armed = port.alarm->set(qMax(1, timeoutMs));
    while (armed && written < size) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        error = n < 0 ? errno : 0;
        if (n > 0) {
            written += int(n);   // the line took bytes: the whole patience again
            armed = written == size || port.alarm->set(qMax(1, timeoutMs));
        } else if (n < 0 && error == EINTR && !port.alarm->rang()) {
            continue;   // another signal (a stop request) ended the sleep; the alarm runs on
        } else {
            break;
        }
    }
    port.alarm->set(0);
    ::fcntl(fd, F_SETFL, port.fileFlags);
    // Rung, or no bound could be set. Room that the kernel made without waking the writer (a pty
    // moving its buffer on to the reader's side) is filled first, as a wait for room would see it.
    while (written < size && (error == 0 || error == EINTR)) {
        const ssize_t n = ::write(fd, bytes + written, size_t(size - written));
        error = n < 0 ? errno : EAGAIN;
        if (n > 0) {
            written += int(n);
            error = 0;
        }
    }
    if (written < size && error == EAGAIN)
        m_stalled = true;   // flow control held the output too long: the rest is lost
    else if (written < size)
        loseDevice(m_port->name + QStringLiteral(": device lost (") + osErrorText(error) + u')');
    return true;
}

// Waits until the device takes output again or patience runs out (the next write then finds out
// which). False when the wait itself failed: the device hung up or poll could not wait.
bool TCommPortDriver::waitForRoom(int fd, const QDeadlineTimer& patience)
{
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, int(qMax<qint64>(0, patience.remainingTime())));
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        loseDevice(m_port->name + QStringLiteral(": device lost (hung up)"));
        return false;
    }
    return ready >= 0 || errno == EINTR;
}

#else // Q_OS_WIN

QString TCommPortDriver::publishedPtyPath() const
{
    return {};
}

TCommPortDriver::LineFlags TCommPortDriver::lineFlags() const
{
    LineFlags flags;
    for (const auto& entry : kBaudRates)
        if (entry.rate == ComPortSpeed)
            flags.baud = quint32(entry.baud);
    return flags;
}

bool TCommPortDriver::openDevice(const QString& device)
{
    auto port = std::make_unique<Port>();
    port->serial = new QSerialPort(device, this);
    QSerialPort& serial = *port->serial;
    const LineFlags flags = lineFlags();
    serial.setBaudRate(qint32(flags.baud));
    serial.setDataBits(QSerialPort::DataBits(int(QSerialPort::Data5) + int(ComPortDataBits)));
    static constexpr QSerialPort::Parity kParity[] = {QSerialPort::NoParity, QSerialPort::OddParity, QSerialPort::EvenParity,
                                                      QSerialPort::MarkParity, QSerialPort::SpaceParity};
    serial.setParity(kParity[qBound(0, int(ComPortParity), 4)]);
    serial.setStopBits(ComPortStopBits == sb1BITS ? QSerialPort::OneStop
                       : ComPortStopBits == sb1HALFBITS ? QSerialPort::OneAndHalfStop : QSerialPort::TwoStop);
    // QSerialPort has one flow control; with both asked for, RTS/CTS is the one that holds.
    serial.setFlowControl(ComPortHwHandshaking == hhRTSCTS ? QSerialPort::HardwareControl
                          : ComPortSwHandshaking == shXONXOFF ? QSerialPort::SoftwareControl : QSerialPort::NoFlowControl);
    serial.setReadBufferSize(kInBufSize);
    // Windows opens COM ports exclusively: a port another program holds fails here.
    if (!serial.open(QIODevice::ReadWrite)) {
        const QString reason = device + QStringLiteral(": ") + serial.errorString();
        delete port->serial;
        return fail(reason);
    }
    serial.setDataTerminalReady(EnableDTROnOpen);
    serial.clear();
    m_port = std::move(port);
    return true;
}

bool TCommPortDriver::openPty()
{
    return fail(portName(ComPort) + QStringLiteral(": no pseudo-terminals on this system"));
}

void TCommPortDriver::startReading()
{
    QSerialPort* serial = m_port->serial;
    connect(serial, &QSerialPort::readyRead, this, &TCommPortDriver::onReadable);
    connect(serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error == QSerialPort::ResourceError && m_port && m_port->serial)
            loseDevice(m_port->serial->portName() + QStringLiteral(": device lost (") + m_port->serial->errorString() + u')');
    });
}

void TCommPortDriver::onReadable()
{
    if (!m_port || !m_port->serial)
        return;
    if (m_port->busy) {
        m_port->readPending = true;
        return;
    }
    const QPointer<TCommPortDriver> self(this);
    const quint64 session = m_session;
    char block[kInBufSize];
    m_port->busy = true;
    const qint64 n = m_port->serial->read(block, kInBufSize);
    if (n > 0)
        emit OnReceiveData(block, int(n));
    if (!self || session != m_session || !m_port)
        return;
    m_port->busy = false;
    if (std::exchange(m_port->readPending, false) || m_port->serial->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &TCommPortDriver::onReadable, Qt::QueuedConnection);
}

void TCommPortDriver::releaseDevice()
{
    if (!m_port)
        return;
    if (QSerialPort* serial = m_port->serial) {
        disconnect(serial, nullptr, this, nullptr);
        if (m_stalled)
            serial->clear(QSerialPort::Output);
        serial->close();
        serial->deleteLater();
    }
    m_port.reset();
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !m_port->serial || !DataPtr || DataSize <= 0)
        return 0;
    return writeSome(static_cast<const char*>(DataPtr), DataSize, qMax(0, OutputTimeout));
}

// waitForBytesWritten reads and may emit readyRead: the busy flag holds that input back until the
// write is over, as the notifier being off does on Linux.
int TCommPortDriver::writeSome(const char* bytes, int size, int timeoutMs)
{
    QSerialPort* serial = m_port->serial;
    const bool wasBusy = std::exchange(m_port->busy, true);
    const qint64 queuedBefore = serial->bytesToWrite();
    serial->write(bytes, size);
    int timeout = m_stalled ? 0 : timeoutMs;
    qint64 left = serial->bytesToWrite();
    while (m_port && left > queuedBefore && serial->waitForBytesWritten(timeout)) {
        m_stalled = false;
        timeout = timeoutMs;
        left = serial->bytesToWrite();
    }
    if (!m_port)
        return 0;  // the device went while we waited
    int written = size;
    if (left > queuedBefore) {
        m_stalled = true;
        serial->clear(QSerialPort::Output);  // the rest of this write is lost
        written = int(qMax<qint64>(0, size - (left - queuedBefore)));
    }
    m_port->busy = wasBusy;
    if (!wasBusy && std::exchange(m_port->readPending, false))
        QMetaObject::invokeMethod(this, &TCommPortDriver::onReadable, Qt::QueuedConnection);
    return written;
}

#endif
