// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A pseudo-terminal that stands in for a serial port: the gateway keeps the
// master, and a terminal program (screen, picocom, minicom ...) opens the slave
// through a symlink at a stable path, so its command line never changes while
// /dev/pts numbers do.
#include "PosixFile.h"

#include <QString>

class PtyDevice {
public:
    PtyDevice() = default;
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;
    ~PtyDevice() { close(); }

    // Prepares the slave before anyone can find it: the serial component sets it raw (the
    // line settings live in one file). False when that fails, with errno set.
    using SlaveSetup = bool (*)(int slaveFd);

    // Creates the pair, has setUpSlave prepare the slave and publishes it as
    // linkDirectory()/name. False when any step fails or another process publishes
    // the same name; then nothing is left open and errorString() says why.
    bool open(const QString& name, SlaveSetup setUpSlave);
    QString errorString() const { return m_error; }
    // Unpublishes the link (only while it still points at our slave) and closes both ends.
    void close();

    bool isOpen() const { return m_master.valid(); }
    int masterFd() const { return m_master.get(); }
    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }

    // $XDG_RUNTIME_DIR/kolvane, or /tmp/kolvane-<uid> without a usable XDG_RUNTIME_DIR.
    static QString linkDirectory();

private:
    bool createPair(SlaveSetup setUpSlave);
    void drainToReader();
    bool openLinkDirectory();
    bool lockName();
    bool publishLink();
    bool failed(const QString& what, int error);
    bool failed(const QString& what, const QString& why);

    UniqueFd m_master;
    // Held for as long as we are open: without it the master reads EIO (and polls
    // as readable forever) each time the terminal program closes the slave.
    UniqueFd m_slave;
    UniqueFd m_dir;
    UniqueFd m_lock;
    QString m_slavePath;
    QString m_name;
    QString m_linkPath;
    QString m_error;
};
