#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the GUI thread, so that a service manager's
// stop or a Ctrl+C runs the same orderly shut-down as the Exit button. The handler only counts the
// request and writes one byte to a pipe; everything else happens in the event loop.
//
// Once installed, the handler stays until the process has exited: a stop request that comes while
// the shut-down runs, or after the watcher is gone, is counted and otherwise ignored, so the exit
// status is that of the orderly shut-down, never death by the signal.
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

signals:
    // Once, for the first request.
    void terminationRequested(int signalNumber);
    // Once, for the first request after that one ("stop request during shut-down ignored");
    // later ones are only counted.
    void repeatedRequestIgnored(int signalNumber);

private:
    void drain();

    QSocketNotifier* m_notifier = nullptr;
    int m_countAtStart = 0;
    int m_reported = 0;   // requests told so far: 0, 1 or 2
};
