// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "PtyDevice.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

QString PtyDevice::linkDirectory()
{
    // A relative XDG_RUNTIME_DIR is to be ignored, like an unset one.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(QLatin1Char('/')))
        return runtime + QStringLiteral("/kolvane");
    return QStringLiteral("/tmp/kolvane-%1").arg(::geteuid());
}

bool PtyDevice::open(const QString& name, SlaveSetup setUpSlave)
{
    close();
    m_name = name;
    m_error.clear();
    if (openLinkDirectory() && lockName() && createPair(setUpSlave) && publishLink()) {
        m_linkPath = linkDirectory() + QLatin1Char('/') + m_name;
        return true;
    }
    close();
    return false;
}

bool PtyDevice::failed(const QString& what, int error)
{
    return failed(what, osErrorText(error));
}

bool PtyDevice::failed(const QString& what, const QString& why)
{
    m_error = what + QStringLiteral(": ") + why;
    return false;
}

// Closing the master hangs the slave up, and the kernel throws away what the terminal program has
// not read yet: the closing text would never be seen. So give a reader the time to take it, but
// no longer than it keeps making progress (with no terminal program attached nobody reads).
// Bytes written to the master reach the slave's queue from a kernel work item a moment later, so
// an empty queue counts only when it is seen twice.
void PtyDevice::drainToReader()
{
    if (!m_slave.valid())
        return;
    constexpr int kStepMs = 10, kStallMs = 200, kLimitMs = 2000;
    int waiting = -1, stalled = 0, emptySeen = 0;
    for (int elapsed = 0; elapsed < kLimitMs && stalled < kStallMs; elapsed += kStepMs) {
        ::poll(nullptr, 0, kStepMs);
        int queued = 0;
        if (::ioctl(m_slave.get(), TIOCINQ, &queued) != 0)
            return;
        if (queued == 0) {
            if (++emptySeen == 2)
                return;
            continue;
        }
        emptySeen = 0;
        stalled = queued == waiting ? stalled + kStepMs : 0;
        waiting = queued;
    }
}

void PtyDevice::close()
{
    drainToReader();
    if (m_dir.valid() && m_master.valid()) {
        // Someone may have published a newer link under the name; leave theirs alone.
        const QByteArray name = QFile::encodeName(m_name);
        char target[4096];
        const ssize_t n = ::readlinkat(m_dir.get(), name.constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == QFile::encodeName(m_slavePath))
            ::unlinkat(m_dir.get(), name.constData(), 0);
    }
    m_master.reset();
    m_slave.reset();
    m_lock.reset();  // only after the link is gone, so a successor never loses its own
    m_dir.reset();
    m_slavePath.clear();
    m_linkPath.clear();
}

bool PtyDevice::openLinkDirectory()
{
    // The link tells terminal programs which device to open, so nobody else may
    // be able to plant or redirect it: the directory must be ours alone. Opening
    // it with O_NOFOLLOW and checking the open descriptor leaves no window for a
    // swap between the check and the use.
    const QString dir = linkDirectory();
    const QByteArray path = QFile::encodeName(dir);
    const bool created = ::mkdir(path.constData(), 0700) == 0;
    if (!created && errno != EEXIST)
        return failed(dir, errno);
    m_dir.reset(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_dir.valid()) {
        const int error = errno;
        struct stat link {};
        if (::lstat(path.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            return failed(dir, QStringLiteral("is a symbolic link"));
        return failed(dir, error);
    }
    if (created)
        ::fchmod(m_dir.get(), 0700);  // the umask may have taken bits we asked for
    struct stat st {};
    if (::fstat(m_dir.get(), &st) != 0)
        return failed(dir, errno);
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700)
        return true;
    return failed(dir, QStringLiteral("not private to this user (owner %1, mode %2)")
                           .arg(st.st_uid)
                           .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
}

bool PtyDevice::lockName()
{
    // Two gateways publishing the same COM<n> would steal each other's link. The
    // holder writes its pid into the lock file, so the one kept out can name it.
    const QString lockPath = linkDirectory() + QLatin1Char('/') + m_name + QStringLiteral(".lock");
    const QByteArray lockName = QFile::encodeName(m_name + QStringLiteral(".lock"));
    m_lock.reset(::openat(m_dir.get(), lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_lock.valid())
        return failed(lockPath, errno);
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const ssize_t n = ::pread(m_lock.get(), pid, sizeof pid - 1, 0);
        const QByteArray holder = QByteArray(pid, int(qMax<ssize_t>(0, n))).trimmed();
        return failed(linkDirectory() + QLatin1Char('/') + m_name,
                      holder.isEmpty() ? QStringLiteral("published by another gateway")
                                       : QStringLiteral("published by another gateway (process %1)").arg(QString::fromLatin1(holder)));
    }
    const QByteArray self = QByteArray::number(qint64(::getpid())) + '\n';
    // Only for the message of a gateway kept out: a failure here changes nothing else.
    [[maybe_unused]] const bool noted =
        ::ftruncate(m_lock.get(), 0) == 0 && ::pwrite(m_lock.get(), self.constData(), size_t(self.size()), 0) > 0;
    return true;
}

bool PtyDevice::createPair(SlaveSetup setUpSlave)
{
    const QString what = QStringLiteral("pseudo-terminal");
    m_master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m_master.valid() || ::grantpt(m_master.get()) != 0 || ::unlockpt(m_master.get()) != 0)
        return failed(what, errno);
    char name[256];
    if (::ptsname_r(m_master.get(), name, sizeof name) != 0)
        return failed(what, errno);
    m_slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!m_slave.valid())
        return failed(QFile::decodeName(name), errno);
    if (setUpSlave && !setUpSlave(m_slave.get()))
        return failed(QFile::decodeName(name), errno);
    const int flags = ::fcntl(m_master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return failed(what, errno);
    m_slavePath = QFile::decodeName(name);
    return true;
}

bool PtyDevice::publishLink()
{
    // A link left by an earlier run is replaced by rename(), which never follows
    // it; the name itself is ours while we hold the lock.
    const QByteArray name = QFile::encodeName(m_name);
    const QByteArray temp = name + ".new";
    const QByteArray target = QFile::encodeName(m_slavePath);
    const QString link = linkDirectory() + QLatin1Char('/') + m_name;
    ::unlinkat(m_dir.get(), temp.constData(), 0);
    if (::symlinkat(target.constData(), m_dir.get(), temp.constData()) != 0)
        return failed(link, errno);
    if (::renameat(m_dir.get(), temp.constData(), m_dir.get(), name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(m_dir.get(), temp.constData(), 0);
        return failed(link, error);
    }
    return true;
}
