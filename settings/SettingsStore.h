// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The gateway's settings between runs: one store read at start-up and written at exit.
// The store works on a plain value struct; the window copies it to and from its controls.

#include "LineSettings.h"
#include "Product.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>

class QSettings;

// The exit status of a gateway whose settings are not fit to run it (EX_CONFIG of sysexits.h):
// service managers are told not to restart for it (RestartPreventExitStatus=).
inline constexpr int kExitConfigError = 78;

// Item counts of the fixed drop-down lists, from the tables that fill them; a stored index outside
// its list means "no selection".
inline constexpr int kComPortItemCount = product::kComPortCount;
inline constexpr int kBaudrateItemCount = linesettings::itemCount(linesettings::kSpeeds);
inline constexpr int kDataBitsItemCount = linesettings::itemCount(linesettings::kDataBits);
inline constexpr int kParityItemCount = linesettings::itemCount(linesettings::kParities);
inline constexpr int kHandShakeItemCount = linesettings::itemCount(linesettings::kHandshakes);
inline constexpr int kFavoriteCount = 8;
inline constexpr int kComDeviceCount = product::kComPortCount;

// The devices COM1..COM4 open when the store names none.
std::array<QString, kComDeviceCount> defaultComDevices();

struct GatewaySettings {                 // the stored values, in load order
    int comPort = -1, baudrate = -1, dataBits = -1, parity = -1, handShake = -1;   // item indexes; -1 = no selection
    // "Baudrate" held a speed in bits/s rather than an item index (Baudrate=9600): that speed, and
    // `baudrate` is the item showing it or -1. 0: the index is what was stored. Saved as it came.
    int baudNumber = 0;
    QString port, termType, welcomeMsg;  // welcomeMsg: lines joined by CR LF
    bool keyBoard = false, clearScreen = false, saveLog = false, serialAtStartup = false;
    QString ipAddress;
    bool hideWindow = false;             // FHidden
    std::array<QString, kFavoriteCount> favorites;      // items 0..7 of the IPaddr list
    std::array<QString, kComDeviceCount> comDevices = defaultComDevices();   // "ComDevice1".."ComDevice4"
    // "DelIsBackspace": byte 127 at the prompt edits like byte 8. Not in the window; nothing when
    // the file does not hold it (and then the save does not add it), which counts as false.
    std::optional<bool> delIsBackspace;
    // Beyond the window's original set, each with the window's initial state as its default, so a
    // file without them behaves as the window did before they were stored.
    int stopBits = 1;                    // "StopBits": 1 or 2
    bool termOpt = true, echoOpt = true, nawsOpt = false;   // "TermOpt", "EchoOpt", "NAWSOpt"
    QString width = QStringLiteral("80"), height = QStringLiteral("24");   // "Width", "Height": the w and h edits
    // "MetricsFile": where the counters go for node_exporter (--metrics-file wins). Not in the window;
    // empty (no file) when the store lacks it, and an empty one is left out at the save.
    QString metricsFile;
    // "TerminalCharset": the terminal's character set, converted in a session's data (see
    // platform/CharsetTable.h for the names). Empty: bytes pass unchanged, and the save leaves it out.
    // A name that cannot be used fails the load with "Invalid data type for 'TerminalCharset'".
    QString terminalCharset;
    // Session records, not in the window either; like DelIsBackspace, nothing when the file lacks
    // them. "RecordDir": the folder (empty or nothing: no records). "RecordFormat": "cast" (the
    // default) or "text". "RecordLimitMiB": the folder's bound for its records, 1 or more (default 100).
    std::optional<QString> recordDir, recordFormat;
    std::optional<int> recordLimitMiB;

    bool operator==(const GatewaySettings&) const = default;
};

struct StoreResult {
    bool ok = true;
    QString message;       // what the operator is shown, e.g. "Invalid data type for 'Port'"
    QString detail;        // a failure's cause for stderr, e.g. "/etc/kolvane/COM1.conf: Permission denied"
    QStringList notes;     // load: stored values that gave a default or no selection, for stderr
    // load: keys the gateway has no setting for, with the nearest one it has, for stderr:
    // "SerialAtStartUp: no such setting; did you mean SerialAtStartup?". Never written back.
    QStringList unknownKeys;
    // Save: the file changed on disk since this run read or wrote it and was left as it is. `ok`
    // stays true (the close goes on); `message` says so, for stderr and the status log.
    bool notOverwritten = false;
};

