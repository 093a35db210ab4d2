#include "CommPortDriver.h"

#include "PtyDevice.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>

// The kernel's own termios2: glibc's termios cannot express 14400 or 56000 baud,
// TCSETS2 with BOTHER can. It replaces <termios.h> in this file.
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const QString kPtyDevice = QStringLiteral("pty");

// Directories where uucp-style lock files live (minicom, cu, QSerialPort).
const char* const kLockDirectories[] = {"/var/lock", "/run/lock", "/var/spool/lock", "/var/spool/locks",
                                        "/var/spool/uucp", "/etc/locks", "/tmp"};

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

// A uucp lock file names the holder's pid, in ASCII (minicom, QSerialPort) or as
// a binary int (old Kermit).
qint64 lockHolder(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray head = file.read(64);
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

}  // namespace

const quint32 TCommPortDriver::kLineCflagMask = CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
const quint32 TCommPortDriver::kLineIflagMask = IXON | IXOFF | IXANY | INPCK;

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
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(index + 1);
#else
    return QStringLiteral("/dev/ttyS%1").arg(index);
#endif
}

QString TCommPortDriver::publishedPtyPath() const
{
    return m_pty ? m_pty->linkPath() : QString();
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

bool TCommPortDriver::OpenPort()
{
    if (m_open)
        return true;
    if (ComPort < pnCOM1 || ComPort > pnCOM4)
        return false;
    const QString device = m_devices[ComPort];
    m_open = device.compare(kPtyDevice, Qt::CaseInsensitive) == 0 ? openPty() : openSerial(device);
    return m_open;
}

void TCommPortDriver::ClosePort()
{
    if (!m_open)
        return;
    m_open = false;
    ++m_session;
    releaseDevice();
}

bool TCommPortDriver::heldByLockFile(const QString& device) const
{
    // QSerialPort honours only its own lock files, and root passes TIOCEXCL, so
    // the lock files of minicom, cu and friends are checked here. The name is
    // the device's base name (minicom) or its path below /dev with '/' as '_'
    // (QSerialPort).
    QString path = QFileInfo(device).canonicalFilePath();
    if (path.isEmpty())
        path = device;
    QStringList names{QStringLiteral("LCK..") + QFileInfo(path).fileName()};
    if (path.startsWith(QStringLiteral("/dev/")))
        names << QStringLiteral("LCK..") + path.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : kLockDirectories)
        for (const QString& name : names)
            if (processAlive(lockHolder(QFile::decodeName(dir) + QLatin1Char('/') + name)))
                return true;
    return false;
}

bool TCommPortDriver::openSerial(const QString& device)
{
    if (device.isEmpty() || heldByLockFile(device))
        return false;
    auto* port = new QSerialPort(device, this);
    if (!port->open(QIODevice::ReadWrite)) {
        delete port;
        return false;
    }
    const int fd = port->handle();
    // flock() is what picocom takes, and unlike TIOCEXCL it holds against root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !applyLineSettings(fd)) {
        port->close();
        delete port;
        return false;
    }
    connect(port, &QSerialPort::readyRead, this, &TCommPortDriver::onSerialReadable);
    connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        // A pulled adapter reads as EIO or end of file; QSerialPort would keep
        // reporting it from a notifier that never stops firing.
        if (error == QSerialPort::ReadError || error == QSerialPort::ResourceError)
            loseDevice();
    });
    m_serial = port;
    return true;
}

bool TCommPortDriver::applyLineSettings(int fd) const
{
    const LineFlags flags = lineFlags();
    struct termios2 tio {};
    if (flags.baud == 0 || ::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag = (tio.c_cflag & ~kLineCflagMask) | flags.cflag;
    tio.c_iflag = (tio.c_iflag & ~kLineIflagMask) | flags.iflag;
    tio.c_ispeed = tio.c_ospeed = flags.baud;
    tio.c_cc[VSTART] = kXon;
    tio.c_cc[VSTOP] = kXoff;
    if (::ioctl(fd, TCSETS2, &tio) != 0)
        return false;

    // Modem lines: a pty has none, so failures here are not failures to open.
    int dtr = TIOCM_DTR;
    ::ioctl(fd, EnableDTROnOpen ? TIOCMBIS : TIOCMBIC, &dtr);
    if (ComPortHwHandshaking == hhNONE) {
        int rts = TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &rts);
    }
    ::ioctl(fd, TCFLSH, TCIOFLUSH);
    return true;
}

