// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The status log written to "Kolvane10.log" at a saving exit: beside the executable, as the gateway
// has always kept it, unless that folder cannot be written (an installed gateway in /usr/bin).

#include "SettingsStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// --log-file: write the log there instead. An empty path goes back to the default place.
void setLogFilePath(const QString& path);

// Where the log goes, chosen at the first call after start-up or setLogFilePath and kept for the
// run: the path set, else QCoreApplication::applicationDirPath() + "/Kolvane10.log" when that folder
// can be written, else $XDG_STATE_HOME/Hadrell/Kolvane/Kolvane10.log (state home: ~/.local/state).
QString logFilePath();

// True when logFilePath() is the file beside the executable; otherwise the status log should name it.
bool logFileBesideExecutable();

// The default place for an executable in `executableDir`, without the setLogFilePath override.
QString defaultLogFilePath(const QString& executableDir);

// The file's bytes: every line as Latin-1 ('?' for a character outside it), each followed by CR LF.
QByteArray logFileText(const QStringList& lines);

// Replaces the file with the whole log; `lines` is the status log, its first line the empty one.
// Missing folders on the way are created. Fails with "Cannot create file <path>" or
// "Stream write error", leaving any earlier file whole; `detail` gives the path and the OS's reason.
StoreResult writeLogFile(const QString& path, const QStringList& lines);
