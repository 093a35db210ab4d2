// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component on Windows: the Win32 communications API, overlapped.
//
// Opening: CreateFile on \\.\COMn, not shared (Windows opens a COM port for one program at a time),
// with FILE_FLAG_OVERLAPPED; the queues sized with SetupComm; the line set with SetCommState from
// the same tables as on Linux; time-outs that make a read return at once with what is there, and
// EV_RXCHAR as the one event waited for; both queues purged.
//
// Input: one overlapped operation is always under way, its event watched by a QWinEventNotifier,
// so an idle line costs nothing: no timer, no polling. It is a ReadFile of up to kReadSize bytes
// that takes what is there, or, when a read found nothing, a WaitCommEvent for the next byte
// (EV_RXCHAR), after which the read goes again. (Windows answers such a read at once, empty; wine
// keeps it pending until a byte comes: both take the same path.) When a read brings bytes, they
// are copied out, the next read is started at once (the line keeps moving while a handler runs),
// and the block is delivered in pieces of at most kInBufSize, under the same guards as on Linux:
// while a handler runs a nested event loop, the notifier is off, and a handler's ClosePort ends
// the delivery.
//
// Output: WriteData queues and returns; one overlapped WriteFile at a time takes everything queued,
// and a second notifier, on only while that write is under way, starts the next one when it is done.
// The event loop never waits on the line. Flush and ClosePort wait on the write's event, bounded;
// ClosePort then purges what is left, if anything is (PurgeComm aborts the write under way).
//
// A failed read or write of an open port (ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND,
// ERROR_DEVICE_REMOVED, ERROR_ACCESS_DENIED, ...: a USB adapter pulled out) is the device's loss.
#include "CommPortPrivate.h"

#include <QDeadlineTimer>
#include <QWinEventNotifier>

#include <cstring>

const quint32 TCommPortDriver::kLineCflagMask = 0;
const quint32 TCommPortDriver::kLineIflagMask = 0;

using commport::portName;

namespace {

// The input and output queues asked of the driver; what a read takes at most is kReadSize.
constexpr DWORD kInQueue = 64 * 1024;
constexpr DWORD kOutQueue = 64 * 1024;
// XON/XOFF flow control on input: XOFF is sent when only kXoffLimit bytes of room are left in the
// input queue, XON when no more than kXonLimit bytes wait in it. Both must fit the queue the driver
// really has, which may be its default of 4 KiB where it ignores SetupComm.
constexpr WORD kXoffLimit = 512;
constexpr WORD kXonLimit = 2048;
// Reads that find nothing, in a row, each after a wait that said a byte had come: a driver whose
// waits end at once for nothing is a line that has hung up, not one to spin on.
constexpr int kEmptyReadsLimit = 8;

// The system's text for a Win32 error, without the full stop and line end it ends with.
QString winErrorText(DWORD error)
{
    if (error == ERROR_HANDLE_EOF)
        return QStringLiteral("hung up");   // our own word for a line that reads or writes nothing
    wchar_t* text = nullptr;
    const DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString reason = size ? QString::fromWCharArray(text, int(size)).trimmed() : QString();
    if (text)
        LocalFree(text);
    while (reason.endsWith(u'.'))
        reason.chop(1);
    return reason.isEmpty() ? QStringLiteral("error %1").arg(error) : reason;
}

BYTE parityValue(TCommPortDriver::TComPortParity parity)
{
    switch (parity) {
    case TCommPortDriver::ptODD: return ODDPARITY;
    case TCommPortDriver::ptEVEN: return EVENPARITY;
    case TCommPortDriver::ptMARK: return MARKPARITY;
    case TCommPortDriver::ptSPACE: return SPACEPARITY;
    default: return NOPARITY;
    }
}

BYTE stopBitsValue(TCommPortDriver::TComPortStopBits stopBits)
{
    switch (stopBits) {
    case TCommPortDriver::sb1HALFBITS: return ONE5STOPBITS;
    case TCommPortDriver::sb2BITS: return TWOSTOPBITS;
    default: return ONESTOPBIT;
    }
}

} // namespace

