// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SysInfo.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef Q_OS_WIN
// The true version: GetVersionEx answers a program without a manifest naming the newer systems
// with Windows 8's numbers, RtlGetVersion never does. ntdll is in every process.
OSVERSIONINFOW windowsVersion()
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        if (const auto query = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
            query && query(&info) == 0)
            return info;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&info))
        info.dwPlatformId = DWORD(-1);   // no kind, so no name
#pragma GCC diagnostic pop
    return info;
}

QString platformName(DWORD platformId)
{
    switch (platformId) {
    case VER_PLATFORM_WIN32s:
        return QStringLiteral("Windows 3.1");
    case VER_PLATFORM_WIN32_WINDOWS:
        return QStringLiteral("Windows 95");
    case VER_PLATFORM_WIN32_NT:
        return QStringLiteral("Windows NT");
    default:
        return QString();
    }
}
#else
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
    const OSVERSIONINFOW version = windowsVersion();
    OperatingSystem = platformName(version.dwPlatformId);
    Build = QString::number(version.dwBuildNumber & 0xFFFF);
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
