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
// dropped without waiting, no busy notifier; OnDeviceLost says so. The port stays open for the
// gateway until ClosePort, while a DeviceWatch on the path's folders waits for the device to come
// back (a USB adapter plugged in again, its by-id link made anew); it is then opened as at the
// first open, claims and settings included, and OnDeviceBack says so.
//
// Windows: the COM port is opened with CreateFile for overlapped I/O (CommPortDriverWin.cpp); one
// ReadFile is always under way, its event watched by a QWinEventNotifier, and the output queue is
// written by overlapped WriteFiles whose event a second notifier watches while one is under way. A
// read hands its bytes on through the same delivery as on Linux, under the same guards. A lost
// device is looked for again once a second by trying to open it: COM ports are no files to watch.
//
// The concerns have files of their own: the claim (CommPortClaim.cpp), the line settings and the
// one include of the termios headers in the product (CommPortLine.cpp), the writes
// (CommPortWrite.cpp) and Windows (CommPortDriverWin.cpp). Here: opening, reading, closing, the
// delivery of what was read, and the device's loss and return.
#include "CommPortPrivate.h"
#include "DefaultComDevices.h"

#include <QTimer>

#ifndef Q_OS_WIN
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <string.h>   // explicit_bzero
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
    connect(&m_watch, &DeviceWatch::lookAgain, this, &TCommPortDriver::lookForDevice);
    m_refusedLook.setSingleShot(true);
    m_refusedLook.setInterval(kLookAgainMs);
    connect(&m_refusedLook, &QTimer::timeout, this, &TCommPortDriver::lookForDevice);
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
    const std::string_view device = platform::kDefaultComDevices[std::size_t(index)];
    return QString::fromUtf8(device.data(), qsizetype(device.size()));
}

QString TCommPortDriver::devicePath() const
{
    return ComPort >= pnCOM1 && ComPort <= pnCOM4 ? m_devices[ComPort] : QString();
}

bool TCommPortDriver::ptyDevice() const
{
    return devicePath().compare(kPtyDevice, Qt::CaseInsensitive) == 0;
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
    m_openFailure = OpenFailure::None;
    const bool opened = ptyDevice() ? openPty() : openDevice(device);
    if (!opened) {
        m_port.reset();
        return false;
    }
    stopWaiting();
    m_lastError.clear();
    m_open = true;
    startReading();
    return true;
}

void TCommPortDriver::ClosePort()
{
    stopWaiting();
    if (!m_open)
        return;
    m_open = false;
    ++m_session;
    releaseDevice(qMax(0, OutputTimeout));
}

bool TCommPortDriver::fail(const QString& reason, OpenFailure failure)
{
    m_lastError = reason;
    m_openFailure = failure;
    return false;
}

void TCommPortDriver::loseDevice(const QString& why)
{
    // The port stays open for the gateway (Connected() is true until ClosePort), but with
    // nothing behind it: writes are dropped at once, no events come, no notifier is left on the
    // dead descriptor. The path is watched for the device to come back.
    m_lastError = portLabel() + QStringLiteral(": device lost (") + why + u')';
    releaseDevice(0);
    // Only a change in the watched folders starts a look: the node of a pulled adapter can
    // outlive it for a moment, and opening it at once would lose it again, in a loop.
    if (waitable())
        m_watch.start(devicePath());
    // Told from the event loop: this can run inside WriteData, in the middle of a caller's work.
    // A close meanwhile ends that news.
    const quint64 session = m_session;
    QMetaObject::invokeMethod(this, [this, session, why] {
        if (session == m_session && m_open)
            emit OnDeviceLost(why);
    }, Qt::QueuedConnection);
}

// Not our own pty, and not a pty given by its /dev/pts path: that number names one pty's life,
// and the next pty to get it is someone else's. (A stable link to a pty is waited for.)
bool TCommPortDriver::waitable() const
{
    const QString path = devicePath();
    return !path.isEmpty() && !ptyDevice() && !path.startsWith(QStringLiteral("/dev/pts/"));
}

void TCommPortDriver::WaitForDevice()
{
    if (m_port || !waitable() || m_watch.active())
        return;
    m_watch.start(devicePath());
    // It may have come between the failure and this call.
    QMetaObject::invokeMethod(this, &TCommPortDriver::lookForDevice, Qt::QueuedConnection);
}

void TCommPortDriver::stopWaiting()
{
    m_watch.stop();
    m_refusedLook.stop();
    m_refusal.clear();
}

void TCommPortDriver::lookForDevice()
{
    if (m_port || !m_watch.active())
        return;
    // A device that went soon after it came back, before a byte came from it (a node that
    // outlives its adapter, one that fails at every open), is looked at again no sooner than a
    // second after it came: no loop of opens and losses.
    if (m_back.isValid() && !m_inputSinceBack && !m_back.hasExpired(kLookAgainMs)) {
        if (!m_lookPending) {
            m_lookPending = true;
            QTimer::singleShot(kLookAgainMs - m_back.elapsed(), this, [this] {
                m_lookPending = false;
                lookForDevice();
            });
        }
        return;
    }
    if (!openDevice(devicePath())) {
        m_port.reset();
        // The path's folders may have changed: follow them, and look once more if they did (the
        // link may have come in a folder between its appearance and its watch).
        if (m_watch.rearm())
            QMetaObject::invokeMethod(this, &TCommPortDriver::lookForDevice, Qt::QueuedConnection);
        if (m_openFailure != OpenFailure::Refused) {
            m_refusal.clear();
            return;
        }
        m_refusedLook.start();
        if (m_lastError != m_refusal) {
            m_refusal = m_lastError;
            emit OnDeviceRefused(m_refusal);   // last: the handler may close the port
        }
        return;
    }
    stopWaiting();
    m_lastError.clear();
    m_openFailure = OpenFailure::None;
    m_open = true;
    m_back.start();
    m_inputSinceBack = false;
    startReading();
    emit OnDeviceBack();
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

#ifndef Q_OS_WIN

QString TCommPortDriver::publishedPtyPath() const
{
    return m_port && m_port->pty ? m_port->pty->linkPath() : QString();
}

QString TCommPortDriver::portLabel() const
{
    return m_port ? m_port->name : devicePath();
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
        const bool missing = error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR;
        return fail(device + QStringLiteral(": ") + (holder ? QStringLiteral("held by ") + processText(holder) : osErrorText(error)),
                    missing ? OpenFailure::Missing : OpenFailure::Refused);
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
        loseDevice(n < 0 ? osErrorText(error) : QStringLiteral("hung up"));
        return;
    }
    m_inputSinceBack = true;
    deliver(input, int(n));
    // What the terminal typed may be a password answered at an ssh prompt: nothing of it stays
    // behind in this stack memory once it has been handed on.
    explicit_bzero(input, std::size_t(n));
}

#endif
