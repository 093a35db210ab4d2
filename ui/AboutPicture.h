// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
#include <QIcon>
#include <QPixmap>

// The program's picture: a character terminal joined to a network plug by a serial cable.
// Drawn rather than shipped so it scales for the About page, the window icon and the desktop icon.
QPixmap aboutPicture(const QSize& size);

// The program's icon for its windows' title bars and the task bar: the picture centred on a
// transparent square at the sizes those ask for, from 16 to 64 pixels.
QIcon programIcon();
