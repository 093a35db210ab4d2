// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What the session records need of the file system: a folder held open, the files in it made,
// listed and removed without following a link at their names, blocks taken ahead of a file's end,
// and the local time of the text stamps.
//
// Principles of operation:
// - POSIX (RecordFilesPosix.cpp): the folder is an O_DIRECTORY|O_NOFOLLOW descriptor and every
//   name is taken relative to it (openat, fstatat, unlinkat): the folder held is the one opened even
//   when its path is changed afterwards, and a link at the folder's own name is refused.
// - Windows (RecordFilesWin.cpp): the folder is its path, refused when it is a link or a junction
//   (a reparse point). A file is made with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT, so any
//   name already there, a link included, is taken and never followed.
// - Either way a made file is a CRT descriptor (UniqueFd, writeAll), written in binary.
// - Failures set errno (on Windows the system's error as its errno counterpart), so the caller's
//   texts are fileErrorText's.
#include "PosixFile.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct FolderEntry {
    std::string name;            // as the file system spells it (QFile::encodeName's bytes)
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0; // since the epoch
};

class RecordFolder {
public:
    // Opens the folder; when it does not exist, makes it and its missing parents first (0750 less
    // the umask on POSIX). False with errno set.
    bool open(const QString& path);
    bool isOpen() const;
    void close();

    // Makes `name` in the folder for writing, only when nothing has that name yet: EEXIST when
    // anything has, a link included. POSIX: mode 0640 when the folder is readable by its group,
    // 0600 otherwise, whatever the umask. Invalid with errno set on failure.
    UniqueFd createFile(const QString& name) const;
    // The folder's regular files whose names `keep` accepts; links and folders are left out.
    std::vector<FolderEntry> files(const std::function<bool(std::string_view)>& keep) const;
    // Removes the name itself: a link planted there goes, never what it points to.
    void remove(const std::string& name) const;

private:
    UniqueFd m_fd;              // POSIX: the folder's descriptor
    unsigned m_fileMode = 0600; // POSIX: the mode of the files made in it
    QString m_path;             // Windows: the folder's path
};

// Takes the file's blocks for `length` bytes from `offset`, its size left as it is (fallocate's
// FALLOC_FL_KEEP_SIZE). False where the file system cannot, or the disk is full; on Windows always
// false: the file is written as it comes.
bool reserveFileBlocks(int fd, std::uint64_t offset, std::uint64_t length);
// Whether taking blocks ahead pays on the file's file system: not on tmpfs, where taking memory
// ahead means clearing it first (a write of 256 KiB into memory taken ahead: 0.76 ms per MiB
// against 0.65 without); never on Windows.
bool blocksWorthReserving(int fd);
// Gives back the blocks past the file's end that reserveFileBlocks took up to `reservedUpTo`
// (nothing to do when the file reaches that far). False when that failed.
bool releaseBlocksPastEnd(int fd, std::uint64_t reservedUpTo);

// The local time of `seconds` (localtime_r, or localtime_s on Windows).
std::tm localTimeOf(std::time_t seconds);
