// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Renders the program's picture as a square PNG for the desktop's icon themes, so the launcher shows
// the same terminal-and-cable drawing as the About page and the window.
//   make-icon OUTPUT.png SIZE
#include "AboutPicture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);   // a pixmap needs one; the offscreen platform is enough
    const int size = argc == 3 ? std::atoi(argv[2]) : 0;
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "usage: make-icon OUTPUT.png SIZE (16 to 1024)\n");
        return 2;
    }
    // The picture is taller than wide (73 x 81): centre it on a transparent square.
    const QSize picture(size * 73 / 81, size);
    QPixmap icon(size, size);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        painter.drawPixmap((size - picture.width()) / 2, 0, aboutPicture(picture));
    }
    if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "make-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
