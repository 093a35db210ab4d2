// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "RecordFiles.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Holds a folder as an open descriptor and makes, lists and removes files by names relative to it;
// free functions handle block reservation and local time. RecordFolder::open() has to succeed
// first: it fills m_fd, which the other methods work through, and m_fileMode, which createFile()
// gives to new files.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// mkdir -p, each folder it makes 0750 (less what the umask takes).
bool makeFolders(const QByteArray& path)
{
    // Cuts the path at each slash in turn: /a/b/c makes /a, then /a/b, then /a/b/c. Searching from
    // index 1 steps over the leading slash.
    for (qsizetype slash = path.indexOf('/', 1); ; slash = path.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? path : path.left(slash);
        // EEXIST passes even when the name is a file; the next mkdir(), or the open with
        // O_DIRECTORY, then fails on it.
        if (!part.isEmpty() && ::mkdir(part.constData(), 0750) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            return true;
    }
}

} // namespace

bool RecordFolder::open(const QString& path)
{
    const QByteArray dir = QFile::encodeName(path);
    m_fd = UniqueFd(::open(dir.constData(), kDirFlags));
    if (!m_fd.valid() && errno == ENOENT) {
        if (!makeFolders(dir))
            return false;
        m_fd = UniqueFd(::open(dir.constData(), kDirFlags));
    }
    struct stat info {};
    if (!m_fd.valid() || ::fstat(m_fd.get(), &info) != 0) {
        m_fd.reset();
        return false;
    }
    // Files follow the folder's group read bit: a 0750 folder gives 0640, a 0700 folder 0600.
    m_fileMode = (info.st_mode & S_IRGRP) ? 0640 : 0600;
    return true;
}

bool RecordFolder::isOpen() const
{
    return m_fd.valid();
}

void RecordFolder::close()
{
    m_fd.reset();
}

UniqueFd RecordFolder::createFile(const QString& name) const
{
    UniqueFd file(::openat(m_fd.get(), QFile::encodeName(name).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(m_fileMode)));
    if (file.valid())
        (void)::fchmod(file.get(), mode_t(m_fileMode));   // the mode asked for, whatever the umask
    return file;
}

std::vector<FolderEntry> RecordFolder::files(const std::function<bool(std::string_view)>& keep) const
{
    std::vector<FolderEntry> entries;
    const int listFd = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return entries;
    DIR* listing = ::fdopendir(listFd);
    // fdopendir() takes over the descriptor only when it succeeds, so on failure it is closed
    // here.
    if (!listing) {
        ::close(listFd);
        return entries;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        // The filter runs first, so a rejected name costs no stat. It also sees . and .., which
        // the S_ISREG test drops. An entry that vanished meanwhile fails the stat and is left out.
        if (!keep(entry->d_name) || ::fstatat(m_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode))
            continue;
        entries.push_back({entry->d_name, std::uint64_t(info.st_size),
                           std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
    }
    ::closedir(listing);
    return entries;
}

void RecordFolder::remove(const std::string& name) const
{
    (void)::unlinkat(m_fd.get(), name.c_str(), 0);
}

bool reserveFileBlocks(int fd, std::uint64_t offset, std::uint64_t length)
{
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) == 0;
}

bool blocksWorthReserving(int fd)
{
    struct statfs fileSystem {};
    // When the file system cannot be asked the answer is true; reserveFileBlocks() still reports
    // whether blocks can be taken.
    return !(::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == TMPFS_MAGIC);
}

bool releaseBlocksPastEnd(int fd, std::uint64_t reservedUpTo)
{
    struct stat info {};
    // Truncating to the present size leaves the data alone. With 300 bytes written and 1000
    // reserved it cuts at 300; with 1000 written it is not called.
    return !(reservedUpTo > 0 && ::fstat(fd, &info) == 0 && std::uint64_t(info.st_size) < reservedUpTo
             && ::ftruncate(fd, info.st_size) != 0);
}

std::tm localTimeOf(std::time_t seconds)
{
    std::tm local {};
    ::localtime_r(&seconds, &local);
    return local;
}
