// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's voice on stderr: one line per event, "kolvane: <text>". When stderr is the journal
// (a service's standard error, named by JOURNAL_STREAM), each event goes to the journal as one
// structured entry instead: its text as MESSAGE, a PRIORITY and a MESSAGE_ID by the kind of event,
// and the line, device, host and protocol it concerns as KOLVANE_LINE, KOLVANE_DEVICE, KOLVANE_HOST
// and KOLVANE_PROTOCOL, so `journalctl KOLVANE_LINE=COM1` finds one line's history.
//
// Principles of operation:
// - The entry's fields are built by pure functions (journalFields), the send is libsystemd's
//   sd_journal_sendv over the journal's native socket. A send that fails falls back to the line.
// - The gateway serves one serial line: its line and device, and the host and protocol of the session
//   that is up, are set once as the context and go into every entry; a field given with an event wins.
// - The MESSAGE_IDs are fixed for good: scripts and journal catalogs rely on them.
// - Windows has no journal: there every event is the plain line on stderr, the same bytes.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <sys/types.h>

enum class EventKind {
    Note,             // anything else                                  info
    Failure,          // a step that failed (start-up, shut-down)       err
    LinkOpened,       // the serial link opened                         info
    LinkFailed,       // the serial link did not open                   err
    LinkClosed,       // the serial link closed                         info
    SessionTrying,    // a connect to a host began                      info
    SessionStarted,   // a session is up                                notice
    SessionEnded,     // a session ended in order                       notice
    SessionFailed,    // a host not found, a connect or session error   err
    DeviceLost,       // the serial device went away                    warning
    DeviceWaiting,    // the gateway waits for its device to appear     info
    DeviceBack,       // the device is back and the line open again     info
    SettingsNote,     // a stored value that gave a default             info
};
inline constexpr int kEventKindCount = int(EventKind::SettingsNote) + 1;

struct EventFields {
    QString line;       // "COM1"
    QString device;     // "/dev/ttyUSB0"
    QString host;       // as typed
    QString protocol;   // "telnet" or "ssh"
};

// Syslog priority of a kind (3 err, 4 warning, 5 notice, 6 info).
int eventPriority(EventKind kind);
// The kind's MESSAGE_ID: 32 lowercase hexadecimal digits.
QByteArray eventMessageId(EventKind kind);
// A short name for the kind, as the manual lists it ("session-started").
QByteArray eventKindName(EventKind kind);

// The entry's fields, "NAME=value" each, MESSAGE first; empty fields are left out.
QList<QByteArray> journalFields(EventKind kind, const QString& text, const EventFields& fields);
// The plain line of stderr: "kolvane: <text>\n", a CR at the text's end dropped.
QByteArray plainLine(const QString& text);
// JOURNAL_STREAM's value ("<device>:<inode>", decimal) names this file: stderr is the journal.
bool journalStreamNames(QByteArrayView journalStream, dev_t device, ino_t inode);

// The kind of a status-log line, from the log's fixed texts ("Serial connection established to
// ...", "Connected to ...", "Telnet session closed...", ...); Note for any other.
EventKind kindOfStatusLine(QStringView text);

namespace eventreport {
// Sends one event: to the journal when stderr is the journal, otherwise the plain line on stderr.
void report(EventKind kind, const QString& text, const EventFields& fields = {});
// The fields every event carries unless it names its own (see above). Empty fields stay out.
void setContext(const EventFields& fields);
const EventFields& context();
// True when stderr is the journal (decided once, at the first call).
bool toJournal();
} // namespace eventreport
