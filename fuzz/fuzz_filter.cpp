// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Fuzzes the telnet stream filter with arbitrary host streams, settings and block splits.
//
// Input layout: byte 0 = option flags (bits 0..2) and the number of chosen block sizes
// (bits 3..7); byte 1 = width text (low nibble) and height text (high nibble); byte 2 =
// terminal type (bits 0..2) and speed text (bits 3..5); then two bytes per chosen block size;
// the rest is the host's stream.
//
// Checked: every call keeps at most what it received and ends it with a zero; every reply and
// message has one of the forms the filter may produce; the stream fed in the chosen blocks
// gives exactly what the stream fed in whole blocks gives, and that equals a plain
// one-byte-at-a-time model of the filter run over the whole stream.

#include "TelnetFilter.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = TelnetStreamFilter::kBlockSize;
constexpr int kMaxPayload = TelnetStreamFilter::kMaxSubnegotiation;

struct SizeText {
    const char* text;
    int value;   // what goes on the wire, -1 when the text is no whole number
};
constexpr SizeText kSizes[16] = {
    {"80", 80},  {"24", 24},   {"300", 44},     {"255", 255},   {"0", 0},      {"-1", 255},
    {" 132 ", 132}, {"+7", 7}, {"abc", -1},     {"", -1},       {"12x", -1},   {"- 5", -1},
    {"99999999999999999999", 255}, // 10^20 is a multiple of 256, so 10^20 - 1 ends in 255
    {"4294967297", 1},           {"\t65\t", 65}, {"+", -1},
};
const std::string kTypes[8] = {"VT100", "", "DEC-VT100", "VT220", std::string("A\0B", 3), "xterm-256color",
                               std::string(200, 'T'), "\xff\xff"};
const std::string kSpeeds[8] = {"9600", "115200", "", "300", "38400", std::string(100, '9'), "19200", "\xff"};

struct Event {
    char sink;   // 'T' setText, 'S' sSend, 'M' message
    std::string bytes;
    bool operator==(const Event&) const = default;
};

struct Outcome {
    std::string kept;
    std::vector<Event> events;
};

struct Config {
    TelnetFilterSettings settings;
    int width = 0;
    int height = 0;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_filter: %s\n", what);
    std::abort();
}

std::string fromBytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string subReply(int option, const std::string& text)
{
    return fromBytes({255, 250, option, 0}) + text + fromBytes({255, 240});
}

// ---- the model: the filter's rules written the plain way, over the whole stream at once ----

void modelNegotiation(const Config& cfg, int verb, int option, Outcome& out)
{
    const auto& s = cfg.settings;
    int answer = 0;
    if (verb == 253) {   // DO
        if (option == 24)
            answer = s.termOpt ? 251 : 252;
        else if (option == 31)
            answer = s.nawsOpt ? 251 : 252;
        else if (option == 32)
            answer = 251;
        else
            answer = 252;
    } else if (verb == 254) {   // DONT
        answer = 252;
    } else if (verb == 251) {   // WILL
        answer = option == 1 && s.echoOpt ? 253 : 254;
    } else {   // WONT
        answer = 254;
    }
    out.events.push_back({'T', fromBytes({255, answer, option})});
    if (verb == 253 && option == 31 && s.nawsOpt) {
        if (cfg.width < 0)
            out.events.push_back({'M', "'" + s.width + "' is not a valid integer value"});
        else if (cfg.height < 0)
            out.events.push_back({'M', "'" + s.height + "' is not a valid integer value"});
        else
            out.events.push_back({'S', fromBytes({255, 250, 31, 0, cfg.width, 0, cfg.height, 255, 240})});
    }
}

void modelSubnegotiation(const Config& cfg, const std::string& payload, Outcome& out)
{
    if (payload == fromBytes({24, 1}))
        out.events.push_back({'S', subReply(24, cfg.settings.termType)});
    else if (payload == fromBytes({32, 1}))
        out.events.push_back({'S', subReply(32, cfg.settings.baudRate + "," + cfg.settings.baudRate)});
}

Outcome model(const Config& cfg, const std::uint8_t* s, std::size_t n)
{
    const std::string noSe = "SB send, but no SE found";
    Outcome out;
    std::size_t p = 0;
    while (p < n) {
        if (s[p] != 255) {
            out.kept.push_back(static_cast<char>(s[p++]));
            continue;
        }
        if (p + 1 >= n)
            break;   // a command the stream ends in the middle of: nothing comes of it
        const int c = s[p + 1];
        if (c == 255) {
            out.kept.push_back('\xff');
            p += 2;
        } else if (c >= 251) {
            if (p + 2 >= n)
                break;
            modelNegotiation(cfg, c, s[p + 2], out);
            p += 3;
        } else if (c == 250) {
            if (p + 2 >= n)
                break;
            std::string payload(1, static_cast<char>(s[p + 2]));
            std::size_t q = p + 3;
            while (q < n && payload.size() < static_cast<std::size_t>(kMaxPayload) && s[q] != 255)
                payload.push_back(static_cast<char>(s[q++]));
            if (payload.size() == static_cast<std::size_t>(kMaxPayload)) {
                out.events.push_back({'M', noSe});
                p = q;
                continue;
            }
            if (q + 1 >= n)
                break;
            if (s[q + 1] != 240)
                out.events.push_back({'M', noSe});
            modelSubnegotiation(cfg, payload, out);
            p = q + 2;
        } else {
            if (c < 241 || c > 249)
                out.events.push_back({'M', "Error: unknown escape code: " + std::to_string(c)});
            p += 2;
        }
    }
    return out;
}

// ---- the real filter ----

