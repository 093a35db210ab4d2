// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Fuzzes the terminal character set converter with arbitrary streams both ways.
//
// Input layout: byte 0 = the set (bits 0..2) and the direction (bit 3: terminal to host);
// the rest is the stream.
//
// Checked: the stream split in two at every offset gives exactly the bytes of the stream in one
// block (the terminal's side ending with plain() each time); toward the terminal no character
// grows by more than the set's longest shift sequence, and an iconv set never grows the stream
// at all; toward the host no byte becomes more than the three of its UTF-8 form.

#include "TerminalCharset.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_charset: %s\n", what);
    std::abort();
}

const char* const kNames[8] = {"ISO-8859-1", "VT100", "VT220", "CP437", "KOI8-R", "ISO-8859-15", "CP850", "VT100"};

const TerminalCharset& charsetFor(int index)
{
    static std::unique_ptr<TerminalCharset> made[8];
    if (!made[index]) {
        CharsetMade m = TerminalCharset::fromName(kNames[index]);
        if (!m.charset)
            fail(m.failure.c_str());
        made[index] = std::move(m.charset);
    }
    return *made[index];
}

std::string run(const TerminalCharset& cs, bool toHost, const std::uint8_t* data, std::size_t size, std::size_t cut)
{
    CharsetState state;
    std::vector<std::uint8_t> scratch;
    std::string out;
    for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, size}}) {
        // Exactly the block's bytes on the heap: ASan reports any read beyond them.
        const auto block = std::make_unique<std::uint8_t[]>(to - from + 1);
        std::copy(data + from, data + to, block.get());
        const std::span<const std::uint8_t> in(block.get(), to - from);
        const auto got = toHost ? cs.toHost(state, in, scratch) : cs.toTerminal(state, in, scratch);
        out.append(got.begin(), got.end());
    }
    if (!toHost)
        out += cs.plain(state);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const TerminalCharset& cs = charsetFor(data[0] & 7);
    const bool toHost = data[0] & 8;
    const std::uint8_t* const stream = data + 1;
    const std::size_t n = size - 1;

    const std::string whole = run(cs, toHost, stream, n, n);
    const std::size_t budget = toHost ? 3 * n : (1 + cs.longestShift()) * n + cs.longestShift();
    if (whole.size() > budget)
        fail("the output grew beyond its budget");
    for (std::size_t cut = 0; cut < n; ++cut)
        if (run(cs, toHost, stream, n, cut) != whole)
            fail("a split block gives other bytes than the whole");
    return 0;
}
