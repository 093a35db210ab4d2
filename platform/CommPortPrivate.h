// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What the serial component's own files share: the open device, and what each concern (the claim
// on the device, the line settings, the writes) offers the others. Not for other parts.
#include "CommPortDriver.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <utility>

namespace commport {

QString portName(int index);   // "COM2"

} // namespace commport

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <QByteArray>
#include <QWinEventNotifier>

namespace commport {

// Owns one Win32 handle (the port, an event); closes it when it goes.
class WinHandle {
public:
    WinHandle() = default;
    explicit WinHandle(HANDLE handle) { reset(handle); }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    ~WinHandle() { reset(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    // CreateFile says INVALID_HANDLE_VALUE, CreateEvent nullptr: both are "none" here.
    void reset(HANDLE handle = nullptr);

private:
    HANDLE m_handle = nullptr;
};

} // namespace commport

// The device behind an open port on Windows: the COM port opened for overlapped I/O, always one
// read into `in` or one wait for the next byte under way, and the output queue in front of one
// write at a time.
struct TCommPortDriver::Port {
    Port();
    ~Port();   // cancels the reads and writes under way and waits for them: they own `in` and `writing`
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    QString name;   // the device as configured ("COM1"), for messages
    commport::WinHandle handle;
    commport::WinHandle readDone;    // manual-reset events of the two OVERLAPPEDs
    commport::WinHandle writeDone;
    OVERLAPPED readOp {};
    OVERLAPPED writeOp {};
    std::unique_ptr<char[]> in;      // kReadSize bytes: the buffer of the read under way
    bool reading = false;            // a ReadFile owns `in` and readOp
    bool waiting = false;            // a WaitCommEvent for the next byte owns readOp and `events`
    DWORD events = 0;
    int emptyReads = 0;              // reads in a row that found nothing, each after a wait
    QPointer<QWinEventNotifier> reader;
    QPointer<QWinEventNotifier> writer;   // on only while a write is under way
    QByteArray writing;              // the bytes of the WriteFile under way (or about to be)
    bool writeBusy = false;          // a WriteFile owns `writing` and writeOp
    bool outputHeld = false;         // the line made bytes wait since the queue was last empty
    QByteArray out;                  // the queue behind `writing`; out[outHead] is its next byte
    qsizetype outHead = 0;

    qsizetype pending() const { return writing.size() + out.size() - outHead; }
    // Starts the next read into `in`, or the wait for the next byte. 0, or the Win32 error that
    // says the device is gone.
    DWORD startRead();
    DWORD startWait();
    // Takes the result of the write under way, if it is done. 0, or the Win32 error of a failed write.
    DWORD finishWrite();
};
#else
#include "PosixFile.h"
#include "PtyDevice.h"

#include <QSocketNotifier>

namespace commport {

// The claim (CommPortClaim.cpp).
// The live holder of a lock file for the device, and that file; {0, {}} when there is none.
std::pair<qint64, QString> lockFileHolder(const QString& device);
// "process 1234 (agetty)", or "process 1234" when its name cannot be read.
QString processText(qint64 pid);
// Where our own lock files go: $KOLVANE_LOCK_DIR, else /run/lock, else /var/lock.
QString lockDirectory();
// Another process that has the device open (as fuser finds it); 0 when there is none.
qint64 otherHolder(int fd);
qint64 otherHolder(const QString& device);

// A uucp lock file of ours, lockDirectory()/LCK..<the device's base name>, held from take() to
// release() (or the end of the object).
class UucpLock {
public:
    UucpLock() = default;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;
    ~UucpLock() { release(); }
    // Empty when taken (or when no lock directory may be written); else why not, naming the
    // live holder: "held by process 1234 (minicom), lock file /run/lock/LCK..ttyUSB0".
    QString take(const QString& device);
    void release();

private:
    QString m_path;
};

// The line settings (CommPortLine.cpp, the one file that includes the termios headers). A tty's
// settings as the kernel keeps them, opaque here so that no other file needs those headers.
struct SavedLine {
    alignas(8) unsigned char bytes[64];
};
bool readLine(int fd, SavedLine& saved);   // false: not a terminal
// Raw, with the given flags and speed, from the settings `original`; 0, or the errno of the
// refusal (ERANGE: the line set a speed more than 3 % off the one asked for).
int applyLine(int fd, const SavedLine& original, const TCommPortDriver::LineFlags& flags);
void restoreLine(int fd, const SavedLine& saved);
// Drops what waits in the tty's queues: input and output, or output only.
void discardQueues(int fd);
void discardOutput(int fd);
// Prepares our own pty's slave: raw, CS8.
bool makeSlaveRaw(int fd);

} // namespace commport

// The device behind an open port: a tty opened here, or the pseudo-terminal made for "pty".
struct TCommPortDriver::Port {
    QString name;   // the device path, or "COM2 (pty)", for messages
    commport::UucpLock lock;   // goes after the descriptor (members end in reverse order)
    UniqueFd tty;
    std::unique_ptr<PtyDevice> pty;
    QPointer<QSocketNotifier> reader;
    QPointer<QSocketNotifier> writer;   // on only while the queue holds bytes
    commport::SavedLine original {};    // the tty's settings before ours, put back at close
    bool hasOriginal = false;
    QByteArray out;                     // the output queue; out[outHead] is the next byte for the line
    qsizetype outHead = 0;

    int fd() const { return pty ? pty->masterFd() : tty.get(); }
    qsizetype pending() const;
};
#endif
