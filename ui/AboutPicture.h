// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
#include <QPixmap>

// The program's picture: a character terminal joined to a network plug by a serial cable.
// Drawn rather than shipped so it scales for the About page, the window icon and the desktop icon.
QPixmap aboutPicture(const QSize& size);
