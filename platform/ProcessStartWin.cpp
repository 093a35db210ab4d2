// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ProcessStart.h"

#include <cstdio>

#include <windows.h>

namespace {

bool lacksHandle(DWORD stream)
{
    const HANDLE handle = ::GetStdHandle(stream);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

} // namespace

void useParentConsole()
{
    const bool noOutput = lacksHandle(STD_OUTPUT_HANDLE);
    const bool noError = lacksHandle(STD_ERROR_HANDLE);
    if (!noOutput && !noError)
        return;   // both redirected (a file, a pipe, a console that started us as its own)
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;   // started from Explorer or a service: no console to write to
    // The console's prompt has come back already: the lines appear after it, as with any program
    // of the window subsystem that writes to the console it was started from.
    if (noOutput)
        (void)std::freopen("CONOUT$", "w", stdout);
    if (noError)
        (void)std::freopen("CONOUT$", "w", stderr);
}

bool displayNamed()
{
    return true;
}

RuntimeFolderForQtStart::RuntimeFolderForQtStart() = default;

void RuntimeFolderForQtStart::done() {}
