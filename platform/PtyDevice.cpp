#include "PtyDevice.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

QString PtyDevice::linkDirectory()
{
    // A relative XDG_RUNTIME_DIR is to be ignored, like an unset one.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(QLatin1Char('/')))
        return runtime + QStringLiteral("/kolvane");
    return QStringLiteral("/tmp/kolvane-%1").arg(::geteuid());
}

bool PtyDevice::open(const QString& name)
{
    close();
    m_name = name;
    if (openLinkDirectory() && lockName() && createPair() && publishLink()) {
        m_linkPath = linkDirectory() + QLatin1Char('/') + m_name;
        return true;
    }
    close();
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
    const QByteArray path = QFile::encodeName(linkDirectory());
    const bool created = ::mkdir(path.constData(), 0700) == 0;
    if (!created && errno != EEXIST)
        return false;
    m_dir.reset(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_dir.valid())
        return false;
    if (created)
        ::fchmod(m_dir.get(), 0700);  // the umask may have taken bits we asked for
    struct stat st {};
    if (::fstat(m_dir.get(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

bool PtyDevice::lockName()
{
    // Two gateways publishing the same COM<n> would steal each other's link.
    const QByteArray lockName = QFile::encodeName(m_name + QStringLiteral(".lock"));
    m_lock.reset(::openat(m_dir.get(), lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    return m_lock.valid() && ::flock(m_lock.get(), LOCK_EX | LOCK_NB) == 0;
}

bool PtyDevice::createPair()
{
    m_master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m_master.valid() || ::grantpt(m_master.get()) != 0 || ::unlockpt(m_master.get()) != 0)
        return false;
    char name[256];
    if (::ptsname_r(m_master.get(), name, sizeof name) != 0)
        return false;
    m_slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!m_slave.valid())
        return false;
    // Raw from the start, so a terminal program that sets nothing itself sees
    // the bytes exactly as the gateway sends them.
    struct termios raw {};
    if (::tcgetattr(m_slave.get(), &raw) != 0)
        return false;
    ::cfmakeraw(&raw);
    if (::tcsetattr(m_slave.get(), TCSANOW, &raw) != 0)
        return false;
    const int flags = ::fcntl(m_master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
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
    ::unlinkat(m_dir.get(), temp.constData(), 0);
    if (::symlinkat(target.constData(), m_dir.get(), temp.constData()) != 0)
        return false;
    if (::renameat(m_dir.get(), temp.constData(), m_dir.get(), name.constData()) != 0) {
        ::unlinkat(m_dir.get(), temp.constData(), 0);
        return false;
    }
    return true;
}
