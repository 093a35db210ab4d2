// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Options.h"
#include "ProcessStart.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Turns the command line into either a filled GatewayOptions or an exit status whose text has
// already been printed. parseGatewayOptions declares the options, parses, and takes the first case
// that applies, in this order: parse error, help, version, stray argument, empty file or folder
// name. Arguments that pass all of these are copied into the result. Usage errors share one lambda
// that gives 2, while help and version give 0. noDisplayAvailable stands apart and answers whether
// a window can be had.
void print(std::FILE* stream, const QString& text)
{
    // The converted bytes are a temporary that lives until the end of this statement, so the
    // pointer is good for the call but must not be kept.
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// After the options in --help: what a service manager and an administrator need beside them.
const char* const kHelpEpilog =
    "\n"
    "Settings file: an INI file, every value in [General]; lines starting with # or ; are comments.\n"
    "Keys (default): ComPort (1) 0..3 for COM1..COM4; ComDevice1..ComDevice4 (/dev/ttyS0..3) a device\n"
    "or pty; Baudrate (5) an item 0..14 of 2400 4800 9600 14400 19200 38400 56000 57600 115200 300 600\n"
    "1200 230400 460800 921600, or a speed of 50 bits/s or more; DataBits (3) 0..3 for 5..8; Parity (0)\n"
    "0..4 none odd even mark space; HandShake (2) 0 none, 1 RTS/CTS, 2 Xon/Xoff, 3 both; StopBits (1)\n"
    "1 or 2; SerialAtStartup (0); Welcome Msg; Port (23); TermType (VT100); TermOpt (1); EchoOpt (1);\n"
    "NAWSOpt (0); Width (80); Height (24); IPaddress; Favorite0..Favorite7; ClearScreen (1);\n"
    "KeyBoard (0); SaveLog (0); HideWindow (0); DelIsBackspace (0); TerminalCharset (empty: bytes\n"
    "unchanged) a single-byte iconv set such as ISO-8859-1 or CP437, or VT100 or VT220; MetricsFile\n"
    "(empty); RecordDir (empty: no records); RecordFormat (cast) cast or text; RecordLimitMiB (100).\n"
    "An unknown key is named on stderr with the nearest known one. Without a window the file is only\n"
    "read, never written.\n"
    "\n"
    "Signals: SIGTERM and SIGINT end the gateway in order. Without a window SIGHUP reads the settings\n"
    "file again (new values from the next session; a session in progress is never cut); with a window\n"
    "it ends the gateway as SIGTERM does. On Windows Ctrl+C, Ctrl+Break and closing the console it was\n"
    "started from end the gateway in order; Windows has no SIGHUP.\n"
    "\n"
    "Exit status: 0 an orderly end; 1 without a window, the serial device is there but did not open\n"
    "(a supervisor may try again; one not there yet is waited for), or a stop's shut-down could not\n"
    "write a file; 2 a bad option; 78 a configuration error: without a window, a settings file that\n"
    "cannot be read, is not valid, holds a value that cannot be used, or opens nothing\n"
    "(SerialAtStartup not 1); or --check-config found a problem.\n";

} // namespace

// The application's name and version must be set before the call, because --version prints them;
// readOptions in main.cpp does so through setIdentity.
ParsedOptions parseGatewayOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A serial-line-to-telnet gateway: a terminal on a serial port gets the prompt \"TELNET >\", types\n"
        "\"open host[:port]\" for a telnet host or \"ssh [user@]host[:port]\" for an SSH host, and works on\n"
        "that host through the gateway."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // The third argument makes the option take a value. It has no default, so value() gives an
    // empty string when the option is absent.
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read the settings in <file> (and, with a window, write them back there) instead of the per-user file."),
                                    QStringLiteral("file"));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without a window (also chosen when there is no display)."));
    const QCommandLineOption logFile(QStringLiteral("log-file"),
                                     QStringLiteral("Write the log file (when SaveLog is on) to <file>."),
                                     QStringLiteral("file"));
    const QCommandLineOption checkConfig(
        QStringLiteral("check-config"),
        QStringLiteral("Judge the settings file (--config <file>, or the per-user file) as a start without a window "
                       "would, name every problem with its key, value and what it may be, and exit: 0 when the "
                       "file is fit, 78 when it is not. Opens no device and no window, and writes nothing."));
    const QCommandLineOption metricsFile(QStringLiteral("metrics-file"),
                                         QStringLiteral("Write the gateway's counters to <file> every 15 s and at "
                                                        "every session's end, for node_exporter's textfile collector "
                                                        "(instead of the stored MetricsFile)."),
                                         QStringLiteral("file"));
    const QCommandLineOption recordDir(QStringLiteral("record-dir"),
                                       QStringLiteral("Keep a record of every session, one file each, in <dir> "
                                                      "instead of the stored RecordDir."),
                                       QStringLiteral("dir"));
    parser.addOptions({help, version, config, headless, logFile, checkConfig, metricsFile, recordDir});

    // Holds the parser by reference, so the help text is built when an error occurs. The long
    // epilog is left out here and comes only with --help.
    const auto usageError = [&](const QString& message) {
        print(stderr, QStringLiteral("kolvane: ") + message + QStringLiteral("\n\n") + parser.helpText());
        return ParsedOptions{std::nullopt, 2};
    };
    // parse() only reports a failure, where process() would print and end the program itself. As
    // this comes first, an unknown option beside --help gives the usage error and 2, not the help.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help wins over --version when both are given, and over stray arguments, which are looked at
    // further down.
    if (parser.isSet(help)) {
        print(stdout, parser.helpText() + QString::fromLatin1(kHelpEpilog));
        return {std::nullopt, 0};
    }
    if (parser.isSet(version)) {
        print(stdout, QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                          + QLatin1Char('\n'));
        return {std::nullopt, 0};
    }
    // Only the first stray argument is named: "kolvane a b" reports 'a'.
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    // "--config=" parses without error and leaves an empty value. GatewayOptions uses empty for
    // "not given", so without this check the default would silently be taken instead. When an
    // option is repeated, value() gives the last one, so that is the one judged.
    for (const QCommandLineOption* fileOption : {&config, &logFile, &metricsFile})
        if (parser.isSet(*fileOption) && parser.value(*fileOption).isEmpty())
            return usageError(QStringLiteral("--%1 needs a file name").arg(fileOption->names().first()));
    if (parser.isSet(recordDir) && parser.value(recordDir).isEmpty())
        return usageError(QStringLiteral("--record-dir needs a folder name"));

    // From here an empty string can only mean that the option was absent. The paths are passed on
    // as typed, with no look at the disk.
    GatewayOptions options;
    options.headless = parser.isSet(headless);
    options.configFile = parser.value(config);
    options.logFile = parser.value(logFile);
    options.checkConfig = parser.isSet(checkConfig);
    options.metricsFile = parser.value(metricsFile);
    options.recordDir = parser.value(recordDir);
    // Status 0 also goes with --help and --version, so the caller must test whether options holds
    // a value, not the status.
    return {options, 0};
}

// main asks this only without --headless, and before it creates QApplication, since the offscreen
// platform has to be in the environment by then.
bool noDisplayAvailable()
{
    return !displayNamed();
}
