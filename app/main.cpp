// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// kolvane: a serial-line-to-telnet gateway. A character terminal on a serial port gets the prompt
// "TELNET >", types "open host[:port]" (or "ssh [user@]host[:port]"), and talks to that host through
// the gateway.
#include "Main.h"
#include "Options.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QMetaObject>

#include <cstdio>
#include <optional>

namespace {

void setIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("kolvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KOLVANE_VERSION));
    // No display name: the window system would add it to every box's title, and each box's title is
    // its own caption alone.
    QCoreApplication::setOrganizationName(QStringLiteral("Hadrell"));
}

// The options are read before any window, device or settings file is touched, and without a
// display: --help must work on a console server too.
std::optional<GatewayOptions> readOptions(int& argc, char* argv[], int& exitStatus)
{
    const QCoreApplication probe(argc, argv);
    setIdentity();
    const ParsedOptions parsed = parseGatewayOptions(QCoreApplication::arguments());
    exitStatus = parsed.exitStatus;
    return parsed.options;
}

} // namespace

int main(int argc, char* argv[])
{
    int exitStatus = 0;
    const std::optional<GatewayOptions> options = readOptions(argc, argv, exitStatus);
    if (!options)
        return exitStatus;
    if (options->headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (noDisplayAvailable()) {
        std::fputs("kolvane: no display found: running headless, as with --headless\n", stderr);
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication app(argc, argv);
    setIdentity();
    // The main window may be hidden while the help or the taskbar stand-in is the last window shown:
    // the program ends when the main window's close succeeds, not when windows run out.
    QApplication::setQuitOnLastWindowClosed(false);

    TForm1 form;
    form.setPaths(options->configFile, options->logFile);
    form.setRecordDir(options->recordDir);
    // A stop request runs the same orderly shut-down as the Exit button, and always ends the process.
    SignalWatcher stopSignals;
    QObject::connect(&stopSignals, &SignalWatcher::terminationRequested, &form, [&form] { form.stopRequested(); });
    QObject::connect(&stopSignals, &SignalWatcher::repeatedRequestIgnored, &form,
                     [] { TForm1::reportLine(QStringLiteral("stop request during shut-down ignored")); });

    form.FormCreate();
    form.show();
    if (TForm1::isHeadless())
        form.checkHeadlessStart();
    return app.exec();
}
