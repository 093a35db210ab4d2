// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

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
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read and write the settings in <file> instead of the per-user file."),
                                    QStringLiteral("file"));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without a window (also chosen when there is no display)."));
    const QCommandLineOption logFile(QStringLiteral("log-file"),
                                     QStringLiteral("Write the log file (when SaveLog is on) to <file>."),
                                     QStringLiteral("file"));
    const QCommandLineOption recordDir(QStringLiteral("record-dir"),
                                       QStringLiteral("Keep a record of every session, one file each, in <dir> "
                                                      "instead of the stored RecordDir."),
                                       QStringLiteral("dir"));
    parser.addOptions({help, version, config, headless, logFile, recordDir});

    const auto usageError = [&](const QString& message) {
        print(stderr, QStringLiteral("kolvane: ") + message + QStringLiteral("\n\n") + parser.helpText());
        return ParsedOptions{std::nullopt, 2};
    };
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        print(stdout, parser.helpText());
        return {std::nullopt, 0};
    }
    if (parser.isSet(version)) {
        print(stdout, QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                          + QLatin1Char('\n'));
        return {std::nullopt, 0};
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    for (const QCommandLineOption* fileOption : {&config, &logFile})
        if (parser.isSet(*fileOption) && parser.value(*fileOption).isEmpty())
            return usageError(QStringLiteral("--%1 needs a file name").arg(fileOption->names().first()));
    if (parser.isSet(recordDir) && parser.value(recordDir).isEmpty())
        return usageError(QStringLiteral("--record-dir needs a folder name"));

    GatewayOptions options;
    options.headless = parser.isSet(headless);
    options.configFile = parser.value(config);
    options.logFile = parser.value(logFile);
    options.recordDir = parser.value(recordDir);
    return {options, 0};
}

bool noDisplayAvailable()
{
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}
