// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The terminal's character set, converted in the session's data: hosts speak UTF-8, the terminal
// one byte per character of its own set. No Qt, no I/O: functions over byte blocks, the tables
// made once from the set's name, the stream's state handed in by the caller.
//
// Principles of operation
// - Host to terminal: the data is decoded as UTF-8 as a stream. A character split across two
//   blocks comes out whole with the second; each ill-formed sequence (its longest invalid start,
//   as WHATWG's decoder counts them) becomes one '?'. A character goes out as the set's byte; one
//   the set lacks becomes '?', except that box drawing and a few symbols go through DEC Special
//   Graphics for VT100 and VT220 (and to the set's own line drawing, where it has one, for the
//   others), double and heavy lines as the single ones.
// - DEC Special Graphics is designated into G0: ESC ( 0 before a run of such characters, ESC ( B
//   after it, before the next character that is not a blank. Escape and control sequences are
//   ASCII and pass untouched; the graphics run is ended before them, so the host's own sequences
//   always meet the terminal in plain ASCII. The run stays open at the end of a block (so a split
//   block gives the same bytes); plain() ends it, and is due before the gateway writes a text of
//   its own or when the session ends.
// - Terminal to host: each 8-bit byte becomes the UTF-8 of its character; 7-bit bytes, C1
//   controls and bytes the set leaves undefined go unchanged.
// - Binary transfers: a ZMODEM start (** ZDLE B 0, a hex header for ZRQINIT or ZRINIT) in either
//   direction switches both directions to unchanged bytes. The transfer ends after a ZFIN header
//   (** ZDLE B 0 8) has passed either way and the sender's "OO" follows, or at a run of five CAN
//   (the abort every ZMODEM program sends), or with the session (a fresh CharsetState).
// - Fast path: a run of bytes below 0x80 that holds no CAN is copied whole, found eight bytes at
//   a time; a block that is all such bytes is handed back as it is, without a copy.
#include "CharsetTable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One direction's view of the ZMODEM framing, and the state both share.
struct ZmodemWatch {
    std::uint8_t before[2] = {};   // the two bytes before the block, oldest first
    std::uint8_t header = 0;       // bytes of ZDLE B 0 [8] matched after "**"
    std::uint8_t cans = 0;         // CAN bytes in a row
    bool sawO = false;             // an 'O' was the last byte, once a ZFIN has passed
};

// Everything a session's conversion carries from one block to the next; a fresh value is the
// start of a session.
struct CharsetState {
    // Host to terminal: the UTF-8 sequence under way.
    char32_t partial = 0;
    std::uint8_t needed = 0;       // continuation bytes still to come
    std::uint8_t low = 0x80;       // the range the next continuation byte must lie in
    std::uint8_t high = 0xBF;
    bool graphics = false;         // the terminal's G0 is DEC Special Graphics now
    // Binary transfer.
    bool transfer = false;
    bool finSeen = false;          // a ZFIN header passed during the transfer
    ZmodemWatch fromHost;
    ZmodemWatch fromTerminal;
};

class TerminalCharset;

struct CharsetMade {
    std::unique_ptr<TerminalCharset> charset;   // none for an empty name (bytes unchanged) or a failure
    std::string failure;                        // why the name cannot be used; empty when it can
};

class TerminalCharset {
public:
    // "VT100", "VT220" or the system converter's name of a single-byte set that keeps ASCII (see
    // platform/CharsetTable.h).
    static CharsetMade fromName(std::string_view name);
    explicit TerminalCharset(const charset::ByteTable& table);   // a table tableFor() made

    const std::string& name() const { return m_name; }
    // The most bytes a shift adds in front of one character: the budget of the output's growth.
    std::size_t longestShift() const { return m_graphicsAllowed ? kShiftLength : 0; }

    // Both return the bytes to write: `in` itself when nothing changes, otherwise the converted
    // bytes in `scratch` (which grows as needed and is never shrunk).
    std::span<const std::uint8_t> toTerminal(CharsetState& state, std::span<const std::uint8_t> in,
                                             std::vector<std::uint8_t>& scratch) const;
    std::span<const std::uint8_t> toHost(CharsetState& state, std::span<const std::uint8_t> in,
                                         std::vector<std::uint8_t>& scratch) const;

    // What puts the terminal back to plain text after the host's data (an open graphics run ends):
    // empty when it is plain already. A character still incomplete stays pending.
    std::string_view plain(CharsetState& state) const;

    // The graphics shift sequences.
    static constexpr std::string_view kToGraphics = "\033(0";
    static constexpr std::string_view kToAscii = "\033(B";
    static constexpr std::size_t kShiftLength = 3;

    static constexpr std::uint8_t kReplacement = '?';

private:
    // What one character becomes: a byte of the set, a byte of DEC Special Graphics, or nothing.
    enum Out : std::uint16_t { kNone = 0, kPlainByte = 0x100, kGraphicsByte = 0x200 };
    std::uint16_t encode(char32_t c) const;

    std::string m_name;
    bool m_graphicsAllowed = false;
    std::vector<std::uint16_t> m_low;                        // characters below U+0800, direct
    // Punctuation, arrows, mathematics, line drawing, blocks and shapes: what hosts draw screens
    // with, looked up directly too.
    static constexpr char32_t kSymbolsStart = 0x2000, kSymbolsEnd = 0x2600;
    std::vector<std::uint16_t> m_symbols;
    std::vector<std::pair<char32_t, std::uint16_t>> m_high;  // the set's others, sorted
    std::array<std::array<std::uint8_t, 4>, 128> m_upperUtf8{}; // bytes 0x80..0xFF to the host: length, bytes
};