void commport::WinHandle::reset(HANDLE handle)
{
    if (valid())
        CloseHandle(m_handle);
    m_handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

TCommPortDriver::Port::Port() : in(std::make_unique<char[]>(kReadSize))
{
}

TCommPortDriver::Port::~Port()
{
    for (QPointer<QWinEventNotifier>* notifier : {&reader, &writer}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();   // this can run inside its own signal
        }
    }
    if (handle.valid() && (reading || waiting || writeBusy)) {
        // The system writes into `in` and readOp until the read is over: it must be over before they
        // go. A cancelled operation ends at once; this is no wait on the line.
        CancelIoEx(handle.get(), nullptr);
        DWORD n = 0;
        if (reading || waiting)
            GetOverlappedResult(handle.get(), &readOp, &n, TRUE);
        if (writeBusy)
            GetOverlappedResult(handle.get(), &writeOp, &n, TRUE);
    }
    SecureZeroMemory(in.get(), kReadSize);   // what the terminal typed may have been a password
}

QString TCommPortDriver::portLabel() const
{
    return m_port ? m_port->name : devicePath();
}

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
    if (ComPortBaud > 0)
        flags.baud = quint32(ComPortBaud);
    return flags;
}

bool TCommPortDriver::openDevice(const QString& device)
{
    auto port = std::make_unique<Port>();
    port->name = device;
    // COM10 and above can be opened only through the device namespace; COM1..COM9 either way.
    const QString path = device.startsWith(QStringLiteral("\\\\")) ? device : QStringLiteral("\\\\.\\") + device;
    port->handle.reset(CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!port->handle.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return fail(device + QStringLiteral(": in use by another program"));
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return fail(device + QStringLiteral(": no such port"), OpenFailure::Missing);
        return fail(device + QStringLiteral(": ") + winErrorText(error));
    }
    const HANDLE h = port->handle.get();
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return fail(device + QStringLiteral(": not a serial port (") + winErrorText(GetLastError()) + u')');
    SetupComm(h, kInQueue, kOutQueue);   // a request the driver may round or ignore

    const LineFlags flags = lineFlags();
    dcb.BaudRate = flags.baud;
    dcb.fBinary = TRUE;
    dcb.ByteSize = BYTE(5 + qBound(0, int(ComPortDataBits), 3));
    dcb.Parity = parityValue(ComPortParity);
    dcb.fParity = dcb.Parity != NOPARITY;
    dcb.StopBits = stopBitsValue(ComPortStopBits);
    // RTS/CTS: output waits while CTS is low, and the driver drives RTS from the room in its input
    // queue. Without it CTS is ignored and RTS held low.
    const bool rtsCts = ComPortHwHandshaking == hhRTSCTS;
    dcb.fOutxCtsFlow = rtsCts;
    dcb.fRtsControl = rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = EnableDTROnOpen ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    const bool xonXoff = ComPortSwHandshaking == shXONXOFF;
    dcb.fOutX = xonXoff;
    dcb.fInX = xonXoff;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.XonChar = kXon;
    dcb.XoffChar = kXoff;
    dcb.XonLim = kXonLimit;
    dcb.XoffLim = kXoffLimit;
    // Zero bytes are input like any other; a line error must not stop every read and write until
    // ClearCommError (fAbortOnError), nor change a byte (fErrorChar).
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        const DWORD error = GetLastError();
        // Tell a speed the port cannot run at from the rest: the same settings at 9600 baud.
        DCB standard = dcb;
        standard.BaudRate = CBR_9600;
        if (flags.baud != CBR_9600 && SetCommState(h, &standard))
            return fail(device + QStringLiteral(": the line cannot run at %1 baud").arg(flags.baud));
        return fail(device + QStringLiteral(": line settings refused: ") + winErrorText(error));
    }
    DCB set {};
    set.DCBlength = sizeof set;
    if (GetCommState(h, &set) && set.BaudRate != 0
        && qAbs(qint64(set.BaudRate) - qint64(flags.baud)) * 100 > qint64(flags.baud) * 3)
        return fail(device + QStringLiteral(": the line cannot run at %1 baud").arg(flags.baud));

    // A read returns at once with what is there (or nothing); the waiting is WaitCommEvent's.
    COMMTIMEOUTS timeouts {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;   // no time-out: a write ends when the line took it all
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(h, &timeouts))
        return fail(device + QStringLiteral(": time-outs refused: ") + winErrorText(GetLastError()));
    if (!SetCommMask(h, EV_RXCHAR))
        return fail(device + QStringLiteral(": events refused: ") + winErrorText(GetLastError()));
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

    port->readDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    port->writeDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!port->readDone.valid() || !port->writeDone.valid())
        return fail(device + QStringLiteral(": ") + winErrorText(GetLastError()));
    m_port = std::move(port);
    return true;
}