void checkForm(const Config& cfg, const std::vector<Event>& events, std::size_t i)
{
    const Event& e = events[i];
    const auto& s = cfg.settings;
    if (e.sink == 'T') {
        if (e.bytes.size() != 3 || e.bytes[0] != '\xff')
            fail("three-byte reply malformed");
        const auto verb = static_cast<std::uint8_t>(e.bytes[1]);
        const auto option = static_cast<std::uint8_t>(e.bytes[2]);
        if (verb < 251 || verb > 254)
            fail("three-byte reply with a verb that is no negotiation");
        if (verb == 251 && !(option == 32 || (option == 24 && s.termOpt) || (option == 31 && s.nawsOpt)))
            fail("WILL for an option that is not offered");
        if (verb == 253 && !(option == 1 && s.echoOpt))
            fail("DO for an option that is not accepted");
    } else if (e.sink == 'S') {
        const bool naws = e.bytes == fromBytes({255, 250, 31, 0, cfg.width, 0, cfg.height, 255, 240});
        if (naws && (i == 0 || events[i - 1] != Event{'T', fromBytes({255, 251, 31})}))
            fail("window size report not right after WILL NAWS");
        if (!naws && e.bytes != subReply(24, s.termType) && e.bytes != subReply(32, s.baudRate + "," + s.baudRate))
            fail("subnegotiation reply of unknown form");
    } else {
        const std::string unknownPrefix = "Error: unknown escape code: ";
        if (e.bytes == "SB send, but no SE found")
            return;
        if (e.bytes.rfind(unknownPrefix, 0) == 0) {
            const int code = std::atoi(e.bytes.c_str() + unknownPrefix.size());
            if (std::to_string(code) != e.bytes.substr(unknownPrefix.size()) || code > 240)
                fail("unknown escape code message for a handled command");
            return;
        }
        if ((cfg.width < 0 && e.bytes == "'" + s.width + "' is not a valid integer value") ||
            (cfg.height < 0 && e.bytes == "'" + s.height + "' is not a valid integer value"))
            return;
        fail("message of unknown form");
    }
}

Outcome feed(const Config& cfg, const std::uint8_t* data, const std::vector<int>& blocks)
{
    Outcome out;
    TelnetFilterSinks sinks{
        [&](std::span<const std::uint8_t> d) { out.events.push_back({'T', std::string(d.begin(), d.end())}); },
        [&](std::span<const std::uint8_t> d) { out.events.push_back({'S', std::string(d.begin(), d.end())}); },
        [&](const std::string& m) { out.events.push_back({'M', m}); },
    };
    TelnetStreamFilter filter;
    std::size_t at = 0;
    bool failedReceive = false;
    for (int size : blocks) {
        // Exactly the received bytes and the terminator: ASan reports any read or write
        // beyond them.
        auto buf = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size) + 1);
        if (size > 0)
            std::memcpy(buf.get(), data + at, static_cast<std::size_t>(size));
        // An empty block alternates between "nothing received" and "receive failed".
        int len = size > 0 ? size : ((failedReceive = !failedReceive) ? -1 : 0);
        filter.filter(buf.get(), len, cfg.settings, sinks);
        if (len < 0 || len > size)
            fail("kept count outside [0, received]");
        if (buf[static_cast<std::size_t>(len)] != 0)
            fail("kept bytes not followed by a zero");
        out.kept.append(reinterpret_cast<const char*>(buf.get()), static_cast<std::size_t>(len));
        at += static_cast<std::size_t>(size);
    }
    for (std::size_t i = 0; i < out.events.size(); ++i)
        checkForm(cfg, out.events, i);
    return out;
}

std::vector<int> wholeBlocks(std::size_t size)
{
    std::vector<int> blocks;
    for (std::size_t at = 0; at < size; at += kBlock)
        blocks.push_back(static_cast<int>(std::min<std::size_t>(kBlock, size - at)));
    return blocks;
}

void same(const Outcome& a, const Outcome& b, const char* what)
{
    if (a.kept != b.kept)
        fail(what);
    if (a.events != b.events)
        fail(what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    Config cfg;
    cfg.settings.termOpt = data[0] & 1;
    cfg.settings.echoOpt = data[0] & 2;
    cfg.settings.nawsOpt = data[0] & 4;
    const SizeText& w = kSizes[data[1] & 15];
    const SizeText& h = kSizes[data[1] >> 4];
    cfg.settings.width = w.text;
    cfg.settings.height = h.text;
    cfg.width = w.value;
    cfg.height = h.value;
    cfg.settings.termType = kTypes[data[2] & 7];
    cfg.settings.baudRate = kSpeeds[(data[2] >> 3) & 7];

    std::size_t at = 3;
    std::vector<int> chosen;
    for (int i = 0; i < data[0] >> 3 && at + 2 <= size; ++i, at += 2)
        chosen.push_back((data[at] | data[at + 1] << 8) % (kBlock + 1));
    const std::uint8_t* stream = data + at;
    const std::size_t streamSize = size - at;

    // The chosen sizes first, as far as the stream reaches; whatever is left in whole blocks.
    std::vector<int> split;
    std::size_t used = 0;
    for (int b : chosen) {
        const int take = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(b), streamSize - used));
        split.push_back(take);
        used += static_cast<std::size_t>(take);
    }
    for (int b : wholeBlocks(streamSize - used))
        split.push_back(b);

    const Outcome whole = feed(cfg, stream, wholeBlocks(streamSize));
    same(whole, model(cfg, stream, streamSize), "whole blocks differ from the model");
    same(feed(cfg, stream, split), whole, "chosen blocks differ from whole blocks");
    return 0;
}
