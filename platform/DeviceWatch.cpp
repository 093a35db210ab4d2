// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "DeviceWatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace {

constexpr int kFallbackMs = 1000;   // where inotify cannot watch: never faster than once a second

// The folder that holds `path`, or the nearest folder above it that exists.
QString nearestFolder(const QString& path)
{
    QString folder = QFileInfo(path).absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder)
            break;
        folder = up;
    }
    return folder;
}

} // namespace

DeviceWatch::DeviceWatch(QObject* parent) : QObject(parent)
{
    m_fallback.setInterval(kFallbackMs);
    connect(&m_fallback, &QTimer::timeout, this, &DeviceWatch::lookAgain);
}

DeviceWatch::~DeviceWatch()
{
    stop();
}

void DeviceWatch::start(const QString& path)
{
    stop();
    m_path = path;
#ifdef Q_OS_LINUX
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify >= 0) {
        m_notifier = new QSocketNotifier(qintptr(m_inotify), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatch::onEvents);
    }
#endif
    rearm();
}

void DeviceWatch::stop()
{
    m_path.clear();
    m_fallback.stop();
    clearWatches();
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();   // this can run inside its own signal
        m_notifier = nullptr;
    }
#ifdef Q_OS_LINUX
    if (m_inotify >= 0)
        ::close(m_inotify);
#endif
    m_inotify = -1;
}

void DeviceWatch::rearm()
{
    if (m_path.isEmpty())
        return;
    clearWatches();
    addWatch(nearestFolder(m_path));
    const QFileInfo link(m_path);
    if (link.isSymLink()) {
        const QString target = link.symLinkTarget();
        if (QFileInfo(QFileInfo(target).absolutePath()).isDir())
            addWatch(QFileInfo(target).absolutePath());
    }
    if (m_watches.isEmpty())
        m_fallback.start();
    else
        m_fallback.stop();
}

void DeviceWatch::clearWatches()
{
#ifdef Q_OS_LINUX
    for (const int wd : std::as_const(m_watches))
        ::inotify_rm_watch(m_inotify, wd);
#endif
    m_watches.clear();
}

void DeviceWatch::addWatch(const QString& folder)
{
#ifdef Q_OS_LINUX
    if (m_inotify < 0)
        return;
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(),
                                       IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    if (wd >= 0 && !m_watches.contains(wd))
        m_watches << wd;
#else
    Q_UNUSED(folder);
#endif
}

void DeviceWatch::onEvents()
{
#ifdef Q_OS_LINUX
    // What came matters less than that something did: the owner looks at the path itself.
    alignas(inotify_event) char events[4096];
    bool any = false;
    ssize_t n;
    while ((n = ::read(m_inotify, events, sizeof events)) > 0 || (n < 0 && errno == EINTR))
        any = any || n > 0;
    if (any)
        emit lookAgain();
#endif
}
