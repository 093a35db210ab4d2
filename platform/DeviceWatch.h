// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Watches for a device path to come (back): a USB adapter plugged in, udev's /dev/serial/by-id
// link made for it, its permissions set. Linux: inotify on the folder that holds the path (or, while
// that folder is missing, on the nearest folder above it that exists), and on the folder of the
// link's target where the path is a symlink that resolves, for the IN_ATTRIB of udev's chmod. Each
// event there says "look again"; the watch follows the path down as folders appear. Where inotify
// cannot be had, and on Windows (a COM port is no file to watch), a timer says it once a second.
// An idle watch costs nothing.
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

class DeviceWatch : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatch(QObject* parent = nullptr);
    ~DeviceWatch() override;

    void start(const QString& path);
    void stop();
    bool active() const { return !m_path.isEmpty(); }
    // Watches the folders for the path anew: call after a look that found it still not usable.
    // True when the folders watched changed (one appeared or went): what happened in a new one
    // before its watch was set is not told, so the path is worth another look.
    bool rearm();

signals:
    void lookAgain();

private:
    void onEvents();
    void clearWatches();
    void addWatch(const QString& folder, QList<int>& watches);
    void removeWatch(int wd);

    QString m_path;
    int m_inotify = -1;
    QSocketNotifier* m_notifier = nullptr;
    QList<int> m_watches;
    QTimer m_fallback;
};
