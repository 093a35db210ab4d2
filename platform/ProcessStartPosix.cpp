// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ProcessStart.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <unistd.h>

// On POSIX the console step does nothing and the display test reads environment variables. A
// private temporary folder stands in for an unusable XDG_RUNTIME_DIR until done() restores the
// environment.
void useParentConsole() {}

bool displayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

RuntimeFolderForQtStart::RuntimeFolderForQtStart()
    : m_wasSet(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")), m_was(qgetenv("XDG_RUNTIME_DIR"))
{
    // An absolute path is kept and m_folder stays empty, which makes done() return at once.
    if (m_was.startsWith('/'))
        return;
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/kolvane-qt-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return;   // Qt then warns as it would have; nothing else needs the folder
    m_folder = pattern;
    qputenv("XDG_RUNTIME_DIR", m_folder);
}

void RuntimeFolderForQtStart::done()
{
    if (m_folder.isEmpty())
        return;
    ::rmdir(m_folder.constData());
    m_folder.clear();
    // A value that was set but empty or relative goes back as it was, not as unset.
    if (m_wasSet)
        qputenv("XDG_RUNTIME_DIR", m_was);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}
