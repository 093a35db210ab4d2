// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The serial port component: COM1..COM4 mapped onto tty devices (or onto a
// pseudo-terminal the component creates itself), on Windows onto the COM ports of
// those names, with the properties, WriteData and the OnReceiveData event the
// gateway is written against.
//
// Input is signalled, not polled: a block reaches OnReceiveData as soon as the
// event loop sees the device readable, and an idle line costs no wake-ups.
// Output never waits: what the line cannot take now is queued and written from
// the event loop as the line takes it; nothing is lost while flow control holds
// the line. The callers bound the queue (OutputFull, OnOutputDrained).
// A device that goes (a USB adapter pulled out) is let go and told (OnDeviceLost);
// its path is then watched and opened again when it comes back (OnDeviceBack).
#include "DeviceWatch.h"
#include "Product.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <array>
#include <memory>

class QDeadlineTimer;

class TCommPortDriver : public QObject {
    Q_OBJECT
public:
    // Fixed to int so a stored index out of range is a value OpenPort can refuse,
    // not undefined behaviour.
    enum TComPortNumber : int { pnCOM1, pnCOM2, pnCOM3, pnCOM4 };
    enum TComPortBaudRate : int { br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400, br56000, br57600, br115200 };
    enum TComPortDataBits : int { db5BITS, db6BITS, db7BITS, db8BITS };
    enum TComPortParity : int { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
    enum TComPortStopBits : int { sb1BITS, sb1HALFBITS, sb2BITS };
    enum TComPortHwHandshaking : int { hhNONE, hhRTSCTS };
    enum TComPortSwHandshaking : int { shNONE, shXONXOFF };
    Q_ENUM(TComPortNumber)
    Q_ENUM(TComPortBaudRate)
    Q_ENUM(TComPortDataBits)
    Q_ENUM(TComPortParity)
    Q_ENUM(TComPortStopBits)
    Q_ENUM(TComPortHwHandshaking)
    Q_ENUM(TComPortSwHandshaking)

    static constexpr int kInBufSize = 2048;      // largest block handed to OnReceiveData
    static constexpr int kReadSize = 32 * kInBufSize;   // most bytes one readable event takes
    static constexpr int kComPortCount = product::kComPortCount;
    static constexpr char kXon = 17;
    static constexpr char kXoff = 19;

    // One table per line parameter; OpenPort maps through them, and the tests
    // take their rows from them.
    struct BaudRateEntry { TComPortBaudRate rate; int baud; };
    static constexpr std::array<BaudRateEntry, 13> kBaudRates{{
        {br110, 110}, {br300, 300}, {br600, 600}, {br1200, 1200}, {br2400, 2400},
        {br4800, 4800}, {br9600, 9600}, {br14400, 14400}, {br19200, 19200},
        {br38400, 38400}, {br56000, 56000}, {br57600, 57600}, {br115200, 115200},
    }};
    struct DataBitsEntry { TComPortDataBits bits; int count; };
    static constexpr std::array<DataBitsEntry, 4> kDataBits{{
        {db5BITS, 5}, {db6BITS, 6}, {db7BITS, 7}, {db8BITS, 8},
    }};
    struct ParityEntry { TComPortParity parity; char letter; };  // n o e m s, as picocom names them
    static constexpr std::array<ParityEntry, 5> kParities{{
        {ptNONE, 'n'}, {ptODD, 'o'}, {ptEVEN, 'e'}, {ptMARK, 'm'}, {ptSPACE, 's'},
    }};

    explicit TCommPortDriver(QObject* parent = nullptr);
    ~TCommPortDriver() override;

    // Set before OpenPort; they do not change an open port.
    TComPortNumber ComPort = pnCOM2;
    TComPortBaudRate ComPortSpeed = br9600;
    // Bits per second; when > 0 it is used instead of ComPortSpeed, and any speed the line
    // supports is set (termios2 BOTHER on Linux, the DCB's BaudRate on Windows). A speed the line
    // refuses, or comes more than 3 % short of, fails OpenPort with a clear lastError().
    int ComPortBaud = 0;
    TComPortDataBits ComPortDataBits = db8BITS;
    TComPortParity ComPortParity = ptNONE;
    TComPortStopBits ComPortStopBits = sb1BITS;   // sb2BITS sets CSTOPB; sb1HALFBITS is refused on POSIX
    TComPortHwHandshaking ComPortHwHandshaking = hhNONE;
    TComPortSwHandshaking ComPortSwHandshaking = shNONE;
    int OutputTimeout = 4000;                    // ms ClosePort gives the queued output before it drops the rest
    bool EnableDTROnOpen = true;

    // COM1..COM4 are indexes 0..3. A device path such as /dev/ttyUSB0, or the word
    // "pty" for a pseudo-terminal published at publishedPtyPath().
    void setComDevice(int index, const QString& device);
    QString comDevice(int index) const;
    static QString defaultComDevice(int index);  // platform::kDefaultComDevices (DefaultComDevices.h)
    QString publishedPtyPath() const;            // while open on a "pty" device; else empty

    bool OpenPort();
    // Also ends a wait for the device.
    void ClosePort();
    bool Connected() const { return m_open; }    // stays true after the device vanished, until ClosePort

