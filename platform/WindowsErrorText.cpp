// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "WindowsErrorText.h"

#include <windows.h>

// Lets the system allocate the message buffer, copies the text into a QString, and falls back to
// the bare number.
QString windowsErrorText(unsigned long code)
{
    wchar_t* text = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed to
    // fill them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, qsizetype(length)).trimmed() : QString();
    // Still null when the lookup failed, which LocalFree accepts.
    LocalFree(text);
    if (message.isEmpty())
        message = QStringLiteral("error %1").arg(code);
    return message;
}