// Where the store lives. Linux: $XDG_CONFIG_HOME/Hadrell/Kolvane/v1.0.conf (default ~/.config/...),
// an INI file whose [General] section holds every value as a plain string.
// Windows: the registry key HKEY_CURRENT_USER\Software\Hadrell\Kolvane\v1.0.
// setSettingsFilePath (--config) puts the store in that INI file instead, on every system; an empty
// path goes back to the per-user store. A relative path is taken from the current directory now.
void setSettingsFilePath(const QString& path);
QString settingsFilePath();
// True when the store is the registry key (Windows without --config): settingsFilePath() then
// names the key, and no file.
bool settingsInRegistry();

// The folder of the settings file (or of the per-user configuration, for the registry): where files
// that belong with the settings, such as ssh's known hosts, are kept.
QString settingsDirectory();

// The settings file of one run, the gateway's way in to the store: load at start-up, save at exit.
// It remembers the bytes it read or wrote last, so the save leaves a file alone that someone changed
// on disk meanwhile; and it opens only a regular file, so a FIFO at the path cannot hang start-up.
// A path "HKEY_CURRENT_USER\<key>" (Windows, without --config) is that registry key instead: opened
// (and created) for each load and each save, every value a REG_SZ, numbers and Booleans stored as
// their digits alone and texts with one terminating zero character; a load takes REG_EXPAND_SZ
// unexpanded and fails on any other type of data. The key keeps no copy and is always written;
// read-only, a load creates no missing key.
//
// The file is an administrator's as much as the gateway's: lines starting with '#' or ';' (blanks
// before them allowed) are comments, and a save changes only the lines of the values whose meaning
// changed and adds the missing ones at the end of [General]; every other line, comments and values
// the gateway does not know included, keeps its bytes and its place.
class SettingsFile {
public:
    SettingsFile();                       // at settingsFilePath()
    explicit SettingsFile(QString path);

    const QString& path() const { return m_path; }

    // Read-only: the load creates no missing file and save() writes nothing (and succeeds). The
    // headless gateway's file belongs to its administrator alone.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // As loadSettings below. A file starting with a UTF-8 byte-order mark loads as without it.
    // Anything at the path but a readable regular file fails with "Failed to get data for 'ComPort'"
    // and loads nothing; `detail` names the path and the cause. A missing file is created empty.
    StoreResult load(GatewaySettings& s);

    // As saveSettings below, with one more outcome: when the file's bytes are no longer those this
    // object last read or wrote, nothing is written and the result has `notOverwritten`. A file that
    // was missing counts as empty; one this object could not read counts as changed once it can be.
    // A save before any load writes unconditionally. A path that is not a regular file fails.
    StoreResult save(const GatewaySettings& s);

    // After a failed load the exit's save writes what the window holds, and whatever the load did not
    // reach would be lost: keep the bytes the load read beside the file ("<file>.damaged", replacing
    // an older copy). Returns the copy's path, or an empty text when there was nothing to keep.
    QString keepCopy() const;

private:
    enum class Seen { Nothing, Bytes, Unreadable };
    QString m_path;
    Seen m_seen = Seen::Nothing;
    QByteArray m_bytes;          // Bytes: the file as last read or written; a missing file is empty
    bool m_wroteLast = false;
    bool m_readOnly = false;
};

// What makes a file unfit for a gateway without a window, where nobody can fix a choice by hand:
// a load that failed, every value that gave a default or no selection, no COM port or no speed
// chosen, and SerialAtStartup off (the gateway would have nothing to do). One line per problem,
// naming the key, the value and what it may be; empty when the file is fit. Unknown keys are not
// problems: they are named apart (StoreResult::unknownKeys).
QStringList headlessProblems(const StoreResult& loaded, const GatewaySettings& s);

// The store as QSettings sees it at settingsFilePath(), read and written in place: the tests' way to
// look at a store. SettingsFile is the gateway's door (on Windows QSettings' view of the key would
// store every number with a zero byte after it: the gateway never saves through this).
std::unique_ptr<QSettings> openSettingsStore();

// Loads every value in order into `s`. The caller fills `s` with the controls' design values first:
// a value that is not loaded (the load stopped at an error) leaves its field as it was.
// A missing value gives its default; an item index outside its list gives -1; each stored value
// replaced that way adds a note. A first run leaves the empty store behind.
StoreResult loadSettings(QSettings& store, GatewaySettings& s);

// keepCopy() for the store at settingsFilePath(), copying what is on disk now (no file: registry).
QString keepCopyOfStore();

// Writes every value; on failure the file keeps its previous content and the caller abandons the close.
StoreResult saveSettings(QSettings& store, const GatewaySettings& s);
