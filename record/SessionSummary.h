// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The line a session leaves on stderr (and so in a service's journal) when it ends, e.g.
//   session ended: COM1 ssh pi@raspberrypi: 18234 bytes to the terminal, 312 from it, 65.2 s,
//   closed by the host, record 2026-12-25T13-04-05_COM1_raspberrypi.cast
// (one line). Built from values only, so it is tested alone.

#include <QString>
#include <QtGlobal>

struct SessionSummary {
    QString line;               // "COM1"
    QString protocol;           // "telnet" or "ssh"
    QString host;               // as the session names it, e.g. "host.example.org:2323"
    QString user;               // ssh only; empty for telnet
    qint64 bytesShown = 0;      // to the terminal: the host's output and the gateway's texts
    qint64 bytesTyped = 0;      // from the terminal to the host
    qint64 durationMs = 0;
    QString how;                // how it ended, e.g. "closed by the host"
    QString recordFile;         // the record's file name; empty: no record
};

QString sessionEndLine(const SessionSummary& summary);
