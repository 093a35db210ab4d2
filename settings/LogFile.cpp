// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "LogFile.h"

#include "FileAccess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QString kLogFileName = QStringLiteral("Kolvane10.log");

struct LogFileChoice {
    QString overridePath;
    QString chosen;   // empty until logFilePath() first runs
};

LogFileChoice& choice()
{
    static LogFileChoice c;
    return c;
}

QString stateHome()
{
    // A relative XDG_STATE_HOME is to be ignored, like an unset one.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.startsWith(QLatin1Char('/')))
        return state;
    return QDir::homePath() + QStringLiteral("/.local/state");
}

} // namespace

void setLogFilePath(const QString& path)
{
    choice().overridePath = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    choice().chosen.clear();
}

QString defaultLogFilePath(const QString& executableDir)
{
    const QFileInfo dir(executableDir);
    if (dir.isDir() && dir.isWritable())
        return executableDir + QLatin1Char('/') + kLogFileName;
    return stateHome() + QStringLiteral("/Hadrell/Kolvane/") + kLogFileName;
}

QString logFilePath()
{
    LogFileChoice& c = choice();
    if (c.chosen.isEmpty())
        c.chosen = !c.overridePath.isEmpty() ? c.overridePath : defaultLogFilePath(QCoreApplication::applicationDirPath());
    return c.chosen;
}

bool logFileBesideExecutable()
{
    return logFilePath() == QCoreApplication::applicationDirPath() + QLatin1Char('/') + kLogFileName;
}

QByteArray logFileText(const QStringList& lines)
{
    QByteArray text;
    for (const QString& line : lines) {
        // Per code point, so a character beyond the BMP becomes one '?', not two.
        for (const char32_t c : line.toUcs4())
            text += c <= 0xFF ? char(c) : '?';
        text += "\r\n";
    }
    return text;
}

StoreResult writeLogFile(const QString& path, const QStringList& lines)
{
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder);   // a failure shows as the file that cannot be created
    // A temporary file renamed over the old log: a failed write never leaves a truncated file.
    const FileReplace written = replaceFile(path, logFileText(lines));
    if (written.ok())
        return {};
    StoreResult failed;
    failed.ok = false;
    failed.message = written.failedAt == FileReplace::Step::Write
                         ? QStringLiteral("Stream write error")
                         : QStringLiteral("Cannot create file ") + QDir::toNativeSeparators(path);
    failed.detail = fileDetail(path, written.error);
    return failed;
}
