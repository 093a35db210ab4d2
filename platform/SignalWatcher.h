// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the GUI thread, so that a service manager's
// stop or a Ctrl+C runs the same orderly shut-down as the Exit button. The handler only counts the
// request and writes one byte to a pipe; everything else happens in the event loop. A SIGINT or
// SIGHUP that the process was started with ignored (nohup) stays ignored.
//
// Once installed, the handler stays until the process has exited, so a request in the last moments
// of the exit is only counted and the exit status is that of the orderly shut-down, never death by
// the signal.
//
// The shut-down is what the slots of terminationRequested do; it runs synchronously in them. A
// request that comes meanwhile (the slot blocks on a slow line, or shows a box) is counted, never
// told as a new terminationRequested, and told once, as repeatedRequestIgnored, when the slots have
// returned. A request after that is a new one: an abandoned shut-down can be asked for again.
// Once its shut-down has succeeded, the program may delete the watcher: later requests only count.
//
// With setHangUpReloads(true) SIGHUP is no stop request: it is told as reloadRequested, the
// meaning serial servers without a window give it (a SIGHUP started ignored stays ignored).
//
// On Windows the console's events are the stop requests: Ctrl+C (told as SIGINT), Ctrl+Break
// (SIGBREAK), and the console's close, the log-off and the system's shut-down (SIGTERM). For the
// last three the system ends the process once the handler returns, so the handler holds it until
// the orderly shut-down has ended it (the system allows a few seconds). Windows has no hang-up:
// reloadRequested is never told there.
#include <QList>
#include <QObject>

class QSocketNotifier;

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // Stop requests since this watcher was made. Counted by the handler itself, so it is right
    // even while the event loop does not run (a shut-down that waits on the serial line).
    int requestCount() const;
    bool stopRequested() const { return requestCount() > 0; }

    // SIGHUP asks for the settings to be read again instead of for a stop.
    void setHangUpReloads(bool reloads);

signals:
    // A stop request while no shut-down runs; requests that came together count as one.
    void terminationRequested(int signalNumber);
    // After the slots of terminationRequested returned, when requests came while they ran:
    // "stop request during shut-down ignored". One emission for all of them.
    void repeatedRequestIgnored(int signalNumber);
    // SIGHUP with setHangUpReloads(true); hang-ups that came together count as one. None is told
    // while the slots of terminationRequested run.
    void reloadRequested();

private:
    void drain();
    void readPipe();
    int takeSignalNumber();

    QSocketNotifier* m_notifier = nullptr;
    QList<int> m_numbers;     // signal numbers read from the pipe and not yet told
    int m_countAtStart = 0;
    int m_handled = 0;        // requests already told or merged into one that was
    int m_reloadsHandled = 0;
    bool m_shuttingDown = false;
};
