#pragma once

// The status log written to "Kolvane10.log" beside the executable at a saving exit.

#include "SettingsStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// QCoreApplication::applicationDirPath() + "/Kolvane10.log"
QString logFilePath();

// The file's bytes: every line as Latin-1 ('?' for a character outside it), each followed by CR LF.
QByteArray logFileText(const QStringList& lines);

// Replaces the file with the whole log; `lines` is the status log, its first line the empty one.
// Fails with "Cannot create file <path>" or "Stream write error", leaving any earlier file whole.
StoreResult writeLogFile(const QString& path, const QStringList& lines);
