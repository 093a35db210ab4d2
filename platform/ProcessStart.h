// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What the program's entry does about the process it starts in, before Qt does anything.
#include <QByteArray>

// On Windows the program is one of the window subsystem: started from a console, it has no standard
// output or error of its own, so --help, --check-config and the lines of a start without a window
// would go nowhere. This attaches the process to its parent's console when it has one and points
// the standard streams that lack a handle at it; streams redirected to a file or a pipe are kept.
// Started from Explorer there is no console, and nothing changes. Elsewhere it does nothing.
void useParentConsole();

// True when Qt has a window system to open: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set.
// Windows always has its desktop.
bool displayNamed();

// Without an absolute XDG_RUNTIME_DIR (root's cron jobs, sudo, a service without a login) Qt's
// start-up looks for a display socket in its runtime folder and, having none, warns on stderr that
// it makes one up in /tmp. There is no such socket to find anyway, so while the application object
// is made, Qt gets an empty folder of its own (0700, from mkdtemp), which goes again at once. The
// variable is then put back as it was: the published pseudo-terminals read it when a link opens.
// On Windows Qt reads no such folder, and this does nothing.
class RuntimeFolderForQtStart {
public:
    RuntimeFolderForQtStart();
    ~RuntimeFolderForQtStart() { done(); }
    RuntimeFolderForQtStart(const RuntimeFolderForQtStart&) = delete;
    RuntimeFolderForQtStart& operator=(const RuntimeFolderForQtStart&) = delete;

    void done();

private:
    bool m_wasSet = false;
    QByteArray m_was;
    QByteArray m_folder;
};
