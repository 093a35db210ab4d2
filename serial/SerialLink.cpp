// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SerialLink.h"

#include "LineSettings.h"
#include "Product.h"

#include <optional>

namespace {

// An index outside a list can only come from a stored value out of range: open with the
// component's default for that property rather than an undefined one.
template <typename T, std::size_t N>
T itemOr(const std::array<T, N>& table, int index, int fallbackIndex)
{
    return linesettings::item(table, index).value_or(table[std::size_t(fallbackIndex)]);
}

TCommPortDriver::TComPortDataBits componentDataBits(int count)
{
    for (const auto& entry : TCommPortDriver::kDataBits)
        if (entry.count == count)
            return entry.bits;
    return TCommPortDriver::db8BITS;
}

TCommPortDriver::TComPortParity componentParity(char letter)
{
    for (const auto& entry : TCommPortDriver::kParities)
        if (entry.letter == letter)
            return entry.parity;
    return TCommPortDriver::ptNONE;
}

} // namespace

SerialLink::SerialLink(TCommPortDriver& port, CommandLineSinks commandLineSinks)
    : m_port(port), m_sinks(std::move(commandLineSinks))
{
    m_sinks.write = [this](std::span<const std::uint8_t> bytes) { write(bytes); };
}

bool SerialLink::open(const LineChoice& choice)
{
    using namespace linesettings;
    // The line never runs on a device or at a speed that nobody chose.
    const std::optional<int> speed = choice.baud > 0 ? std::optional(choice.baud) : item(kSpeeds, choice.speed);
    if (choice.comPort < 0 || choice.comPort >= product::kComPortCount) {
        m_failure = QStringLiteral("no COM port is selected");
        return false;
    }
    if (!speed) {
        m_failure = QStringLiteral("no baud rate is selected");
        return false;
    }
    m_port.ComPort = TCommPortDriver::TComPortNumber(choice.comPort);
    m_port.ComPortBaud = *speed;   // by number: any speed the line supports, listed or not
    m_port.ComPortStopBits = choice.stopBits == 2 ? TCommPortDriver::sb2BITS : TCommPortDriver::sb1BITS;
    // The rest has the component's defaults to fall back on: 8 data bits, no parity, no handshake.
    m_port.ComPortDataBits = componentDataBits(itemOr(kDataBits, choice.dataBits, 3));
    m_port.ComPortParity = componentParity(itemOr(kParities, choice.parity, 0).letter);
    const Handshake handshake = itemOr(kHandshakes, choice.handshake, 0);
    m_port.ComPortHwHandshaking = handshake.rtsCts ? TCommPortDriver::hhRTSCTS : TCommPortDriver::hhNONE;
    m_port.ComPortSwHandshaking = handshake.xonXoff ? TCommPortDriver::shXONXOFF : TCommPortDriver::shNONE;
    m_failure.clear();
    if (!m_port.OpenPort()) {
        m_failure = QStringLiteral("the device did not open");
        return false;
    }
    return true;
}

void SerialLink::close()
{
    m_port.ClosePort();
}

void SerialLink::greet(const QString& welcome, const QString& shortHost, const QString& portName)
{
    write("\r\n" + welcome.toLatin1());
    write("\r\n\r\n(" + shortHost.toLatin1() + "//./" + portName.toLatin1() + ")\r\n");
    write(product::kLinkPrompt);
}

void SerialLink::sayClosing()
{
    write(std::string_view("\r\n\r\nSerial connection closed"));
}

void SerialLink::write(std::span<const std::uint8_t> bytes)
{
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SerialLink::write(std::string_view bytes)
{
    endGraphicsRun();
    toPort(bytes);
}

void SerialLink::beginSessionCharset(std::unique_ptr<TerminalCharset> charset)
{
    endSessionCharset();
    m_charset = std::move(charset);
}

void SerialLink::endSessionCharset()
{
    endGraphicsRun();
    m_charset.reset();
    m_charsetState = CharsetState{};
}

// A DEC graphics run the session's data left open ends before anything else is written.
void SerialLink::endGraphicsRun()
{
    if (m_charset)
        toPort(m_charset->plain(m_charsetState));
}

void SerialLink::writeSessionData(std::span<const std::uint8_t> bytes)
{
    if (m_charset)
        bytes = m_charset->toTerminal(m_charsetState, bytes, m_toTerminalScratch);
    toPort(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Every byte the terminal is shown passes here, and the observer sees it as shown.
void SerialLink::toPort(std::string_view bytes)
{
    if (bytes.empty())
        return;
    m_port.WriteData(bytes.data(), int(bytes.size()));
    if (m_writeObserver)
        m_writeObserver(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SerialLink::dispatch(std::span<const std::uint8_t> bytes)
{
    // Decided once per block: a session that comes up while the block is handled takes the next one.
    if (m_hostRoute) {
        m_hostRoute(m_charset ? m_charset->toHost(m_charsetState, bytes, m_toHostScratch) : bytes);
        return;
    }
    for (const std::uint8_t ch : bytes) {
        if (!m_line)
            return;   // shut-down has released the line
        constexpr std::uint8_t kDel = 127, kBackspace = 8;
        handleCommandChar(m_line, ch == kDel && m_delIsBackspace ? kBackspace : ch, m_echo, m_sinks);
    }
}
