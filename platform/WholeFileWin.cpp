// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Whole files on Win32: CreateFileW with a look at the handle's kind before any read, and a
// temporary file flushed and moved over the old one.
#include "WholeFile.h"

#include "WindowsErrorText.h"

#include <QRandomGenerator>

#include <windows.h>

namespace {

// Closes the handle when it goes.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool close()   // CloseHandle's result: a write the disk refused late shows here
    {
        const bool closed = !valid() || CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

const wchar_t* wide(const QString& text)
{
    return reinterpret_cast<const wchar_t*>(text.utf16());
}

QString lastErrorText()
{
    return windowsErrorText(GetLastError());
}

// What a handle that is no regular file stands for; empty for a regular file.
QString kindOf(HANDLE file)
{
    switch (GetFileType(file)) {
    case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return QStringLiteral("a directory");
        return QString();
    }
    case FILE_TYPE_PIPE:
        return QStringLiteral("a pipe");
    case FILE_TYPE_CHAR:
        return QStringLiteral("a character device");
    default:
        return QStringLiteral("of an unknown kind");
    }
}

} // namespace

FileRead readRegularFile(const QString& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that it is named for what it is.
    const UniqueHandle file(CreateFileW(wide(QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'))), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {};
        return {FileRead::State::Failed, {}, windowsErrorText(error)};
    }
    if (const QString kind = kindOf(file.get()); !kind.isEmpty())
        return {FileRead::State::Failed, {}, QStringLiteral("not a regular file (%1)").arg(kind)};

    QByteArray bytes;
    constexpr qsizetype kBlock = 64 * 1024;
    for (;;) {
        const qsizetype have = bytes.size();
        bytes.resize(have + kBlock);
        DWORD got = 0;
        const bool read = ReadFile(file.get(), bytes.data() + have, DWORD(kBlock), &got, nullptr);
        bytes.resize(have + qsizetype(got));
        if (!read)
            return {FileRead::State::Failed, {}, lastErrorText()};
        if (got == 0)
            return {FileRead::State::Read, bytes, {}};
    }
}

FileReplace replaceFile(const QString& path, QByteArrayView bytes)
{
    const QString target = QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
    QString tempName;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        tempName = target + QLatin1Char('.') + QString::number(QRandomGenerator::global()->generate(), 36);
        created = CreateFileW(wide(tempName), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    UniqueHandle file(created);
    if (!file.valid())
        return {FileReplace::Step::Create, lastErrorText()};

    const auto discard = [&](FileReplace::Step step) {
        const DWORD error = GetLastError();
        file.close();
        DeleteFileW(wide(tempName));
        return FileReplace{step, windowsErrorText(error)};
    };
    for (qsizetype written = 0; written < bytes.size();) {
        DWORD n = 0;
        const DWORD want = DWORD(qMin<qsizetype>(bytes.size() - written, 1 << 20));
        if (!WriteFile(file.get(), bytes.data() + written, want, &n, nullptr))
            return discard(FileReplace::Step::Write);
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return discard(FileReplace::Step::Write);
        }
        written += qsizetype(n);
    }
    if (!FlushFileBuffers(file.get()) || !file.close())
        return discard(FileReplace::Step::Write);
    // The new file takes the folder's inherited permissions, as any file made there does.
    if (!MoveFileExW(wide(tempName), wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return discard(FileReplace::Step::Rename);
    return {};
}
