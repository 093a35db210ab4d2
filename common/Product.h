// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Texts and sizes that more than one part of the gateway uses. Plain C++, no Qt, so the pure parts
// (the command line) include it as well as the window. A text that only one file uses stays in
// that file.
#include <string_view>

namespace product {

// The caption of the window and of every message box.
inline constexpr std::string_view kCaption = "Kolvane v1.0";

// What the terminal sees at the prompt: two line ends and the prompt text, no line end after it.
// Right after the link opens a single line end comes first instead (kLinkPrompt).
inline constexpr std::string_view kPrompt = "\r\n\r\nTELNET >";
inline constexpr std::string_view kLinkPrompt = "\r\nTELNET >";

// What a telnet and an ssh session alike say on the terminal, in the status log and in the
// session's status caption.
inline constexpr std::string_view kHostNotResolved = "Could not convert hostaddress";
inline constexpr std::string_view kTryingTo = "Trying to connect to ";   // + the host as typed + "..."
inline constexpr std::string_view kTryingCaption = "Trying to connect...";
inline constexpr std::string_view kConnectedTo = "Connected to ";        // + the host as typed
inline constexpr std::string_view kNotConnected = "Not connected";

// ESC [2J ESC [H: erase the terminal's screen and home its cursor.
inline constexpr std::string_view kClearScreen = "\033[2J\033[H";

// The command line buffer: at most 4095 typed characters and the terminating zero.
inline constexpr int kCommandLineSize = 4096;

// COM1..COM4 (the devices they open when the settings name none: platform/DefaultComDevices.h).
inline constexpr int kComPortCount = 4;

} // namespace product
