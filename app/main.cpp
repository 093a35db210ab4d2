// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// kolvane: a serial-line-to-telnet gateway. A character terminal on a serial port gets the prompt
// "TELNET >", types "open host[:port]" (or "ssh [user@]host[:port]"), and talks to that host through
// the gateway.
#include "Main.h"
#include "Options.h"
#include "ProcessStart.h"
#include "SettingsStore.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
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

// --check-config: the file judged as a start without a window judges it, one line on stderr per
// problem and per unknown key, the verdict last. Nothing is opened for writing.
int checkSettingsFile(const QString& configFile)
{
    setSettingsFilePath(configFile);
    const QString path = QDir::toNativeSeparators(settingsFilePath());
    const auto say = [&](std::FILE* stream, const QString& text) {
        std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
    };
    SettingsFile file;
    file.setReadOnly(true);
    GatewaySettings settings;
    const StoreResult loaded = file.load(settings);
    QStringList problems = headlessProblems(loaded, settings);
    if (!QFileInfo::exists(settingsFilePath()))
        problems.prepend(QStringLiteral("no such file"));
    for (const QString& unknown : loaded.unknownKeys)
        say(stderr, QStringLiteral("kolvane: %1: %2").arg(path, unknown));
    for (const QString& problem : std::as_const(problems))
        say(stderr, QStringLiteral("kolvane: %1: %2").arg(path, problem));
    if (problems.isEmpty()) {
        say(stdout, path + QStringLiteral(": fit to run"));
        return 0;
    }
    say(stderr, QStringLiteral("kolvane: %1: %2 %3; a start without a window would end with exit status %4")
                    .arg(path)
                    .arg(problems.size())
                    .arg(problems.size() == 1 ? QStringLiteral("problem") : QStringLiteral("problems"))
                    .arg(kExitConfigError));
    return kExitConfigError;
}

} // namespace

int main(int argc, char* argv[])
{
    useParentConsole();
    int exitStatus = 0;
    const std::optional<GatewayOptions> options = readOptions(argc, argv, exitStatus);
    if (!options)
        return exitStatus;
    if (options->checkConfig) {
        const QCoreApplication checker(argc, argv);
        setIdentity();
        return checkSettingsFile(options->configFile);
    }
    if (options->headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (noDisplayAvailable()) {
        std::fputs("kolvane: no display found: running headless, as with --headless\n", stderr);
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    RuntimeFolderForQtStart runtimeFolder;
    QApplication app(argc, argv);
    runtimeFolder.done();
    setIdentity();
    // The main window may be hidden while the help or the taskbar stand-in is the last window shown:
    // the program ends when the main window's close succeeds, not when windows run out.
    QApplication::setQuitOnLastWindowClosed(false);

    TForm1 form;
    form.setPaths(options->configFile, options->logFile);
    const bool headless = TForm1::isHeadless();
    form.setHeadlessMode(headless);
    form.setMetricsFileOption(options->metricsFile);
    form.setRecordDir(options->recordDir);
    // A stop request runs the same orderly shut-down as the Exit button, and always ends the process.
    // Without a window SIGHUP reads the settings file again instead, as serial servers do.
    SignalWatcher stopSignals;
    stopSignals.setHangUpReloads(headless);
    QObject::connect(&stopSignals, &SignalWatcher::reloadRequested, &form, [&form] { form.reloadSettings(); });
    QObject::connect(&stopSignals, &SignalWatcher::terminationRequested, &form, [&form] { form.stopRequested(); });
    QObject::connect(&stopSignals, &SignalWatcher::repeatedRequestIgnored, &form,
                     [] { TForm1::reportLine(QStringLiteral("stop request during shut-down ignored")); });
    // Windows tells a program with a window that the user's session ends (log-off, shut-down) as
    // aboutToQuit, from inside the window system's message, and ends the process right after it:
    // the orderly shut-down runs there. (Qt then closes the visible windows, which would miss a
    // hidden main window.) Everywhere else aboutToQuit comes only once the event loop has ended,
    // after a close that went through, and then does nothing.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&form] { form.stopRequested(); });

    form.FormCreate();
    form.show();
    if (headless)
        form.checkHeadlessStart();
    form.tellServiceReady();
    return app.exec();
}
