// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component's claim on a tty: no live uucp lock file of another program (minicom, cu,
// QSerialPort), and no other process with the device open, found the way fuser finds it, so a
// getty or a terminal program that took no lock keeps us out too. While it holds the device it
// holds a uucp lock file of its own, so programs that look only at lock files stay out as well.
#include "CommPortPrivate.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace commport {
namespace {

// Directories where uucp-style lock files live (minicom, cu, QSerialPort).
const char* const kLockDirectories[] = {"/var/lock", "/run/lock", "/var/spool/lock", "/var/spool/locks",
                                        "/var/spool/uucp", "/etc/locks", "/tmp"};

// Pty slaves have majors 136..143 (256 minors each); the master multiplexer is 5:2.
constexpr unsigned kPtySlaveMajor = 136, kPtySlaveMajors = 8;
constexpr unsigned kPtyMultiplexerMajor = 5, kPtyMultiplexerMinor = 2;

// A uucp lock file names the holder's pid, in ASCII (minicom, QSerialPort) or as
// a binary int (old Kermit). Only a regular file is one: anyone may write /tmp, and a FIFO planted
// under the lock's name would hang a blocking open, a tty (or a symlink to one) the read. Such an
// entry, and any symlink, names no holder.
qint64 lockHolder(const QString& path)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char bytes[64];
    ssize_t n;
    do
        n = ::read(fd.get(), bytes, sizeof bytes);
    while (n < 0 && errno == EINTR);
    const QByteArray head(bytes, qMax<ssize_t>(n, 0));
    if (head.size() == int(sizeof(int)) && !QChar::isPrint(uchar(head[0]))) {
        int pid = 0;
        memcpy(&pid, head.constData(), sizeof pid);
        return pid;
    }
    bool ok = false;
    const qint64 pid = head.split('\n').value(0).trimmed().toLongLong(&ok);
    return ok ? pid : 0;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

QString processText(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid) : QStringLiteral("process %1 (%2)").arg(pid).arg(name);
}

QString lockDirectory()
{
    const QString configured = qEnvironmentVariable("KOLVANE_LOCK_DIR");
    if (!configured.isEmpty())
        return configured;
    return ::access("/run/lock", W_OK | X_OK) == 0 ? QStringLiteral("/run/lock") : QStringLiteral("/var/lock");
}

// The name is the device's base name (minicom) or its path below /dev with '/' as '_' (QSerialPort).
std::pair<qint64, QString> lockFileHolder(const QString& device)
{
    QString path = QFileInfo(device).canonicalFilePath();
    if (path.isEmpty())
        path = device;
    QStringList names{QStringLiteral("LCK..") + QFileInfo(path).fileName()};
    if (path.startsWith(QStringLiteral("/dev/")))
        names << QStringLiteral("LCK..") + path.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    QStringList dirs{lockDirectory()};
    for (const char* dir : kLockDirectories)
        if (!dirs.contains(QFile::decodeName(dir)))
            dirs << QFile::decodeName(dir);
    for (const QString& dir : std::as_const(dirs))
        for (const QString& name : names) {
            const QString file = dir + QLatin1Char('/') + name;
            const qint64 pid = lockHolder(file);
            if (processAlive(pid))
                return {pid, file};
        }
    return {0, {}};
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle openDirectory(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (fd >= 0 && !dir)
        ::close(fd);
    return dir;
}

// The pty index of a master descriptor, from its fdinfo; -1 when it is none.
int masterIndex(qint64 pid, const char* fd)
{
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(QLatin1String(fd)));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : info.readAll().split('\n'))
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toInt();
    return -1;
}

