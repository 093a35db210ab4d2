// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// System information component: the operating system's name and build number, computed from the
// running system when the component is made.
#include <QString>

class TSysInfo {
public:
    TSysInfo();
    QString OperatingSystem;   // "Linux" here; empty when the system does not say
    QString Build;             // decimal text of the low 16 bits of the kernel's build number
};