bool TCommPortDriver::openPty()
{
    return fail(portName(ComPort) + QStringLiteral(": no pseudo-terminals on this system"));
}

DWORD TCommPortDriver::Port::startRead()
{
    readOp = {};
    readOp.hEvent = readDone.get();
    // Done at once or under way: either way the event says so, and onReadable takes the result.
    if (!ReadFile(handle.get(), in.get(), kReadSize, nullptr, &readOp) && GetLastError() != ERROR_IO_PENDING)
        return GetLastError();
    reading = true;
    return 0;
}

DWORD TCommPortDriver::Port::startWait()
{
    readOp = {};
    readOp.hEvent = readDone.get();
    events = 0;
    if (!WaitCommEvent(handle.get(), &events, &readOp) && GetLastError() != ERROR_IO_PENDING)
        return GetLastError();
    waiting = true;
    return 0;
}

void TCommPortDriver::startReading()
{
    Port& port = *m_port;
    port.reader = new QWinEventNotifier(port.readDone.get(), this);
    connect(port.reader, &QWinEventNotifier::activated, this, &TCommPortDriver::onReadable);
    port.writer = new QWinEventNotifier(port.writeDone.get(), this);
    port.writer->setEnabled(port.writeBusy);
    connect(port.writer, &QWinEventNotifier::activated, this, &TCommPortDriver::onWritable);
    if (const DWORD error = port.startRead())
        loseDevice(winErrorText(error));
}

void TCommPortDriver::onReadable()
{
    if (!m_port || !m_port->reader || !(m_port->reading || m_port->waiting))
        return;
    if (m_delivering) {
        // Woken by a nested event loop in the handler (a modal box): a later block must not be
        // delivered before the one under way is handled, and the event, which stays set, must not
        // keep that loop busy. Off until the handler has returned.
        m_port->reader->setEnabled(false);
        return;
    }
    Port& port = *m_port;
    const bool waited = port.waiting;
    DWORD n = 0;
    if (!GetOverlappedResult(port.handle.get(), &port.readOp, &n, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        port.reading = port.waiting = false;
        loseDevice(winErrorText(error));   // wine: ERROR_BROKEN_PIPE when the far end of a pty closed
        return;
    }
    port.reading = port.waiting = false;
    if (waited || n == 0) {
        // A byte came: read it. Nothing was there: wait for the next byte.
        if (!waited && ++port.emptyReads > kEmptyReadsLimit) {
            loseDevice(winErrorText(ERROR_HANDLE_EOF));
            return;
        }
        if (const DWORD error = waited ? port.startRead() : port.startWait())
            loseDevice(winErrorText(error));
        return;
    }
    port.emptyReads = 0;
    char input[kReadSize];
    std::memcpy(input, port.in.get(), n);
    SecureZeroMemory(port.in.get(), n);
    if (const DWORD error = port.startRead()) {
        loseDevice(winErrorText(error));
        SecureZeroMemory(input, n);
        return;
    }
    m_inputSinceBack = true;
    deliver(input, int(n));
    // What the terminal typed may be a password answered at an ssh prompt: nothing of it stays
    // behind in this stack memory once it has been handed on.
    SecureZeroMemory(input, n);
}

qsizetype TCommPortDriver::OutputPending() const
{
    return m_port ? m_port->pending() : 0;
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !DataPtr || DataSize <= 0)
        return 0;
    Port& port = *m_port;
    const char* bytes = static_cast<const char*>(DataPtr);
    if (port.writing.isEmpty() && port.pending() == 0)
        port.writing = QByteArray(bytes, DataSize);
    else
        port.out.append(bytes, DataSize);   // behind the write under way
    if (port.writeBusy)
        return DataSize;
    if (const int error = writeQueued()) {
        loseDevice(winErrorText(DWORD(error)));
        return 0;
    }
    return DataSize;
}

