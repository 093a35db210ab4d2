// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "CharsetTable.h"

namespace charset {

// Turns a character set name into a table of 256 characters or a failure text. tableFor fills the
// two built-in sets itself and asks systemSet about other names, accepting an answer only if its
// lower half matches ASCII. nameProblem runs the same path and keeps just the failure, so both
// judge a name alike.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folded by hand, so the locale has no say.
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

TableMade tableFor(std::string_view name)
{
    TableMade made;
    if (name.empty())
        return made;
    ByteTable table;
    table.name = std::string(name);
    for (std::size_t b = 0; b < 0x80; ++b)
        table.chars[b] = static_cast<char32_t>(b);
    if (sameName(name, "VT100") || sameName(name, "VT220")) {
        const bool vt220 = sameName(name, "VT220");
        table.family = vt220 ? Family::Vt220 : Family::Vt100;
        // VT100 has no characters up here. For VT220, byte 0xD7 reads entry 0x37 and becomes
        // U+0152.
        for (std::size_t b = 0x80; b < 0x100; ++b)
            table.chars[b] = !vt220 ? kNoChar : b < 0xA0 ? static_cast<char32_t>(b) : kDecMultinationalA0[b - 0xA0];
        made.table = std::move(table);
        return made;
    }
    if (name.find('/') != std::string_view::npos) {
        // iconv reads "//TRANSLIT" and the like as conversion flags, not as part of a set's name.
        made.failure = "TerminalCharset '" + std::string(name) + "' is not a character set name";
        return made;
    }
    const SystemSet set = systemSet(table.name);
    if (set.answer == SystemAnswer::Unknown) {
        made.failure = "TerminalCharset '" + std::string(name) + "' is not a character set this system knows";
        return made;
    }
    // An answer other than Known skips the loop and is refused below.
    bool keepsAscii = set.answer == SystemAnswer::Known;
    for (std::size_t b = 0; keepsAscii && b < 0x80; ++b)
        keepsAscii = set.chars[b] == static_cast<char32_t>(b);
    if (!keepsAscii) {
        made.failure = "TerminalCharset '" + std::string(name) + "' is not a set of single bytes that keeps ASCII as it is";
        return made;
    }
    // The family stays System, its default.
    table.chars = set.chars;
    made.table = std::move(table);
    return made;
}

std::optional<std::string> nameProblem(std::string_view name)
{
    TableMade made = tableFor(name);
    // Tests the failure, not the table: an empty name has neither and must pass.
    if (made.failure.empty())
        return std::nullopt;
    return std::move(made.failure);
}

} // namespace charset
