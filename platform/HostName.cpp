// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "HostName.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <cstring>

namespace {

#ifdef Q_OS_WIN
// Winsock refuses every call before WSAStartup (WSANOTINITIALISED). Started once, on first use,
// and never cleaned up: the process's end releases it.
bool winsockStarted()
{
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
constexpr bool winsockStarted() { return true; }
#endif

} // namespace

QString localHostName()
{
    char name[129] = {};
    if (!winsockStarted() || ::gethostname(name, 128) != 0)
        return {};
    return QString::fromLocal8Bit(name, static_cast<qsizetype>(::strnlen(name, 128)));
}
