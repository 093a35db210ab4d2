// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial port component. One I/O path per platform:
//
// Linux: the tty is opened here with open(2) (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) and owned
// by a UniqueFd; the "pty" device is a PtyDevice whose master takes the tty's place. A tty gets
//   - the claim: no live uucp lock file (minicom, cu, QSerialPort), our flock() (picocom's, which
//     holds against root where TIOCEXCL does not), and no other process with the device open, found
//     the way fuser finds it, so a getty or a terminal program that took no lock keeps us out too;
//     and while we hold it, a uucp lock file of ours, for the programs that look only at those;
//   - the line settings through TCSETS2 (termios2, for any speed by number), raw; the settings it
//     had are put back at close.
// Either descriptor then gets
//   - one QSocketNotifier for input; each readable event reads up to kReadSize bytes and hands them
//     to OnReceiveData in blocks of at most kInBufSize. While a block is handled, a nested event
//     loop in the handler (a modal box) never delivers a later one: the notifier is turned off the
//     first time such a loop wakes it, and on again when the handler returns. A session counter
//     ends delivery when the handler closes the port;
//   - an output queue, written by a second QSocketNotifier that is on only while bytes wait
//     (CommPortWrite.cpp); the event loop never sleeps in a write.
// A device that goes away (EIO, hang-up, end of file) is let go at once: no more reading, writes
// dropped without waiting, no busy notifier. The port stays open for the gateway until ClosePort.
//
// Windows: QSerialPort on COM1..COM4, with one busy flag as the guard around delivery and writes.
//
// The concerns have files of their own: the claim (CommPortClaim.cpp), the line settings and the
// one include of the termios headers in the product (CommPortLine.cpp), the writes
// (CommPortWrite.cpp) and Windows (CommPortDriverWin.cpp). Here: opening, reading and closing.
#include "CommPortPrivate.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

using namespace commport;

QString commport::portName(int index)
{
    return QStringLiteral("COM%1").arg(index + 1);
}

namespace {

const QString kPtyDevice = QStringLiteral("pty");

} // namespace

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
    releaseDevice(qMax(0, OutputTimeout));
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
    releaseDevice(0);
}

#ifndef Q_OS_WIN

QString TCommPortDriver::publishedPtyPath() const
{
    return m_port && m_port->pty ? m_port->pty->linkPath() : QString();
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
    if (!readLine(fd, port->original))
        return fail(device + QStringLiteral(": not a terminal device"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const qint64 holder = otherHolder(fd);
        return fail(device + (holder ? QStringLiteral(": held by ") + processText(holder)
                                     : QStringLiteral(": locked (flock) by another user of the device")));
    }
    if (const qint64 holder = otherHolder(fd))
        return fail(device + QStringLiteral(": held by ") + processText(holder));
    if (const QString refusal = port->lock.take(device); !refusal.isEmpty())
        return fail(device + QStringLiteral(": ") + refusal);

    const LineFlags flags = lineFlags();
    if (ComPortStopBits == sb1HALFBITS)
        return fail(device + QStringLiteral(": 1.5 stop bits cannot be set on this system"));
    if (const int error = applyLine(fd, port->original, flags))
        return fail(device + (error == ERANGE ? QStringLiteral(": the line cannot run at %1 baud").arg(flags.baud)
                                              : QStringLiteral(": line settings refused: ") + osErrorText(error)));
    port->hasOriginal = true;

    // Modem lines: a pty has none, so failures here are not failures to open.
    int dtr = TIOCM_DTR;
    ::ioctl(fd, EnableDTROnOpen ? TIOCMBIS : TIOCMBIC, &dtr);
    if (ComPortHwHandshaking == hhNONE) {
        int rts = TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &rts);
    }
    discardQueues(fd);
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
    m_port->writer = new QSocketNotifier(qintptr(m_port->fd()), QSocketNotifier::Write, this);
    m_port->writer->setEnabled(m_port->pending() > 0);
    connect(m_port->writer, &QSocketNotifier::activated, this, &TCommPortDriver::onWritable);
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

#endif
