// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// Session records: one file per session in the record folder, of every block the terminal was
// shown while the session ran (the host's output and the gateway's own session texts alike),
// never of what the terminal typed.
//
// Principles of operation.
//   - start() opens the folder (O_DIRECTORY|O_NOFOLLOW; a missing one is made 0750) and creates
//     the record in it with openat(O_CREAT|O_EXCL|O_NOFOLLOW): a link or file planted at the
//     name is never followed or written; the next free name ("_2", "_3" ...) is taken instead.
//     Mode 0600, 0640 when the folder is readable by its group. The calls are RecordFolder's
//     (platform/RecordFiles.h), which does the same with the Win32 API on Windows.
//   - Names sort by time under `ls` and say which line and host:
//     "2026-12-25T13-04-05_COM1_host.example.org.cast" (".txt" for the text form), local time. The
//     host text is cut down to letters, digits, '.', '-' and '_' and cannot begin with '.', so it
//     never makes a path.
//   - shown() encodes into a buffer. When it holds 1 MiB, what reaches the last 64 KiB boundary
//     of the file is written and the rest kept for the next write: a write that starts and ends
//     on such a boundary fills whole pages (large ones where the file system has them), and on
//     ext4 here costs the writer about a third less than one that starts inside a page. Each
//     write also has a fixed cost (the file's times, its size, the journal) that a busy relay
//     pays in full, so there are few and large ones: 1 MiB measured a tenth to a fifth cheaper
//     per byte in the gateway than 256 KiB. All of it is written a second after its first byte
//     came at the latest (a one-shot timer, so an idle session never wakes), and at end(). A
//     write that fails ends the record (named on stderr once), never the session.
//   - The file's blocks are taken 8 MiB ahead of its end (fallocate, the size left where the
//     bytes end): a write into blocks already there costs the file system about a third less
//     than one that allocates them as it goes. Closing the record gives back what was not used;
//     a file system without fallocate is written as it comes, and so are tmpfs (where taking
//     memory ahead means clearing it first) and Windows.
//   - RecordLimitMiB bounds the folder's record files together: when the bound is passed the
//     oldest records (by the start time in their names, then by when they were last written)
//     are removed; the current one is kept. A session
//     whose own record reaches the bound stops being recorded there, its file left whole.
//   - A folder that cannot be used is named on stderr once (until the folder setting changes);
//     its sessions run without a record.

#include "CastFormat.h"
#include "RecordFiles.h"
#include "SessionSummary.h"
#include "TextLines.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

enum class RecordFormat { Cast, Text };

struct RecordSettings {
    QString dir;                          // empty: no records
    RecordFormat format = RecordFormat::Cast;
    int limitMiB = 100;
};

// What start() is told about the session.
struct RecordedSession {
    QString line;                         // "COM1"
    QString protocol;                     // "telnet" or "ssh"
    QString host;                         // the host as typed, for the title and the file name
    QString user;                         // ssh only
    int width = 80, height = 24;          // the terminal profile's, for the cast header
};

class SessionRecorder : public QObject {
    Q_OBJECT
public:
    using Report = std::function<void(const QString&)>;   // one line for stderr, without "kolvane: "

    static constexpr int kFlushIntervalMs = 1000;
    static constexpr std::size_t kBufferLimit = 1024 * 1024;
    static constexpr std::uint64_t kWriteAlignment = 64 * 1024;
    static constexpr std::uint64_t kAllocateAhead = 8 * 1024 * 1024;

    // Without a report sink the lines go to stderr as "kolvane: <line>".
    explicit SessionRecorder(Report report = {}, QObject* parent = nullptr);
    ~SessionRecorder() override;          // a session still running is ended and its record written

    void setSettings(const RecordSettings& settings);   // taken at the next start()
    const RecordSettings& settings() const { return m_settings; }

    // A session began. A session still running is ended first ("replaced").
    void start(const RecordedSession& session);
    // A block the terminal was shown. Outside a session: nothing.
    void shown(std::span<const std::uint8_t> bytes);
    // Bytes the terminal typed to the host: counted for the summary, never recorded.
    void typed(std::size_t count);
    // The session ended: the record is written out and closed. The summary is for
    // sessionEndLine(); outside a session it is empty.
    SessionSummary end(const QString& how);

    bool running() const { return m_running; }
    QString recordPath() const;           // the current (or last) record's path; empty: none

private:
    void openRecord();
    void closeRecord();
    void flush();
    void writeOut(std::size_t size);
    void allocateFor(std::size_t size);
    void releaseUnused();
    void keepWithinLimit();
    void dropRecord(int error);
    void report(const QString& line);

    Report m_report;
    RecordSettings m_settings;
    QTimer m_flushTimer;

    // The session.
    bool m_running = false;
    RecordedSession m_session;
    RecordFormat m_format = RecordFormat::Cast;
    QElapsedTimer m_clock;
    qint64 m_bytesShown = 0, m_bytesTyped = 0;

    // Its record.
    RecordFolder m_folder;
    UniqueFd m_file;
    QString m_dirPath, m_fileName;
    std::string m_buffer;
    std::uint64_t m_written = 0;          // bytes in the file
    std::uint64_t m_allocated = 0;        // bytes the file has blocks for (allocateFor)
    bool m_canAllocate = true;            // false on tmpfs, and once fallocate failed for this record
    std::uint64_t m_limit = 0;            // the folder's bound in bytes
    std::vector<FolderEntry> m_older;     // the folder's other records, oldest first (the time
                                          // they were last written orders those of one second)
    std::uint64_t m_olderTotal = 0;
    bool m_full = false;                  // the record reached the bound alone
    CastCarry m_castCarry;
    TextLineState m_textState;
    qint64 m_stampSecond = -1;            // the text stamp's cached date and time part
    char m_stamp[TextLineState::kStampSize + 1] = {};

    QString m_reportedDir;                // the unusable folder already named on stderr
};
