// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The "text" form of a session record, for grep: one line per terminal line, each prefixed with
// the local time its first byte was shown (`2026-12-25 13:04:05.123 `), without the terminal's
// escape sequences and control bytes.
//
// Principles of operation. The bytes shown go through a small state machine that drops
//   - CSI sequences (ESC [ ... final byte 0x40..0x7E): colours, cursor motion, erasing;
//   - string sequences up to their end (BEL or ESC \): OSC (ESC ]) window titles, DCS, SOS, PM, APC;
//   - other escape sequences (ESC, intermediates 0x20..0x2F, one final byte): charset
//     designations such as ESC ( B, keypad modes, save and restore cursor;
//   - every other C0 control byte and DEL, except TAB, which is kept as white space.
// CAN and SUB abort a sequence, as on a terminal. A line ends at LF, at CR, and at CR LF, LF CR or
// CR CR LF as one end, so a host's "\r\n" and a progress counter's lone "\r" both give lines.
// Backspace takes back the last character of the line, so an echoed "x\b \b" leaves nothing.
// A line longer than kMaxLine bytes is written in pieces: the carried line is bounded.
// Other bytes (UTF-8 or 8-bit text) are kept as they are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct TextLineState {
    static constexpr std::size_t kMaxLine = 16 * 1024;
    static constexpr std::size_t kStampSize = 23;   // "2026-12-25 13:04:05.123"

    enum class Escape : std::uint8_t { None, Esc, Intermediate, Csi, String, StringEsc };
    enum class LineEnd : std::uint8_t { None, Cr, Lf };

    Escape escape = Escape::None;
    LineEnd lastEnd = LineEnd::None;
    bool lineOpen = false;                          // a line has begun: it has a stamp
    char stamp[kStampSize + 1] = {};                // when the open line began, and a space
    std::string line;                               // its text so far
};

// Appends every line that `data` completes, each as "<stamp> <text>\n". `stamp` (kStampSize
// characters) is the local time the block was shown; a line takes the stamp of the block that
// began it.
void appendTextLines(std::string& out, TextLineState& state, std::span<const std::uint8_t> data,
                     std::string_view stamp);

// At the session's end: the open line, if it holds any text, then the state starts afresh.
void finishTextLines(std::string& out, TextLineState& state);
