// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's command line: a service manager's or a user's choices that the settings cannot
// hold (where the settings and the log file live, whether there is a window at all).
#include <QString>
#include <QStringList>

#include <optional>

struct GatewayOptions {
    bool headless = false;   // no window at all: the offscreen platform
    QString configFile;      // the settings file instead of the per-user one; empty: per-user
    QString logFile;         // where the log file goes when SaveLog is on; empty: the usual place
    bool checkConfig = false;   // judge the settings file and exit: no device, no window
    QString metricsFile;     // the metrics file instead of the stored MetricsFile; empty: the stored one
    QString recordDir;       // the session records' folder for this run, instead of RecordDir; empty: RecordDir
};

// Reads the arguments (argv as text, the program first). --help and --version print to stdout and
// give exit status 0; a bad option or a stray argument prints the usage to stderr and gives 2.
// Either way no value comes back and the program ends with that status before touching anything.
struct ParsedOptions {
    std::optional<GatewayOptions> options;
    int exitStatus = 0;
};
ParsedOptions parseGatewayOptions(const QStringList& arguments);

// True when no display server can be reached and no platform was chosen: Qt would abort.
bool noDisplayAvailable();
