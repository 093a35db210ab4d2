// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component on Windows: QSerialPort on COM1..COM4, with one busy flag as the guard
// around delivery and writes.
#include "CommPortPrivate.h"

#include <QDeadlineTimer>

#include <cerrno>

#include <utility>

const quint32 TCommPortDriver::kLineCflagMask = 0;
const quint32 TCommPortDriver::kLineIflagMask = 0;


using commport::portName;

QString TCommPortDriver::portLabel() const
{
    return m_port && m_port->serial ? m_port->serial->portName() : devicePath();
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
        const bool missing = serial.error() == QSerialPort::DeviceNotFoundError;
        delete port->serial;
        return fail(reason, missing ? OpenFailure::Missing : OpenFailure::Refused);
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
    connect(serial, &QSerialPort::bytesWritten, this, &TCommPortDriver::onWritable);
    connect(serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error == QSerialPort::ResourceError && m_port && m_port->serial)
            loseDevice(m_port->serial->errorString());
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

// QSerialPort keeps the output queue itself and writes it from the event loop.
void TCommPortDriver::releaseDevice(int drainMs)
{
    if (!m_port)
        return;
    if (QSerialPort* serial = m_port->serial) {
        disconnect(serial, nullptr, this, nullptr);
        if (drainMs > 0)
            drainQueue(QDeadlineTimer(drainMs));
        serial->clear(QSerialPort::Output);
        serial->close();
        serial->deleteLater();
    }
    m_port.reset();
}

qsizetype TCommPortDriver::OutputPending() const
{
    return m_port && m_port->serial ? qsizetype(m_port->serial->bytesToWrite()) : 0;
}

int TCommPortDriver::WriteData(const void* DataPtr, int DataSize)
{
    if (!m_open || !m_port || !m_port->serial || !DataPtr || DataSize <= 0)
        return 0;
    m_port->serial->write(static_cast<const char*>(DataPtr), DataSize);
    return DataSize;
}

void TCommPortDriver::onWritable()
{
    if (m_port && m_port->serial && m_port->serial->bytesToWrite() == 0)
        emit OnOutputDrained();
}

int TCommPortDriver::writeQueued()
{
    return 0;   // QSerialPort writes its queue itself
}

// waitForBytesWritten reads and may emit readyRead: the busy flag holds that input back until the
// wait is over, as the notifier being off does on Linux.
int TCommPortDriver::drainQueue(const QDeadlineTimer& deadline)
{
    QSerialPort* serial = m_port->serial;
    const bool wasBusy = std::exchange(m_port->busy, true);
    while (m_port && serial->bytesToWrite() > 0 && !deadline.hasExpired())
        if (!serial->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
    if (!m_port)
        return EIO;   // the device went while we waited
    m_port->busy = wasBusy;
    if (!wasBusy && std::exchange(m_port->readPending, false))
        QMetaObject::invokeMethod(this, &TCommPortDriver::onReadable, Qt::QueuedConnection);
    return 0;
}

bool TCommPortDriver::Flush(int timeoutMs)
{
    if (OutputPending() == 0)
        return true;
    if (drainQueue(QDeadlineTimer(qMax(0, timeoutMs))) != 0 || OutputPending() > 0)
        return false;
    emit OnOutputDrained();
    return true;
}
