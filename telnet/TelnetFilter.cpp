// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TelnetFilter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kGa = 249;   // NOP..GA carry no meaning for a terminal relay
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kOptEcho = 1;
constexpr std::uint8_t kOptTtype = 24;
constexpr std::uint8_t kOptNaws = 31;
constexpr std::uint8_t kOptTspeed = 32;

// What the terminal's side agrees to, option by option: DO asks us to enable an option, WILL
// offers one of the host's. An option not in the table is refused both ways, and DONT and WONT
// are always acknowledged with WONT and DONT.
enum class Agree : std::uint8_t { Never, Always, IfTermOpt, IfNawsOpt, IfEchoOpt };
struct OptionPolicy {
    std::uint8_t option;
    Agree onDo;
    Agree onWill;
};
constexpr OptionPolicy kOptionPolicies[] = {
    {kOptEcho, Agree::Never, Agree::IfEchoOpt},     // the host echoes when the echo option is on
    {kOptTtype, Agree::IfTermOpt, Agree::Never},    // we report a terminal type when asked to
    {kOptNaws, Agree::IfNawsOpt, Agree::Never},     // and the window size
    {kOptTspeed, Agree::Always, Agree::Never},      // the terminal speed, always
};

constexpr std::uint8_t kSend = 1;
constexpr std::uint8_t kIs = 0;

constexpr std::string_view kNoSeMessage = "SB send, but no SE found";

// A whole decimal number, as the operator may type it into the Width/Height edits: blanks
// around it, an optional sign, digits. Only the low 8 bits go on the wire, so the digits are
// folded modulo 256 as they come: any length converts without overflow.
std::optional<std::uint8_t> lowByteOfWholeNumber(std::string_view text)
{
    auto isBlank = [](char ch) { return ch == ' ' || ch == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;

    unsigned value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = (value * 10 + static_cast<unsigned>(ch - '0')) & 0xFFu;
    }
    if (negative)
        value = (256u - value) & 0xFFu;   // two's complement low byte
    return static_cast<std::uint8_t>(value);
}

// Builds a reply of known size without touching the heap for every usual setting; only an
// absurdly long terminal type or speed text needs more room.
template <typename Fill>
void sendBuilt(const std::function<void(std::span<const std::uint8_t>)>& sink, std::size_t size,
               Fill fill)
{
    if (!sink)
        return;
    std::array<std::uint8_t, 128> local;
    std::vector<std::uint8_t> large;
    std::uint8_t* data = local.data();
    if (size > local.size()) {
        large.resize(size);
        data = large.data();
    }
    fill(data);
    sink(std::span<const std::uint8_t>(data, size));
}

std::uint8_t* putText(std::uint8_t* at, std::string_view text)
{
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

} // namespace

class TelnetStreamFilter::Scanner {
public:
    Scanner(const TelnetFilterSettings& settings, const TelnetFilterSinks& sinks, Scan scan)
        : m_settings(settings), m_sinks(sinks), m_scan(scan)
    {
    }

    const Scan& scan() const { return m_scan; }

    // Scans [p, end) and moves the kept bytes to the front of it. Each kept byte stands for at
    // least one consumed byte, so the write position never passes the read position and the
    // compaction can run in place.
    std::uint8_t* run(std::uint8_t* p, std::uint8_t* const end)
    {
        std::uint8_t* out = p;
        while (p < end) {
            if (m_scan.stage != Stage::Data)
                p = step(p, end, out);
            else if (*p == kIac)
                p = wholeCommand(p, end, out);
            else
                p = copyData(p, end, out);
        }
        return out;
    }

private:
    // One step of a command known only in part: one carried over from the last block, or one
    // that the end of this block cuts off.
    std::uint8_t* step(std::uint8_t* p, std::uint8_t* end, std::uint8_t*& out)
    {
        switch (m_scan.stage) {
        case Stage::Data:
            break;
        case Stage::Command:
            command(*p++, out);
            break;
        case Stage::Option:
            m_scan.stage = Stage::Data;
            answerNegotiation(m_scan.verb, *p++);
            break;
        case Stage::SubFirst:
            p = subFirst(p);
            break;
        case Stage::SubPayload:
            p = subPayload(p, end);
            break;
        case Stage::SubClose:
            subClose(*p++);
            break;
        }
        return p;
    }

