// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// Whole files at the level of the OS, for the settings file and the log file. A read takes bytes
// only from a regular file: anything else at the path (a FIFO, a terminal device, a pipe or a COM
// port on Windows) is opened without blocking, seen for what it is and closed unread.
// A write replaces a file whole or not at all. Every failure keeps the OS's reason, for stderr.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct FileRead {
    enum class State { Read, Missing, Failed };
    State state = State::Missing;
    QByteArray bytes;   // Read: the whole file
    QString error;      // Failed: e.g. "Permission denied", "not a regular file (a FIFO)"
};

// Missing also covers a path whose folder is a file: there is no file to read either way.
FileRead readRegularFile(const QString& path);

struct FileReplace {
    enum class Step { Done, Create, Write, Rename };
    Step failedAt = Step::Done;
    QString error;   // the OS's reason, e.g. "No space left on device"
    bool ok() const { return failedAt == Step::Done; }
};

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and renames it over
// `path`. POSIX: a symbolic link at `path` is followed, so the file it names is replaced and the
// link stays, and an existing file's permissions carry over. Windows: the new file takes the
// folder's inherited permissions. On failure the old file is whole and no temporary file is left
// behind. The folder must exist.
FileReplace replaceFile(const QString& path, QByteArrayView bytes);
