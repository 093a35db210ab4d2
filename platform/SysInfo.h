// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// System information component: the operating system's name and build number, computed from the
// running system when the component is made.
#include <QString>

class TSysInfo {
public:
    TSysInfo();
    // Windows: "Windows 3.1", "Windows 95" or "Windows NT" for the platform kind the version query
    // reports (Win32s, 9x, NT), empty for any other. Elsewhere the kernel's name ("Linux").
    QString OperatingSystem;
    // Decimal text of the low 16 bits of the build number: Windows's, or the kernel's elsewhere.
    QString Build;
};
