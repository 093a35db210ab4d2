// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SysInfo.h"

#ifdef Q_OS_WIN
#include <QOperatingSystemVersion>
#else
#include <sys/utsname.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifndef Q_OS_WIN
// The kernel's build counter is the number after '#' in its version string ("#1 SMP ...");
// a kernel without one reports its release's patch level instead.
unsigned long kernelBuild(const utsname& names)
{
    if (const char* hash = std::strchr(names.version, '#'))
        return std::strtoul(hash + 1, nullptr, 10);
    unsigned long major = 0, minor = 0, patch = 0;
    std::sscanf(names.release, "%lu.%lu.%lu", &major, &minor, &patch);
    return patch;
}
#endif

} // namespace

TSysInfo::TSysInfo()
{
#ifdef Q_OS_WIN
    const auto version = QOperatingSystemVersion::current();
    OperatingSystem = QStringLiteral("Windows NT");
    Build = QString::number(version.microVersion() & 0xFFFF);
#else
    utsname names {};
    if (uname(&names) == 0) {
        OperatingSystem = QString::fromLocal8Bit(names.sysname);
        Build = QString::number(kernelBuild(names) & 0xFFFF);
    } else {
        Build = QStringLiteral("0");
    }
#endif
}
