// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The window system's own menu of a top-level window: on Windows the menu of the title bar and of
// the taskbar button (GetSystemMenu). The program appends its entries to it, changes them later by
// their command numbers, and hears the number of an entry chosen from the window's native messages
// (WM_SYSCOMMAND, told to QWidget::nativeEvent).
//
// Where the window system offers no such menu to a program (X11, Wayland: the window manager owns
// it), supported() is false, every call does nothing and no window handle is asked for.
//
// A window is named by its handle (QWidget::winId()); ask for it only when supported() is true, as
// asking makes the native window at once.
#include <QByteArray>
#include <QString>

#include <optional>

namespace systemmenu {

bool supported();

void appendSeparator(quintptr window);
void appendItem(quintptr window, int command, const QString& text);
// The entry that carries `command` gets `newCommand`, the text and the state. False when the menu
// holds no such entry.
bool modifyItem(quintptr window, int command, int newCommand, const QString& text, bool grayed, bool checked);

// The program's command that a native message carries: WM_SYSCOMMAND with a number below the
// window system's own commands (0xF000). Nothing for any other message.
std::optional<int> chosenCommand(const QByteArray& eventType, const void* message);

} // namespace systemmenu
