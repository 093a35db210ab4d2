// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The system menu where the window manager owns it (X11, Wayland): nothing to extend.
#include "SystemMenu.h"

namespace systemmenu {

bool supported()
{
    return false;
}

void appendSeparator(quintptr) {}

void appendItem(quintptr, int, const QString&) {}

bool modifyItem(quintptr, int, int, const QString&, bool, bool)
{
    return false;
}

std::optional<int> chosenCommand(const QByteArray&, const void*)
{
    return std::nullopt;
}

} // namespace systemmenu