    // Why the last OpenPort (or a re-open while waiting) failed. Missing: the path does not
    // exist (ENOENT, ENODEV, ENXIO, ENOTDIR; on Windows ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND);
    // Refused: everything else (not a tty, permission, held; on Windows "COM1: in use by another
    // program" for a port another program has open).
    enum class OpenFailure { None, Missing, Refused };
    OpenFailure lastOpenFailure() const { return m_openFailure; }
    // After OnDeviceLost, or after OpenPort failed with Missing and WaitForDevice() was called, the
    // component watches the device path (inotify on its folder, by-id symlinks included; no
    // polling faster than 1 s and none where inotify works; on Windows, where a COM port is no file
    // to watch, an open is tried once a second) and re-opens it with the same
    // properties and claims; then OnDeviceBack. Neither a "pty" device nor a /dev/pts path (its
    // number is the next pty's, someone else's) is waited for; a stable link to a pty is.
    void WaitForDevice();
    bool WaitingForDevice() const { return m_watch.active(); }
    // Open for the gateway, but its device went and is not back (waited for or not).
    bool DeviceLost() const { return m_open && !m_port; }
    QString devicePath() const;                  // the path of the current COM port

    // Output is queued and written as the line takes it, from the event loop (a write notifier
    // that is on only while bytes wait). WriteData never sleeps and never drops: it queues what
    // the line cannot take now and returns DataSize. It writes nothing and returns 0 on a port
    // that is not open or has lost its device, and for a count of 0 or less. (Callers bound the
    // queue: sessions stop reading their host while OutputFull().)
    int WriteData(const void* DataPtr, int DataSize);
    static constexpr qsizetype kOutputHighWater = 64 * 1024;
    qsizetype OutputPending() const;             // queued bytes the line has not taken yet
    bool OutputFull() const { return OutputPending() >= kOutputHighWater; }
    // Waits (sleeping, bounded) until the queue is empty or timeoutMs passed; true when empty,
    // false also when the device went meanwhile (its queue is then dropped).
    // Used at shut-down and close only: ClosePort drains for at most OutputTimeout, then drops
    // the rest.
    bool Flush(int timeoutMs);

    // Why the last OpenPort failed, or why an open port lost its device, for the
    // log: "/dev/ttyS1: held by process 1234 (agetty)". Empty after a good open.
    QString lastError() const { return m_lastError; }

    // The termios bits and speed OpenPort gives the line for the current
    // properties. A pty stores only part of them (it forces CS8 and drops
    // PARENB), so this is where the rest of the mapping can be seen.
    struct LineFlags {
        quint32 cflag = 0;   // c_cflag bits under kLineCflagMask
        quint32 iflag = 0;   // c_iflag bits under kLineIflagMask
        quint32 baud = 0;    // c_ispeed and c_ospeed
    };
    LineFlags lineFlags() const;
    static const quint32 kLineCflagMask;
    static const quint32 kLineIflagMask;

signals:
    // DataPtr is valid only during the call; DataSize is 1..kInBufSize.
    void OnReceiveData(const char* DataPtr, int DataSize);
    // The output queue became empty after holding bytes.
    void OnOutputDrained();
    // A read or write saw the device go (EIO, hang-up): the descriptor is released and the path
    // watched; Connected() stays true. reason: "Input/output error", "hung up".
    void OnDeviceLost(const QString& reason);
    // Re-opened after a loss, or after a missing start (Connected() is then true).
    void OnDeviceBack();
    // While waited for, the device is there but refused ("/dev/ttyUSB0: held by process 1234
    // (minicom)"), told once for each new reason. It is then looked at again every second: a
    // holder that lets go changes nothing inotify could see.
    void OnDeviceRefused(const QString& reason);

private:
    struct Port;   // the open device; what it holds depends on the platform

    bool openDevice(const QString& device);
    bool openPty();
    void startReading();
    void onReadable();
    void onWritable();
    void deliver(const char* input, int size);
    void loseDevice(const QString& why);
    void lookForDevice();
    void stopWaiting();
    bool ptyDevice() const;
    bool waitable() const;
    QString portLabel() const;   // the device for messages: its path, or "COM2 (pty)"
    // Lets the device go: the queued output gets drainMs to go out (0 on a lost device).
    void releaseDevice(int drainMs);
    int writeQueued();
    int drainQueue(const QDeadlineTimer& deadline);
    bool fail(const QString& reason, OpenFailure failure = OpenFailure::Refused);

    std::array<QString, kComPortCount> m_devices;
    std::unique_ptr<Port> m_port;
    QString m_lastError;
    bool m_open = false;
    OpenFailure m_openFailure = OpenFailure::None;
    DeviceWatch m_watch;
    QElapsedTimer m_back;        // since the device came back
    bool m_inputSinceBack = false;
    bool m_lookPending = false;  // a look is due once m_back is a second old
    QTimer m_refusedLook;        // the next look at a device that was there but refused
    QString m_refusal;           // the refusal told last while waiting
    static constexpr int kLookAgainMs = 1000;
    bool m_delivering = false;   // OnReceiveData runs for a block of the current read
    quint64 m_session = 0;   // bumped at every close, so a handler's ClosePort ends delivery
};
