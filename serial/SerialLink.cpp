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

TCommPortDriver::TComPortBaudRate componentSpeed(int baud)
{
    for (const auto& entry : TCommPortDriver::kBaudRates)
        if (entry.baud == baud)
            return entry.rate;
    return TCommPortDriver::br9600;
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
    const std::optional<int> speed = item(kSpeeds, choice.speed);
    if (choice.comPort < 0 || choice.comPort >= product::kComPortCount) {
        m_failure = QStringLiteral("no COM port is selected");
        return false;
    }
    if (!speed) {
        m_failure = QStringLiteral("no baud rate is selected");
        return false;
    }
    m_port.ComPort = TCommPortDriver::TComPortNumber(choice.comPort);
    m_port.ComPortSpeed = componentSpeed(*speed);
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
    m_port.WriteData(bytes.data(), int(bytes.size()));
}

void SerialLink::write(std::string_view bytes)
{
    m_port.WriteData(bytes.data(), int(bytes.size()));
}

void SerialLink::writeSessionData(std::span<const std::uint8_t> bytes)
{
    m_port.WriteData(bytes.data(), int(bytes.size()));
}

void SerialLink::dispatch(std::span<const std::uint8_t> bytes)
{
    // Decided once per block: a session that comes up while the block is handled takes the next one.
    if (m_hostRoute) {
        m_hostRoute(bytes);
        return;
    }
    for (const std::uint8_t ch : bytes) {
        if (!m_line)
            return;   // shut-down has released the line
        constexpr std::uint8_t kDel = 127, kBackspace = 8;
        handleCommandChar(m_line, ch == kDel && m_delIsBackspace ? kBackspace : ch, m_echo, m_sinks);
    }
}
