// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The asciicast v2 form of a session record: a JSON header line, then one JSON array per block
// the terminal was shown, `[seconds, "o", "text"]`, seconds counted from the session's start.
// Players (asciinema play, asciinema cat) read it as newline-delimited JSON.
//
// JSON text is Unicode, the line's bytes are not always UTF-8. Valid UTF-8 is kept as it is; every
// byte that is not part of a valid UTF-8 sequence (a Latin-1 or 8-bit terminal's text, a stray
// continuation byte, an overlong form, an encoded surrogate) is kept as the character with the
// same number in Latin-1, U+0080..U+00FF, written as that character's UTF-8 (two bytes, where the
// escape \u00XX would take six): byte 0xE9 becomes C3 A9 (é), so a player shows such a line as a
// Latin-1 terminal did, and the byte's value is the number of its character. Control characters
// are escaped as JSON asks (\n, \u001b), DEL as \u007f. A UTF-8 sequence that a block boundary
// cut is carried to the next block and written whole there.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct CastHeader {
    int width = 80;
    int height = 24;
    std::int64_t timestamp = 0;   // the session's start, seconds since the epoch
    std::string title;            // UTF-8, e.g. "COM1 telnet host.example.org:23"
};

// The UTF-8 sequence the last block ended inside of, waiting for its remaining bytes.
struct CastCarry {
    std::uint8_t bytes[4] = {};
    int size = 0;
};

// Appends the header line, newline included.
void appendCastHeader(std::string& out, const CastHeader& header);

// Appends one output event for data shown at `seconds` after the start, newline included.
// Nothing is appended when the block (with what was carried) holds no complete character yet.
void appendCastEvent(std::string& out, double seconds, std::span<const std::uint8_t> data, CastCarry& carry);

// At the session's end: the carried bytes of a sequence that never completed, as one last event
// of Latin-1 characters. Nothing when nothing is carried.
void finishCastEvents(std::string& out, double seconds, CastCarry& carry);

// `text` as a JSON string, quotes included, by the rule above (used for the header's title too).
void appendJsonString(std::string& out, std::span<const std::uint8_t> text);
inline void appendJsonString(std::string& out, std::string_view text)
{
    appendJsonString(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
