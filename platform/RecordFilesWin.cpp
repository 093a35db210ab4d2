// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "RecordFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace {

// The system's reason as its errno counterpart, for the texts of strerror.
int errnoOf(DWORD error)
{
    // Related system errors share one errno, so callers need not know which call failed. open()
    // depends on the ENOENT group to decide whether to make the folder. Codes not listed become
    // EIO.
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

// Gives a path the form the wide Win32 calls take: backslashes for Qt's forward slashes, and
// UTF-16 text, so no character is lost to a code page.
std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The folder's attributes; INVALID_FILE_ATTRIBUTES with errno set when it cannot be asked.
DWORD attributesOf(const QString& path)
{
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        errno = errnoOf(::GetLastError());
    return attributes;
}

// FILETIME counts 100 ns from 1601; the epoch is 11644473600 s later.
std::int64_t epochNs(const FILETIME& time)
{
    // The high half is widened before the shift; shifted as a 32-bit number it would lose its
    // bits.
    const std::int64_t ticks = (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // The constant is those 11644473600 s in 100 ns ticks. One second after the epoch is
    // 116444736010000000 ticks: 10000000 remain, and times 100 that is 1000000000 ns.
    return (ticks - 116444736000000000LL) * 100;
}

} // namespace

bool RecordFolder::open(const QString& path)
{
    // Cleared first and set only after the checks pass, so a failed open leaves the object closed
    // even if it held another folder before.
    m_path.clear();
    DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES && errno == ENOENT) {
        if (!QDir().mkpath(path)) {
            errno = errnoOf(::GetLastError());
            return false;
        }
        // Asked again, so that the checks below also apply to the folder just made.
        attributes = attributesOf(path);
    }
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        errno = ELOOP;   // a link or junction in the folder's place, as O_NOFOLLOW refuses it
        return false;
    }
    m_path = path;
    return true;
}

// The path doubles as the open flag: it is empty until open() has accepted a folder.
bool RecordFolder::isOpen() const
{
    return !m_path.isEmpty();
}

void RecordFolder::close()
{
    m_path.clear();
}

UniqueFd RecordFolder::createFile(const QString& name) const
{
    // CREATE_NEW fails on any name already there; FILE_FLAG_OPEN_REPARSE_POINT keeps a link that
    // appears there at that moment from being followed to another file.
    const HANDLE handle = ::CreateFileW(wide(m_path + QLatin1Char('/') + name).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOf(::GetLastError());
        return UniqueFd();
    }
    // From here the descriptor owns the handle, and closing it closes the handle too. Binary mode
    // writes newline bytes unchanged.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // Without a descriptor the handle is still ours to close. errno is set after CloseHandle(),
    // and the negative fd goes into the returned UniqueFd.
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return UniqueFd(fd);
}

std::vector<FolderEntry> RecordFolder::files(const std::function<bool(std::string_view)>& keep) const
{
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found {};
    const HANDLE search = ::FindFirstFileExW(wide(m_path + QStringLiteral("/*")).c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    // A search that cannot start gives the same empty list as a folder without matching files.
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        // The attributes come with the entry, so no further call is needed. The directory bit also
        // drops . and .. here, before the filter sees them.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            continue;
        // The filter and the entry get encodeName's bytes, which remove() turns back with
        // decodeName, so a listed name can be handed to it as it stands.
        const QByteArray name = QFile::encodeName(QString::fromWCharArray(found.cFileName));
        if (!keep(std::string_view(name.constData(), std::size_t(name.size()))))
            continue;
        // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
        const std::uint64_t size = (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entries.push_back({name.toStdString(), size, epochNs(found.ftLastWriteTime)});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
}

void RecordFolder::remove(const std::string& name) const
{
    const QString path = m_path + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
    (void)::DeleteFileW(wide(path).c_str());   // a link is removed itself, never its target
}

bool reserveFileBlocks(int, std::uint64_t, std::uint64_t)
{
    return false;
}

bool blocksWorthReserving(int)
{
    return false;
}

bool releaseBlocksPastEnd(int, std::uint64_t)
{
    // Nothing is ever reserved here, so there is nothing to give back and that counts as success.
    return true;
}

std::tm localTimeOf(std::time_t seconds)
{
    // localtime_s takes the result first and the time second, the reverse of localtime_r.
    std::tm local {};
    ::localtime_s(&local, &seconds);
    return local;
}
