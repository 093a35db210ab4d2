// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The serial line parameters the window offers, one table each, in list order. The tables fill the
// four drop-down lists, bound the stored item indexes and give the serial component its settings;
// the terminal-speed answer to the host is the selected speed's item text, as the list shows it.
// An index outside its table is "no selection". New items go at the end of a table only: a stored
// index keeps its meaning.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace linesettings {

inline constexpr std::array<int, 15> kSpeeds{2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
                                             300, 600, 1200, 230400, 460800, 921600};
// A stored speed that is not an item index is a speed in bits per second from this one up (the
// slowest line a UART still runs is 50 bits/s); the ones between the last index and it mean nothing.
inline constexpr int kSlowestSpeed = 50;

inline constexpr std::array<int, 4> kDataBits{5, 6, 7, 8};
inline constexpr std::array<int, 2> kStopBits{1, 2};   // the "StopBits" values; 1.5 has no POSIX form

struct Parity {
    std::string_view label;
    char letter;   // n o e m s, as picocom names them
};
inline constexpr std::array<Parity, 5> kParities{{
    {"none", 'n'}, {"odd", 'o'}, {"even", 'e'}, {"mark", 'm'}, {"space", 's'},
}};

struct Handshake {
    std::string_view label;
    bool rtsCts;
    bool xonXoff;
};
inline constexpr std::array<Handshake, 4> kHandshakes{{
    {"None", false, false},
    {"RTS/CTS", true, false},
    {"Xon/Xoff", false, true},
    {"RTS/CTS + Xon/Xoff", true, true},
}};

// The item at a list index, or nothing for an index outside the list.
template <typename T, std::size_t N>
constexpr std::optional<T> item(const std::array<T, N>& table, int index)
{
    if (index < 0 || std::size_t(index) >= N)
        return std::nullopt;
    return table[std::size_t(index)];
}

template <typename T, std::size_t N>
constexpr int itemCount(const std::array<T, N>&)
{
    return int(N);
}

} // namespace linesettings
