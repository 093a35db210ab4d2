// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "AboutPicture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

// Draws the terminal, keyboard, cable and plug as vector shapes in a fixed 73 x 81 coordinate
// space, which the painter's scale maps onto the requested size. Each axis scales on its own, so a
// size of another ratio stretches the picture. Later shapes paint over earlier ones, and
// programIcon() calls this afresh for each icon size instead of shrinking one bitmap.
QPixmap aboutPicture(const QSize& size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size.width() / 73.0, size.height() / 81.0);

    // Terminal body and screen.
    QLinearGradient body(0, 4, 0, 48);
    body.setColorAt(0, QColor(0xe8, 0xe2, 0xd0));
    body.setColorAt(1, QColor(0xb8, 0xb0, 0x98));
    p.setPen(QPen(QColor(0x40, 0x3c, 0x30), 1.2));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(6, 4, 56, 44), 4, 4);
    p.setBrush(QColor(0x10, 0x28, 0x14));
    p.drawRoundedRect(QRectF(11, 9, 46, 32), 3, 3);
    p.setPen(QPen(QColor(0x5c, 0xf0, 0x6c), 1.6));
    p.drawLine(QPointF(15, 16), QPointF(32, 16));
    p.drawLine(QPointF(15, 22), QPointF(44, 22));
    p.drawLine(QPointF(15, 28), QPointF(26, 28));
    p.drawLine(QPointF(28, 28), QPointF(31, 28));   // the cursor behind "TELNET >"

    // Keyboard.
    p.setPen(QPen(QColor(0x40, 0x3c, 0x30), 1.2));
    // The gradient ends at y 48, so the keyboard, lying below that, takes its darker end colour
    // throughout.
    p.setBrush(body);
    QPainterPath keyboard;
    keyboard.moveTo(4, 60);
    keyboard.lineTo(10, 51);
    keyboard.lineTo(58, 51);
    keyboard.lineTo(64, 60);
    keyboard.closeSubpath();
    p.drawPath(keyboard);
    p.setPen(QPen(QColor(0x70, 0x68, 0x58), 1.0));
    for (int x = 13; x <= 54; x += 6)
        p.drawLine(QPointF(x, 54), QPointF(x + 2, 54));

    // Cable from the terminal to a network plug.
    p.setPen(QPen(QColor(0x20, 0x50, 0xa0), 2.2));
    // Without this the keyboard's brush would fill the area the open cable curve encloses.
    p.setBrush(Qt::NoBrush);
    QPainterPath cable;
    cable.moveTo(62, 30);
    cable.cubicTo(76, 34, 70, 70, 52, 70);
    cable.lineTo(40, 70);
    p.drawPath(cable);
    p.setPen(QPen(QColor(0x20, 0x30, 0x50), 1.0));
    p.setBrush(QColor(0x30, 0x70, 0xd0));
    // Drawn after the cable, so the plug, spanning x 26 to 41, covers the cable's end at x 40.
    p.drawRoundedRect(QRectF(26, 64, 15, 12), 2, 2);
    p.setPen(QPen(Qt::white, 1.0));
    for (int x = 29; x <= 38; x += 3)
        p.drawLine(QPointF(x, 67), QPointF(x, 73));
    return pixmap;
}

QIcon programIcon()
{
    QIcon icon;
    // Integer division rounds the width down: 16 gives a 14 x 16 picture with a left margin of 1,
    // 64 gives 57 x 64 with 3 left and 4 right.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        // The picture is taller than wide (73 x 81), as on the About page.
        const QSize picture(size * 73 / 81, size);
        QPixmap square(size, size);
        square.fill(Qt::transparent);
        QPainter painter(&square);
        painter.drawPixmap((size - picture.width()) / 2, 0, aboutPicture(picture));
        painter.end();
        icon.addPixmap(square);
    }
    return icon;
}
