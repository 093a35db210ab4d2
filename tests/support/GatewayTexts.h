// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What the gateway writes to the terminal, as the tests look for it. The texts several product files
// share come from the product's own header; the rest are written once here.
#include "Product.h"

#include <QByteArray>

#include <string_view>

inline QByteArray bytesOf(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

inline const QByteArray kPrompt = bytesOf(product::kPrompt);
inline const QByteArray kClearScreen = bytesOf(product::kClearScreen);
inline const QByteArray kClosed = "\r\nTelnet session closed...";
inline const QByteArray kSerialClosed = "\r\n\r\nSerial connection closed";
inline const QByteArray kSshClosed = "\r\nSSH session closed...";
inline const QByteArray kHostKeyQuestion = "Accept this host key? (yes/no) ";

inline QByteArray tryingText(const QByteArray& host)
{
    return "\r\nTrying to connect to " + host + "...\r\n";
}
