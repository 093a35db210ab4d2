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

bool DeviceWatch::rearm()
{
    if (m_path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    // A COM port is no file in a folder: nothing tells of its return, so the owner tries it.
    m_fallback.start();
    return false;
#endif
    // The folders wanted now. A folder watched already keeps its watch (inotify_add_watch gives
    // its descriptor again): removing it first would queue an IN_IGNORED for it, a look, a
    // rearm and so on, a loop that never sleeps; and a link made between the removal and the new
    // watch would be missed.
    QList<int> wanted;
    addWatch(nearestFolder(m_path), wanted);
    const QFileInfo link(m_path);
    if (link.isSymLink()) {
        const QString target = link.symLinkTarget();
        if (QFileInfo(QFileInfo(target).absolutePath()).isDir())
            addWatch(QFileInfo(target).absolutePath(), wanted);
    }
    bool changed = false;
    for (const int wd : std::as_const(m_watches)) {
        if (!wanted.contains(wd)) {
            removeWatch(wd);
            changed = true;
        }
    }
    for (const int wd : std::as_const(wanted))
        changed = changed || !m_watches.contains(wd);
    m_watches = wanted;
    if (m_watches.isEmpty())
        m_fallback.start();
    else
        m_fallback.stop();
    return changed;
}

void DeviceWatch::clearWatches()
{
    for (const int wd : std::as_const(m_watches))
        removeWatch(wd);
    m_watches.clear();
}

void DeviceWatch::removeWatch(int wd)
{
#ifdef Q_OS_LINUX
    ::inotify_rm_watch(m_inotify, wd);
#else
    Q_UNUSED(wd);
#endif
}

void DeviceWatch::addWatch(const QString& folder, QList<int>& watches)
{
#ifdef Q_OS_LINUX
    if (m_inotify < 0)
        return;
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(),
                                       IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    if (wd >= 0 && !watches.contains(wd))
        watches << wd;
#else
    Q_UNUSED(folder);
    Q_UNUSED(watches);
#endif
}

void DeviceWatch::onEvents()
{
#ifdef Q_OS_LINUX
    // What came matters less than that something did: the owner looks at the path itself. Only the
    // news of a removed watch (IN_IGNORED, ours or a folder's that went) is no reason to look; an
    // overflowed queue is.
    alignas(inotify_event) char events[4096];
    bool any = false;
    ssize_t n;
    while ((n = ::read(m_inotify, events, sizeof events)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_Q_OVERFLOW)
                any = true;
            else if (!(event->mask & IN_IGNORED) && m_watches.contains(event->wd))
                any = true;
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    if (any)
        emit lookAgain();
#endif
}