bool TCommPortDriver::openPty()
{
    // Line settings mean nothing on a pty master; the terminal program sets its
    // own on the slave.
    auto pty = std::make_unique<PtyDevice>();
    if (!pty->open(QStringLiteral("COM%1").arg(int(ComPort) + 1)))
        return false;
    m_ptyNotifier = new QSocketNotifier(qintptr(pty->masterFd()), QSocketNotifier::Read, this);
    connect(m_ptyNotifier, &QSocketNotifier::activated, this, &TCommPortDriver::onPtyReadable);
    m_pty = std::move(pty);
    return true;
}

void TCommPortDriver::onSerialReadable()
{
    // QSerialPort does not emit readyRead again while we are inside it, so a
    // nested event loop in the handler cannot start a second delivery.
    const QPointer<TCommPortDriver> self(this);
    const quint64 session = m_session;
    char block[kInBufSize];
    while (m_serial && m_serial->bytesAvailable() > 0) {
        const qint64 n = m_serial->read(block, kInBufSize);
        if (n <= 0)
            return;
        emit OnReceiveData(block, int(n));
        if (!self || session != m_session)
            return;
    }
}

void TCommPortDriver::onPtyReadable()
{
    if (!m_pty || !m_ptyNotifier)
        return;
    // Off while the handler runs: a nested event loop in it must not deliver a
    // later block before this one is handled.
    m_ptyNotifier->setEnabled(false);
    char block[kInBufSize];
    const ssize_t n = ::read(m_pty->masterFd(), block, sizeof block);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        m_ptyNotifier->setEnabled(true);
        return;
    }
    if (n <= 0) {
        loseDevice();
        return;
    }
    const QPointer<TCommPortDriver> self(this);
    const quint64 session = m_session;
    emit OnReceiveData(block, int(n));
    if (self && session == m_session && m_ptyNotifier)
        m_ptyNotifier->setEnabled(true);
}

void TCommPortDriver::loseDevice()
{
    // The port stays open for the gateway (Connected() is true until ClosePort),
    // but with nothing behind it: writes are dropped at once, no events come.
    releaseDevice();
}

void TCommPortDriver::releaseDevice()
{
    // This can run inside a notifier's or QSerialPort's own signal, so the
    // objects are only deleted later; the descriptor and locks go now.
    if (m_ptyNotifier) {
        m_ptyNotifier->setEnabled(false);
        m_ptyNotifier->deleteLater();
        m_ptyNotifier = nullptr;
    }
    m_pty.reset();
    if (m_serial) {
        disconnect(m_serial, nullptr, this, nullptr);
        m_serial->close();
        m_serial->deleteLater();
        m_serial = nullptr;
    }
}

int TCommPortDriver::portFd() const
{
    if (m_serial)
        return m_serial->handle();
    return m_pty ? m_pty->masterFd() : -1;
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !DataPtr || DataSize <= 0)
        return 0;
    // Written straight to the descriptor: QSerialPort's waitForBytesWritten would
    // read and emit readyRead while we wait, re-entering the caller's handler.
    const int fd = portFd();
    const auto* bytes = static_cast<const char*>(DataPtr);
    int written = 0;
    const int timeout = qMax(0, OutputTimeout);  // a negative one would mean "forever" to QDeadlineTimer
    QDeadlineTimer stall(timeout);
    while (fd >= 0 && written < DataSize) {
        const ssize_t n = ::write(fd, bytes + written, size_t(DataSize - written));
        if (n > 0) {
            written += int(n);
            stall.setRemainingTime(timeout);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            loseDevice();
            break;
        }
        if (stall.hasExpired())
            break;  // flow control held the output too long: the rest is lost
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, int(qMax<qint64>(0, stall.remainingTime())));
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            loseDevice();
            break;
        }
        if (ready < 0 && errno != EINTR)
            break;
    }
    return written;
}
