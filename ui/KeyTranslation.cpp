// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "KeyTranslation.h"

#include <QKeyEvent>

std::optional<std::uint8_t> typedByte(const QKeyEvent& event)
{
    const bool ctrl = event.modifiers().testFlag(Qt::ControlModifier);
    const bool alt = event.modifiers().testFlag(Qt::AltModifier);
    if (alt && !ctrl)
        return std::nullopt;   // Alt combinations open menus; they type nothing

    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Escape:
        return 27;
    default:
        break;
    }

    const int key = event.key();
    if (ctrl && !alt) {
        // Ctrl with @, a letter, [ \ ] ^ or _ types the control byte of that column of the ASCII table;
        // Ctrl with anything else types nothing.
        if (key >= Qt::Key_At && key <= Qt::Key_Underscore)
            return std::uint8_t(key & 0x1f);
        return std::nullopt;
    }

    // Ctrl+Alt is how some layouts reach their third level (AltGr): take the character it produced.
    const QString text = event.text();
    if (text.size() != 1)
        return std::nullopt;
    const char16_t c = text.at(0).unicode();
    // Delete arrives with the text DEL on some systems; it edits and types nothing.
    if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff))
        return std::uint8_t(c);
    return std::nullopt;
}

std::optional<int> virtualKey(int qtKey)
{
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return qtKey;                       // '0'..'9' are their own codes
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return qtKey;                       // 'A'..'Z' likewise
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return vk::kF1 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Backspace: return vk::kBack;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return vk::kTab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return vk::kReturn;
    case Qt::Key_Shift: return vk::kShift;
    case Qt::Key_Control: return vk::kControl;
    case Qt::Key_Alt: return vk::kMenu;
    case Qt::Key_Escape: return vk::kEscape;
    case Qt::Key_Space: return vk::kSpace;
    case Qt::Key_PageUp: return vk::kPrior;
    case Qt::Key_PageDown: return vk::kNext;
    case Qt::Key_End: return vk::kEnd;
    case Qt::Key_Home: return vk::kHome;
    case Qt::Key_Left: return vk::kLeft;
    case Qt::Key_Up: return vk::kUp;
    case Qt::Key_Right: return vk::kRight;
    case Qt::Key_Down: return vk::kDown;
    case Qt::Key_Insert: return vk::kInsert;
    case Qt::Key_Delete: return vk::kDelete;
    default: return std::nullopt;
    }
}

QByteArray arrowSequence(int virtualKeyCode)
{
    switch (virtualKeyCode) {
    case vk::kLeft: return QByteArrayLiteral("\033OD");
    case vk::kUp: return QByteArrayLiteral("\033OA");
    case vk::kRight: return QByteArrayLiteral("\033OC");
    case vk::kDown: return QByteArrayLiteral("\033OB");
    default: return {};
    }
}