// Writes what is queued: WriteFiles that the line takes at once, until one stays under way (the
// writer notifier then says when it is done) or the queue is empty. 0, or the Win32 error that says
// the device is gone.
int TCommPortDriver::writeQueued()
{
    Port& port = *m_port;
    DWORD error = 0;
    while (!port.writeBusy) {
        if (port.writing.isEmpty()) {
            if (port.pending() == 0)
                break;
            // The whole queue goes in one write: the line takes it as fast as it can.
            if (port.outHead == 0)
                port.writing.swap(port.out);
            else
                port.writing = port.out.mid(port.outHead);
            port.out.clear();
            port.outHead = 0;
        }
        port.writeOp = {};
        port.writeOp.hEvent = port.writeDone.get();
        if (!WriteFile(port.handle.get(), port.writing.constData(), DWORD(port.writing.size()), nullptr, &port.writeOp)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                error = GetLastError();
                break;
            }
            port.writeBusy = true;
            port.outputHeld = true;
            break;
        }
        DWORD n = 0;
        GetOverlappedResult(port.handle.get(), &port.writeOp, &n, FALSE);
        if (n == 0) {
            error = ERROR_HANDLE_EOF;   // a write the line took nothing of, at once: it is gone
            break;
        }
        port.writing.remove(0, n);
    }
    if (port.writer)
        port.writer->setEnabled(port.writeBusy);   // the event stays set once the write is done
    return int(error);
}

DWORD TCommPortDriver::Port::finishWrite()
{
    if (!writeBusy)
        return 0;
    DWORD n = 0;
    if (!GetOverlappedResult(handle.get(), &writeOp, &n, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return 0;
        writeBusy = false;
        return error;
    }
    writeBusy = false;
    if (n == 0)
        return ERROR_HANDLE_EOF;
    writing.remove(0, n);
    return 0;
}

void TCommPortDriver::onWritable()
{
    if (!m_port)
        return;
    DWORD error = m_port->finishWrite();
    if (!error && !m_port->writeBusy)
        error = DWORD(writeQueued());
    if (error) {
        loseDevice(winErrorText(error));
        return;
    }
    if (m_port->pending() == 0 && std::exchange(m_port->outputHeld, false))
        emit OnOutputDrained();
}

// Writes the queue out, sleeping on the write's event while the line has no room, until it is
// empty or the deadline passed. 0, or the Win32 error that says the device is gone.
int TCommPortDriver::drainQueue(const QDeadlineTimer& deadline)
{
    Port& port = *m_port;
    while (true) {
        if (const DWORD error = port.finishWrite())
            return int(error);
        if (!port.writeBusy)
            if (const int error = writeQueued())
                return error;
        if (port.pending() == 0 || deadline.hasExpired())
            return 0;
        if (port.writeBusy)
            WaitForSingleObject(port.writeDone.get(), DWORD(qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool TCommPortDriver::Flush(int timeoutMs)
{
    if (!m_port || m_port->pending() == 0)
        return true;
    if (const int error = drainQueue(QDeadlineTimer(qMax(0, timeoutMs)))) {
        loseDevice(winErrorText(DWORD(error)));
        return false;
    }
    if (m_port->pending() > 0)
        return false;
    m_port->outputHeld = false;
    emit OnOutputDrained();
    return true;
}

void TCommPortDriver::releaseDevice(int drainMs)
{
    if (!m_port)
        return;
    const QDeadlineTimer deadline(qMax(0, drainMs));
    // This can run inside a notifier's own signal: they are only deleted later, and off now so that
    // the drain below turns none on again.
    for (QPointer<QWinEventNotifier>* notifier : {&m_port->reader, &m_port->writer}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
        }
        *notifier = nullptr;
    }
    const bool drained = drainMs > 0 && drainQueue(deadline) == 0 && m_port->pending() == 0;
    // What flow control still holds is dropped: the write under way ends, the driver's output
    // queue empties. A queue that drained is not purged: its last write is done, but its bytes may
    // still wait in the driver or the device for the line, and they are the goodbye text.
    PurgeComm(m_port->handle.get(), drained ? PURGE_RXABORT | PURGE_RXCLEAR
                                            : PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
    m_port.reset();
}
