#pragma once

// The gateway's settings between runs: one store read at start-up and written at exit.
// The store works on a plain value struct; the window copies it to and from its controls.

#include <QString>

#include <array>
#include <memory>

class QSettings;

// Item counts of the fixed drop-down lists; a stored index outside its list means "no selection".
inline constexpr int kComPortItemCount = 4;
inline constexpr int kBaudrateItemCount = 7;
inline constexpr int kDataBitsItemCount = 4;
inline constexpr int kParityItemCount = 5;
inline constexpr int kHandShakeItemCount = 4;
inline constexpr int kFavoriteCount = 8;
inline constexpr int kComDeviceCount = 4;

// The devices COM1..COM4 open when the store names none.
std::array<QString, kComDeviceCount> defaultComDevices();

struct GatewaySettings {                 // the stored values, in load order
    int comPort = -1, baudrate = -1, dataBits = -1, parity = -1, handShake = -1;   // item indexes; -1 = no selection
    QString port, termType, welcomeMsg;  // welcomeMsg: lines joined by CR LF
    bool keyBoard = false, clearScreen = false, saveLog = false, serialAtStartup = false;
    QString ipAddress;
    bool hideWindow = false;             // FHidden
    std::array<QString, kFavoriteCount> favorites;      // items 0..7 of the IPaddr list
    std::array<QString, kComDeviceCount> comDevices = defaultComDevices();   // "ComDevice1".."ComDevice4"

    bool operator==(const GatewaySettings&) const = default;
};

// message is what the operator is shown, e.g. "Invalid data type for 'Port'".
struct StoreResult {
    bool ok = true;
    QString message;
};

// Where the store lives. Linux: $XDG_CONFIG_HOME/Hadrell/Kolvane/v1.0.conf (default ~/.config/...),
// an INI file whose [General] section holds every value as a plain string.
// Windows: the registry key HKEY_CURRENT_USER\Software\Hadrell\Kolvane\v1.0.
QString settingsFilePath();
std::unique_ptr<QSettings> openSettingsStore();

// Loads every value in order into `s`. The caller fills `s` with the controls' design values first:
// a value that is not loaded (the load stopped at an error) leaves its field as it was.
// A missing value gives its default; an item index outside its list gives -1.
// A first run leaves the empty store behind.
StoreResult loadSettings(QSettings& store, GatewaySettings& s);

// After a failed load the exit's save writes what the window holds, and whatever the load did not
// reach would be lost: keep the file as it was beside it ("<file>.damaged", replacing an older copy).
// Returns the copy's path, or an empty text when there was nothing to keep (or no file: registry).
QString keepCopyOfStore();

// Writes every value; on failure the file keeps its previous content and the caller abandons the close.
StoreResult saveSettings(QSettings& store, const GatewaySettings& s);
