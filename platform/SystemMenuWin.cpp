// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The system menu on the Win32 API.
#include "SystemMenu.h"

#include <windows.h>

namespace systemmenu {

namespace {

// FALSE: the window's own copy of the menu, made on first use, never the system's default.
HMENU menuOf(quintptr window)
{
    return window ? ::GetSystemMenu(reinterpret_cast<HWND>(window), FALSE) : nullptr;
}

// The commands of the window system itself (SC_SIZE ... SC_CONTEXTHELP) start here.
constexpr WPARAM kSystemCommandsStart = 0xF000;

} // namespace

bool supported()
{
    return true;
}

void appendSeparator(quintptr window)
{
    if (HMENU menu = menuOf(window))
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
}

void appendItem(quintptr window, int command, const QString& text)
{
    if (HMENU menu = menuOf(window))
        ::AppendMenuW(menu, MF_STRING, UINT_PTR(command), reinterpret_cast<const wchar_t*>(text.utf16()));
}

bool modifyItem(quintptr window, int command, int newCommand, const QString& text, bool grayed, bool checked)
{
    HMENU menu = menuOf(window);
    // By number: the window's own part of the menu here has more entries than four (Move, Size,
    // Maximize), so the appended ones are not at fixed positions.
    const UINT flags = MF_BYCOMMAND | MF_STRING | (grayed ? MF_GRAYED : MF_ENABLED) | (checked ? MF_CHECKED : MF_UNCHECKED);
    return menu && ::ModifyMenuW(menu, UINT(command), flags, UINT_PTR(newCommand),
                                 reinterpret_cast<const wchar_t*>(text.utf16()));
}

std::optional<int> chosenCommand(const QByteArray& eventType, const void* message)
{
    if (eventType != "windows_generic_MSG" || !message)
        return std::nullopt;
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_SYSCOMMAND || msg->wParam >= kSystemCommandsStart)
        return std::nullopt;
    return int(msg->wParam);
}

} // namespace systemmenu
