// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Whole files on POSIX: open(2) without blocking, fstat, a temporary file, fsync and rename(2).
#include "WholeFile.h"

#include "PosixFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    return QStringLiteral("of an unknown kind");
}

// Where a write to `path` lands: the file a chain of symbolic links ends at, as QSaveFile does it.
QString writeTarget(const QString& path)
{
    QFileInfo info(path);
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? path : info.filePath();
}

} // namespace

FileRead readRegularFile(const QString& path)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return {};
        // A socket refuses open() with ENXIO: say what is there instead.
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return {FileRead::State::Failed, {}, QStringLiteral("not a regular file (%1)").arg(kindOf(st.st_mode))};
        return {FileRead::State::Failed, {}, osErrorText(error)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return {FileRead::State::Failed, {}, osErrorText(errno)};
    if (!S_ISREG(st.st_mode))
        return {FileRead::State::Failed, {}, QStringLiteral("not a regular file (%1)").arg(kindOf(st.st_mode))};

    QByteArray bytes;
    if (!readAllBounded(fd.get(), bytes, std::numeric_limits<qsizetype>::max()))
        return {FileRead::State::Failed, {}, osErrorText(errno)};
    return {FileRead::State::Read, bytes, {}};
}

FileReplace replaceFile(const QString& path, QByteArrayView bytes)
{
    const QString target = writeTarget(path);
    const QByteArray targetName = QFile::encodeName(target);

    // A new file gets 0666 less the umask, as the kernel applies it; a replaced one keeps its mode.
    struct stat old {};
    const bool replacing = ::stat(targetName.constData(), &old) == 0 && S_ISREG(old.st_mode);

    QByteArray tempName;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        tempName = targetName + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        created = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (created < 0 && errno != EEXIST)
            break;
    }
    UniqueFd fd(created);
    if (!fd.valid())
        return {FileReplace::Step::Create, osErrorText(errno)};

    const auto discard = [&](FileReplace::Step step) {
        const int error = errno;
        ::unlink(tempName.constData());
        return FileReplace{step, osErrorText(error)};
    };
    if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
        return discard(FileReplace::Step::Create);
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
        return discard(FileReplace::Step::Write);
    if (::rename(tempName.constData(), targetName.constData()) != 0)
        return discard(FileReplace::Step::Rename);
    return {};
}