    // A command that starts at p, usually ending in this block too: handled in one go rather
    // than byte by byte through the stages, which matters for negotiation-heavy blocks.
    std::uint8_t* wholeCommand(std::uint8_t* p, std::uint8_t* end, std::uint8_t*& out)
    {
        if (end - p >= 3 && p[1] >= kWill && p[1] != kIac) {
            answerNegotiation(p[1], p[2]);
            return p + 3;
        }
        if (end - p < 2) {
            m_scan.stage = Stage::Command;
            return end;
        }
        command(p[1], out);
        p += 2;
        if (m_scan.stage == Stage::SubFirst && p < end) {
            p = subPayload(subFirst(p), end);
            if (m_scan.stage == Stage::SubClose && p < end)
                subClose(*p++);
        }
        return p;
    }

    std::uint8_t* subFirst(std::uint8_t* p)
    {
        // The first payload byte is the option and is taken even when it is 255.
        m_scan.payloadHead[0] = *p;
        m_scan.payloadLength = 1;
        m_scan.stage = Stage::SubPayload;
        return p + 1;
    }

    void subClose(std::uint8_t closing)
    {
        m_scan.stage = Stage::Data;
        // Whatever stands after the closing IAC is taken as the SE: the request is still
        // answered, the operator is only told.
        if (closing != kSe)
            showMessage(std::string(kNoSeMessage));
        answerSubnegotiation();
    }

    // The hot path: host data is mostly text, so find the next IAC with memchr and move the
    // whole run at once (no move at all until the first command has been dropped). Returns
    // the position of that IAC, or end.
    static std::uint8_t* copyData(std::uint8_t* p, std::uint8_t* end, std::uint8_t*& out)
    {
        auto* iac = static_cast<std::uint8_t*>(std::memchr(p, kIac, static_cast<std::size_t>(end - p)));
        std::uint8_t* const runEnd = iac ? iac : end;
        const auto count = static_cast<std::size_t>(runEnd - p);
        if (out != p)
            std::memmove(out, p, count);
        out += count;
        return runEnd;
    }

    void command(std::uint8_t c, std::uint8_t*& out)
    {
        m_scan.stage = Stage::Data;
        if (c == kIac) {
            *out++ = kIac;   // c has been read already, so out == p is harmless
        } else if (c >= kWill) {
            m_scan.verb = c;
            m_scan.stage = Stage::Option;
        } else if (c == kSb) {
            m_scan.stage = Stage::SubFirst;
        } else if (c >= kNop && c <= kGa) {
            // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA: two-byte commands with nothing to answer
            // and nothing for the operator to act on.
        } else {
            // Two bytes long, as every other IAC command: the byte after it is data again.
            showMessage("Error: unknown escape code: " + std::to_string(c));
        }
    }

    std::uint8_t* subPayload(std::uint8_t* p, std::uint8_t* end)
    {
        const int room = kMaxSubnegotiation - m_scan.payloadLength;
        const auto avail = std::min<std::ptrdiff_t>(end - p, room);
        // A 255 ends the payload even when the host meant it as an escaped IAC IAC.
        auto* iac = static_cast<std::uint8_t*>(std::memchr(p, kIac, static_cast<std::size_t>(avail)));
        const auto taken = static_cast<int>(iac ? iac - p : avail);
        for (int i = 0; i < taken && m_scan.payloadLength + i < 2; ++i)
            m_scan.payloadHead[m_scan.payloadLength + i] = p[i];
        m_scan.payloadLength += taken;
        p += taken;

        if (iac) {
            m_scan.stage = Stage::SubClose;
            return p + 1;
        }
        if (m_scan.payloadLength >= kMaxSubnegotiation) {
            m_scan.stage = Stage::Data;
            // Far too long to be TTYPE SEND or TSPEED SEND: nothing to answer.
            showMessage(std::string(kNoSeMessage));
        }
        return p;
    }

    bool agrees(Agree rule) const
    {
        switch (rule) {
        case Agree::Always: return true;
        case Agree::IfTermOpt: return m_settings.termOpt;
        case Agree::IfNawsOpt: return m_settings.nawsOpt;
        case Agree::IfEchoOpt: return m_settings.echoOpt;
        case Agree::Never: break;
        }
        return false;
    }

