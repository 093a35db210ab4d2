// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial component's line settings: the one file of the product that includes the termios
// headers, here the kernel's own termios2 (asm/termbits.h): glibc's termios cannot express 14400
// or 56000 baud, TCSETS2 with BOTHER can. It clashes with <termios.h>, so it stays in this file.
#include "CommPortPrivate.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

namespace commport {
namespace {

tcflag_t standardSpeedBits(quint32 baud)
{
    switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return BOTHER;  // the speed goes as a number in c_ospeed
    }
}

tcflag_t sizeBits(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t parityBits(char letter)
{
    switch (letter) {
    case 'o': return PARENB | PARODD;
    case 'e': return PARENB;
    case 'm': return PARENB | PARODD | CMSPAR;
    case 's': return PARENB | CMSPAR;
    default: return 0;
    }
}

// cfmakeraw() for termios2: bytes pass untranslated both ways, zero bytes and breaks included.
void makeRaw(termios2& tio)
{
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // VMIN 1: a non-blocking read of an idle line says EAGAIN; with VMIN 0 it would return 0,
    // which is what a hung-up line returns.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

termios2 toTermios(const SavedLine& saved)
{
    termios2 tio {};
    std::memcpy(&tio, saved.bytes, sizeof tio);
    return tio;
}

} // namespace

static_assert(sizeof(termios2) <= sizeof(SavedLine::bytes));

bool readLine(int fd, SavedLine& saved)
{
    termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    std::memcpy(saved.bytes, &tio, sizeof tio);
    return true;
}

int applyLine(int fd, const SavedLine& original, const TCommPortDriver::LineFlags& flags)
{
    termios2 tio = toTermios(original);
    makeRaw(tio);
    tio.c_cflag = (tio.c_cflag & ~TCommPortDriver::kLineCflagMask) | flags.cflag;
    tio.c_iflag = (tio.c_iflag & ~TCommPortDriver::kLineIflagMask) | flags.iflag;
    tio.c_ispeed = tio.c_ospeed = flags.baud;
    tio.c_cc[VSTART] = TCommPortDriver::kXon;
    tio.c_cc[VSTOP] = TCommPortDriver::kXoff;
    if (flags.baud == 0)
        return EINVAL;
    if (::ioctl(fd, TCSETS2, &tio) != 0)
        return errno;
    // A UART takes the nearest speed its clock divides to, without a word: more than 3 % off
    // garbles every byte, so that is a refusal.
    termios2 set {};
    if (::ioctl(fd, TCGETS2, &set) != 0)
        return errno;
    const auto off = [&](quint32 speed) { return qAbs(qint64(speed) - qint64(flags.baud)) * 100 > qint64(flags.baud) * 3; };
    return off(set.c_ospeed) || off(set.c_ispeed) ? ERANGE : 0;
}

void discardQueues(int fd)
{
    ::ioctl(fd, TCFLSH, TCIOFLUSH);
}

void discardOutput(int fd)
{
    ::ioctl(fd, TCFLSH, TCOFLUSH);
}

void restoreLine(int fd, const SavedLine& saved)
{
    const termios2 tio = toTermios(saved);
    ::ioctl(fd, TCSETS2, &tio);
}

// The slave of our own pty, raw from the start, so a terminal program that sets nothing itself
// sees the bytes exactly as the gateway sends them.
bool makeSlaveRaw(int fd)
{
    termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    makeRaw(tio);
    tio.c_cflag = (tio.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

} // namespace commport

const quint32 TCommPortDriver::kLineCflagMask = CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
const quint32 TCommPortDriver::kLineIflagMask = IXON | IXOFF | IXANY | INPCK;

TCommPortDriver::LineFlags TCommPortDriver::lineFlags() const
{
    LineFlags flags;
    for (const auto& entry : kBaudRates)
        if (entry.rate == ComPortSpeed)
            flags.baud = quint32(entry.baud);
    if (ComPortBaud > 0)
        flags.baud = quint32(ComPortBaud);
    int dataBits = 8;
    for (const auto& entry : kDataBits)
        if (entry.bits == ComPortDataBits)
            dataBits = entry.count;
    char parity = 'n';
    for (const auto& entry : kParities)
        if (entry.parity == ComPortParity)
            parity = entry.letter;

    // CLOCAL: a terminal that drops DCD must not hang up the gateway's port.
    flags.cflag = commport::standardSpeedBits(flags.baud) | commport::sizeBits(dataBits) | commport::parityBits(parity) | CLOCAL | CREAD;
    // termios has no 1.5 stop bits (OpenPort refuses them); CSTOPB is two.
    if (ComPortStopBits == sb2BITS)
        flags.cflag |= CSTOPB;
    if (ComPortHwHandshaking == hhRTSCTS)
        flags.cflag |= CRTSCTS;
    if (ComPortSwHandshaking == shXONXOFF)
        flags.iflag |= IXON | IXOFF;
    return flags;
}
