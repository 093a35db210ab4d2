#include "LogFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

QString logFilePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Kolvane10.log");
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
    const StoreResult cannotCreate{false, QStringLiteral("Cannot create file ") + QDir::toNativeSeparators(path)};
    const StoreResult writeError{false, QStringLiteral("Stream write error")};

    // A temporary file renamed over the old log: a failed write never leaves a truncated file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return cannotCreate;
    const QByteArray text = logFileText(lines);
    // Qt 6.4's commit() renames the file into place even when flushing its last block fails: flush
    // here and check it, so a full disk never replaces the old log with a truncated one.
    if (file.write(text) != text.size() || !file.flush())
        return writeError;   // the QSaveFile discards its temporary file
    if (!file.commit())
        return file.error() == QFileDevice::RenameError ? cannotCreate : writeError;
    return {};
}