// Another process that has the device `own` open, found as fuser finds it: every descriptor under
// /proc/PID/fd that names something in /dev is compared with ours by st_rdev, and for a pty slave
// also by st_dev, since every devpts instance numbers its slaves from 0. Only links into /dev are
// stat()ed: a stat of a file on a hung network or FUSE mount would hang us.
// A process that also holds the pty's master is the far end of the line (socat's null-modem pair,
// a test harness), not a competitor: it keeps the slave open only so the master never sees a
// hang-up. Processes whose descriptors we may not read are not seen (fuser as non-root neither).
// Returns 0 when there is none.
qint64 otherHolder(const struct stat& own)
{
#ifdef Q_OS_LINUX
    if (!S_ISCHR(own.st_mode))
        return 0;
    const unsigned ownMajor = major(own.st_rdev);
    const bool ptySlave = ownMajor >= kPtySlaveMajor && ownMajor < kPtySlaveMajor + kPtySlaveMajors;
    const int ptyIndex = ptySlave ? int((ownMajor - kPtySlaveMajor) * 256 + minor(own.st_rdev)) : -1;

    const DirHandle proc = openDirectory("/proc");
    if (!proc)
        return 0;
    const qint64 self = ::getpid();
    while (const dirent* process = ::readdir(proc.get())) {
        bool numeric = false;
        const qint64 pid = QByteArray(process->d_name).toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const DirHandle fds = openDirectory("/proc/" + QByteArray::number(pid) + "/fd");
        if (!fds)
            continue;
        bool holdsDevice = false, holdsMaster = false;
        while (const dirent* entry = ::readdir(fds.get())) {
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
            if (n <= 5 || std::memcmp(target, "/dev/", 5) != 0)
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode))
                continue;
            if (st.st_rdev == own.st_rdev && (!ptySlave || st.st_dev == own.st_dev))
                holdsDevice = true;
            else if (ptySlave && major(st.st_rdev) == kPtyMultiplexerMajor && minor(st.st_rdev) == kPtyMultiplexerMinor
                     && masterIndex(pid, entry->d_name) == ptyIndex)
                holdsMaster = true;
        }
        if (holdsDevice && !holdsMaster)
            return pid;
    }
#else
    Q_UNUSED(own);
#endif
    return 0;
}

} // namespace

qint64 otherHolder(int fd)
{
    struct stat own {};
    return ::fstat(fd, &own) == 0 ? otherHolder(own) : 0;
}

qint64 otherHolder(const QString& device)
{
    struct stat own {};
    return ::stat(QFile::encodeName(device).constData(), &own) == 0 ? otherHolder(own) : 0;
}

namespace {

QString ownLockPath(const QString& device)
{
    QString path = QFileInfo(device).canonicalFilePath();
    if (path.isEmpty())
        path = device;
    return lockDirectory() + QStringLiteral("/LCK..") + QFileInfo(path).fileName();
}

// The file as uucp programs write it: the pid as 10 characters, right-aligned, and a newline.
QByteArray lockText()
{
    return QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n';
}

} // namespace

QString UucpLock::take(const QString& device)
{
    release();
    const QString path = ownLockPath(device);
    const QByteArray name = QFile::encodeName(path);
    // Written under a name of our own and linked into place: the lock appears whole, and link()
    // fails where another program's lock is already there.
    const QByteArray scratch = name + '.' + QByteArray::number(qint64(::getpid()));
    ::unlink(scratch.constData());
    UniqueFd fd(::open(scratch.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        // No lock directory we may write (a container, a user without the uucp group): the
        // device is still claimed by flock and the holder check, as programs without locks are.
        const int error = errno;
        return error == EACCES || error == EPERM || error == ENOENT || error == EROFS
                   ? QString()
                   : fileErrorText(path, "cannot be written", error);
    }
    const bool written = writeAll(fd.get(), lockText());
    const int writeError = errno;
    fd.reset();
    if (!written) {
        ::unlink(scratch.constData());
        return fileErrorText(path, "cannot be written", writeError);
    }
    QString refusal;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(scratch.constData(), name.constData()) == 0) {
            m_path = path;
            break;
        }
        const int error = errno;
        if (error != EEXIST) {
            refusal = fileErrorText(path, "cannot be written", error);
            break;
        }
        const qint64 holder = lockHolder(path);
        if (processAlive(holder)) {
            refusal = QStringLiteral("held by ") + processText(holder) + QStringLiteral(", lock file ") + path;
            break;
        }
        // Stale: its process is gone (or it names none). Taken over.
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            refusal = fileErrorText(path, "is stale and cannot be removed", errno);
            break;
        }
    }
    ::unlink(scratch.constData());
    if (refusal.isEmpty() && m_path.isEmpty())
        refusal = path + QStringLiteral(": taken by another program meanwhile");
    return refusal;
}

void UucpLock::release()
{
    if (m_path.isEmpty())
        return;
    // Only while it is still ours: a program that found it stale (after a pid was reused) may
    // have put its own in its place.
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly) && file.read(64) == lockText())
        ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
}

} // namespace commport
