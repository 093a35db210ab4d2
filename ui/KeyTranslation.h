// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The PC keyboard seen the way the gateway's key handling expects it: a key press carries a virtual
// key code, and a press that types something carries the one byte a terminal would send for it.
// Pure functions on Qt's key events, so the mapping runs and is tested without a window system.
#include <QByteArray>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace vk {
constexpr int kBack = 8;
constexpr int kTab = 9;
constexpr int kReturn = 13;
constexpr int kShift = 16;
constexpr int kControl = 17;
constexpr int kMenu = 18;
constexpr int kEscape = 27;
constexpr int kSpace = 32;
constexpr int kPrior = 33;
constexpr int kNext = 34;
constexpr int kEnd = 35;
constexpr int kHome = 36;
constexpr int kLeft = 37;
constexpr int kUp = 38;
constexpr int kRight = 39;
constexpr int kDown = 40;
constexpr int kInsert = 45;
constexpr int kDelete = 46;
constexpr int kF1 = 112;
} // namespace vk

// The byte a key press types, if it types one: printable Latin-1 characters as themselves, Enter as
// 13, Backspace 8, Tab 9, Escape 27, Ctrl+letter as its control byte. Keys that only move or edit
// (arrows, Delete, Home, function keys) and Alt combinations type nothing.
std::optional<std::uint8_t> typedByte(const QKeyEvent& event);

// The virtual key code of a Qt key, for the keys that have one here.
std::optional<int> virtualKey(int qtKey);

// The cursor sequence an arrow key sends to the host (ESC O D/A/C/B); empty for any other key.
QByteArray arrowSequence(int virtualKeyCode);