    void answerNegotiation(std::uint8_t verb, std::uint8_t option)
    {
        const OptionPolicy* policy = nullptr;
        for (const OptionPolicy& entry : kOptionPolicies)
            if (entry.option == option)
                policy = &entry;
        std::uint8_t answer = 0;
        if (verb == kDo)
            answer = policy && agrees(policy->onDo) ? kWill : kWont;
        else if (verb == kWill)
            answer = policy && agrees(policy->onWill) ? kDo : kDont;
        else
            answer = verb == kDont ? kWont : kDont;
        const std::array<std::uint8_t, 3> reply{kIac, answer, option};
        if (m_sinks.setText)
            m_sinks.setText(reply);
        if (verb == kDo && option == kOptNaws && answer == kWill)
            sendWindowSize();
    }

    void sendWindowSize()
    {
        const auto width = convert(m_settings.width, m_width);
        if (!width)
            return;
        const auto height = convert(m_settings.height, m_height);
        if (!height)
            return;
        const std::array<std::uint8_t, 9> report{kIac, kSb, kOptNaws, 0, *width, 0, *height, kIac, kSe};
        if (m_sinks.sSend)
            m_sinks.sSend(report);
    }

    // The settings stay the same for the whole block, so each text is converted once per
    // call, however many times the host asks. A text that is no number costs the window size
    // report only: the operator is told each time, and the rest of the block is filtered as
    // usual, so no host data is lost.
    struct Converted {
        bool done = false;
        std::optional<std::uint8_t> value;
    };

    std::optional<std::uint8_t> convert(const std::string& text, Converted& cache)
    {
        if (!cache.done)
            cache = {true, lowByteOfWholeNumber(text)};
        if (!cache.value)
            showMessage("'" + text + "' is not a valid integer value");
        return cache.value;
    }

    void answerSubnegotiation()
    {
        if (m_scan.payloadLength != 2 || m_scan.payloadHead[1] != kSend)
            return;
        if (m_scan.payloadHead[0] == kOptTtype)
            sendIs(kOptTtype, m_settings.termType, nullptr);
        else if (m_scan.payloadHead[0] == kOptTspeed)
            // One serial speed serves as both transmit and receive speed.
            sendIs(kOptTspeed, m_settings.baudRate, &m_settings.baudRate);
    }

    // IAC SB option IS text [, second] IAC SE; the texts go out as they are, never escaped.
    void sendIs(std::uint8_t option, std::string_view text, const std::string* second)
    {
        const std::size_t size = 6 + text.size() + (second ? 1 + second->size() : 0);
        sendBuilt(m_sinks.sSend, size, [&](std::uint8_t* at) {
            const std::array<std::uint8_t, 4> head{kIac, kSb, option, kIs};
            at = std::copy(head.begin(), head.end(), at);
            at = putText(at, text);
            if (second) {
                *at++ = ',';
                at = putText(at, *second);
            }
            *at++ = kIac;
            *at = kSe;
        });
    }

    void showMessage(const std::string& text) const
    {
        if (m_sinks.message)
            m_sinks.message(text);
    }

    const TelnetFilterSettings& m_settings;
    const TelnetFilterSinks& m_sinks;
    Scan m_scan;
    Converted m_width;
    Converted m_height;
};

void TelnetStreamFilter::filter(std::uint8_t* buf, int& len, const TelnetFilterSettings& settings,
                                const TelnetFilterSinks& sinks)
{
    if (len <= 0) {
        len = 0;
        buf[0] = 0;
        return;
    }
    const int received = std::min(len, kBlockSize);

    // Take the carried fragment before scanning: a modal message below runs a nested event
    // loop in which a later block may be filtered, and that block must not complete the same
    // fragment a second time. Whichever call ends last leaves its own fragment behind.
    Scanner scanner(settings, sinks, std::exchange(m_carry, Scan{}));
    std::uint8_t* const keptEnd = scanner.run(buf, buf + received);
    m_carry = scanner.scan();

    len = static_cast<int>(keptEnd - buf);
    // Zero the dropped tail too, so no command byte stays behind the kept data.
    std::memset(keptEnd, 0, static_cast<std::size_t>(received - len) + 1);
}
