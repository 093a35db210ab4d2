// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SettingsStore.h"

#include "FileAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <climits>
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace {

const QString kInvalidType = QStringLiteral("Invalid data type for '%1'");
const QString kGetFailed = QStringLiteral("Failed to get data for '%1'");
const QString kSetFailed = QStringLiteral("Failed to set data for '%1'");

#ifdef Q_OS_WIN
// The registry hands out a list only for REG_MULTI_SZ, which is not text.
constexpr bool kListIsCommaText = false;
#else
// An unquoted comma in a hand-edited INI value makes QSettings read a list: it is still plain text.
constexpr bool kListIsCommaText = true;
#endif

// One stored value and the field it is loaded into. Every value is kept as text; `fallback` is the
// stored form of its default, used when the value is missing or, for numbers, not a number.
struct Field {
    QString name;
    // optional<...>: a value the file may lack, and the save then leaves out too
    std::variant<int*, bool*, QString*, std::optional<bool>*, std::optional<QString>*, std::optional<int>*> target;
    QString fallback;
    int itemCount = 0;            // item indexes: the length of the drop-down list
    bool emptyIsDefault = false;  // a device name cannot be empty
    QStringList choices = {};     // optional text: the values it may take; empty: any
    int minimum = INT_MIN;        // optional number: the least it may be
};

enum class Order { Load, Save };

// A value that files may lack (DelIsBackspace, the Record values): missing, it loads as "not there".
bool mayBeMissing(const Field& field)
{
    return std::holds_alternative<std::optional<bool>*>(field.target)
           || std::holds_alternative<std::optional<QString>*>(field.target)
           || std::holds_alternative<std::optional<int>*>(field.target);
}

// The save leaves a value out that the file did not hold, so a file keeps its exact set of values.
bool leftOutAtSave(const Field& field)
{
    if (const auto* optional = std::get_if<std::optional<bool>*>(&field.target))
        return !**optional;
    if (const auto* optional = std::get_if<std::optional<QString>*>(&field.target))
        return !**optional;
    if (const auto* optional = std::get_if<std::optional<int>*>(&field.target))
        return !**optional;
    return false;
}

Field indexField(const char* name, int& target, int fallback, int itemCount)
{
    return {QString::fromLatin1(name), &target, QString::number(fallback), itemCount};
}

Field booleanField(const char* name, bool& target, bool fallback)
{
    return {QString::fromLatin1(name), &target, fallback ? QStringLiteral("1") : QStringLiteral("0")};
}

Field optionalBooleanField(const char* name, std::optional<bool>& target)
{
    return {QString::fromLatin1(name), &target, QStringLiteral("0")};
}

Field textField(const QString& name, QString& target, const QString& fallback = {})
{
    return {name, &target, fallback};
}

Field optionalTextField(const char* name, std::optional<QString>& target, const QString& fallback = {},
                        const QStringList& choices = {})
{
    Field field{QString::fromLatin1(name), &target, fallback};
    field.choices = choices;
    return field;
}

Field optionalNumberField(const char* name, std::optional<int>& target, int fallback, int minimum)
{
    Field field{QString::fromLatin1(name), &target, QString::number(fallback)};
    field.minimum = minimum;
    return field;
}

std::vector<Field> fieldsOf(GatewaySettings& s, Order order)
{
    std::vector<Field> fields{
        indexField("ComPort", s.comPort, 1, kComPortItemCount),
        indexField("Baudrate", s.baudrate, 5, kBaudrateItemCount),
        indexField("DataBits", s.dataBits, 3, kDataBitsItemCount),
        indexField("Parity", s.parity, 0, kParityItemCount),
        indexField("HandShake", s.handShake, 2, kHandShakeItemCount),
        textField(QStringLiteral("Port"), s.port, QStringLiteral("23")),
        textField(QStringLiteral("TermType"), s.termType, QStringLiteral("VT100")),
        textField(QStringLiteral("Welcome Msg"), s.welcomeMsg, QStringLiteral("KOLVANE v1.0")),
        booleanField("KeyBoard", s.keyBoard, false),
        booleanField("ClearScreen", s.clearScreen, true),
    };
    // SaveLog is read before SerialAtStartup but written after it.
    Field saveLog = booleanField("SaveLog", s.saveLog, false);
    Field atStartup = booleanField("SerialAtStartup", s.serialAtStartup, false);
    if (order == Order::Save)
        std::swap(saveLog, atStartup);
    fields.push_back(std::move(saveLog));
    fields.push_back(std::move(atStartup));

    fields.push_back(textField(QStringLiteral("IPaddress"), s.ipAddress));
    fields.push_back(booleanField("HideWindow", s.hideWindow, false));
    for (int n = 0; n < kFavoriteCount; ++n)
        fields.push_back(textField(QStringLiteral("Favorite%1").arg(n), s.favorites[n]));
    const auto devices = defaultComDevices();
    for (int n = 0; n < kComDeviceCount; ++n) {
        fields.push_back(textField(QStringLiteral("ComDevice%1").arg(n + 1), s.comDevices[n], devices[n]));
        fields.back().emptyIsDefault = true;
    }
    fields.push_back(optionalBooleanField("DelIsBackspace", s.delIsBackspace));
    fields.push_back(optionalTextField("RecordDir", s.recordDir));
    fields.push_back(optionalTextField("RecordFormat", s.recordFormat, QStringLiteral("cast"),
                                       {QStringLiteral("cast"), QStringLiteral("text")}));
    fields.push_back(optionalNumberField("RecordLimitMiB", s.recordLimitMiB, 100, 1));
    return fields;
}

int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = 99;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    return value < base ? value : -1;
}

// "0x"/"0X" followed by hexadecimal digits, or decimal digits with an optional sign. A number that
// does not fit a 32-bit int is no integer either. Only ASCII digits count.
std::optional<int> parseStoredInteger(QStringView text)
{
    const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
    QStringView digits = hex ? text.mid(2) : text;
    bool negative = false;
    if (!hex && !digits.isEmpty() && (digits[0] == u'-' || digits[0] == u'+')) {
        negative = digits[0] == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    const int base = hex ? 16 : 10;
    constexpr qint64 kLimit = qint64(INT_MAX) + 1;
    qint64 value = 0;
    for (QChar c : digits) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        if (value > kLimit)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return int(value);
}

// The text of a stored value, or nothing when the value is of another type (a QSettings typed value
// such as @ByteArray(...) or @Variant(...) in the file; a non-string registry value).
std::optional<QString> storedText(const QVariant& value)
{
    QString text;
    switch (value.typeId()) {
    case QMetaType::QString:
        text = value.toString();
        break;
    case QMetaType::QStringList:
        if (!kListIsCommaText)
            return std::nullopt;
        text = value.toStringList().join(QStringLiteral(", "));
        break;
    case QMetaType::QVariantList: {
        // A comma list with an element starting with '@': text unless an element is a typed value.
        if (!kListIsCommaText)
            return std::nullopt;
        QStringList parts;
        for (const QVariant& part : value.toList()) {
            if (part.typeId() != QMetaType::QString)
                return std::nullopt;
            parts.append(part.toString());
        }
        text = parts.join(QStringLiteral(", "));
        break;
    }
    default:
        return std::nullopt;
    }
    const qsizetype zero = text.indexOf(QChar(0));
    if (zero >= 0)
        text.truncate(zero);
    return text;
}

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;   // clang 14 does not deduce it for aggregates

// A stored text as a note shows it: short, with control characters escaped.
QString shown(const QString& text)
{
    constexpr qsizetype kShownLength = 40;
    QString out;
    for (const QChar c : QStringView(text).left(kShownLength)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > kShownLength)
        out += QStringLiteral("...");
    return out;
}

// Puts a stored text into its field. Returns a note when the text was not taken as it stands.
std::optional<QString> apply(const Field& field, const QString& text)
{
    const std::optional<int> parsed = parseStoredInteger(text);
    const int fallback = parseStoredInteger(field.fallback).value_or(0);
    const auto notANumber = [&] {
        return QStringLiteral("%1=%2 is not a number; the default %3 is used")
            .arg(field.name, shown(text), field.fallback);
    };
    return std::visit(
        Overloaded{
            [&](int* index) -> std::optional<QString> {
                const int value = parsed.value_or(fallback);
                const bool inList = value >= 0 && value < field.itemCount;
                *index = inList ? value : -1;
                if (!parsed)
                    return notANumber();
                if (!inList && value != -1)   // -1 is how a list without a selection is saved
                    return QStringLiteral("%1=%2 is outside 0..%3; the list has no selection")
                        .arg(field.name, shown(text))
                        .arg(field.itemCount - 1);
                return std::nullopt;
            },
            [&](bool* flag) -> std::optional<QString> {
                *flag = parsed.value_or(fallback) != 0;
                return parsed ? std::nullopt : std::optional(notANumber());
            },
            [&](std::optional<bool>* flag) -> std::optional<QString> {
                *flag = parsed.value_or(fallback) != 0;
                return parsed ? std::nullopt : std::optional(notANumber());
            },
            [&](std::optional<QString>* target) -> std::optional<QString> {
                if (!field.choices.isEmpty() && !field.choices.contains(text)) {
                    *target = field.fallback;
                    return QStringLiteral("%1=%2 is not one of %3; the default %4 is used")
                        .arg(field.name, shown(text), field.choices.join(QStringLiteral(", ")), field.fallback);
                }
                *target = text;
                return std::nullopt;
            },
            [&](std::optional<int>* number) -> std::optional<QString> {
                *number = parsed && *parsed >= field.minimum ? *parsed : fallback;
                if (!parsed)
                    return notANumber();
                if (*parsed < field.minimum)
                    return QStringLiteral("%1=%2 is below %3; the default %4 is used")
                        .arg(field.name, shown(text))
                        .arg(field.minimum)
                        .arg(field.fallback);
                return std::nullopt;
            },
            [&](QString* target) -> std::optional<QString> {
                if (text.isEmpty() && field.emptyIsDefault) {
                    *target = field.fallback;
                    return QStringLiteral("%1 is empty; the default %2 is used").arg(field.name, field.fallback);
                }
                *target = text;
                return std::nullopt;
            },
        },
        field.target);
}

// A missing value: its default, or for a value the file may lack, nothing.
void applyMissing(const Field& field)
{
    if (const auto* optional = std::get_if<std::optional<bool>*>(&field.target))
        **optional = std::nullopt;
    else if (const auto* text = std::get_if<std::optional<QString>*>(&field.target))
        **text = std::nullopt;
    else if (const auto* number = std::get_if<std::optional<int>*>(&field.target))
        **number = std::nullopt;
    else
        (void)apply(field, field.fallback);
}

QString storedForm(const Field& field)
{
    return std::visit(Overloaded{
                          [](int* index) { return QString::number(*index); },
                          [](bool* flag) { return *flag ? QStringLiteral("1") : QStringLiteral("0"); },
                          [](QString* text) { return *text; },
                          [](std::optional<bool>* flag) { return flag->value_or(false) ? QStringLiteral("1") : QStringLiteral("0"); },
                          [](std::optional<QString>* text) { return text->value_or(QString()); },
                          [](std::optional<int>* number) { return QString::number(number->value_or(0)); },
                      },
                      field.target);
}

// A first run leaves the empty file behind. One that cannot be created is not an error of the
// load: the save reports it.
void createEmptyFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    (void)file.open(QIODevice::WriteOnly | QIODevice::NewOnly);   // never truncates a file that appeared meanwhile
}

// A first run leaves the empty store behind, as opening the registry key for writing creates it.
void createStoreIfMissing(QSettings& store)
{
    if (store.format() == QSettings::NativeFormat) {   // the registry
        if (store.allKeys().isEmpty()) {
            const QString probe = QStringLiteral("ComPort");
            store.setValue(probe, QString());   // creates the key
            store.remove(probe);
            store.sync();
        }
        return;
    }
    if (!QFileInfo::exists(store.fileName()))
        createEmptyFile(store.fileName());
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

StoreResult failure(const QString& message, const QString& name, const QString& detail, const QStringList& notes = {})
{
    StoreResult result;
    result.ok = false;
    result.message = message.arg(name);
    result.detail = detail;
    result.notes = notes;
    return result;
}

QString& settingsPathOverride()
{
    static QString path;
    return path;
}

bool usesRegistry()
{
#ifdef Q_OS_WIN
    return settingsPathOverride().isEmpty();
#else
    return false;
#endif
}

std::unique_ptr<QSettings> storeAt(const QString& path)
{
    if (usesRegistry())
        return std::make_unique<QSettings>(path, QSettings::NativeFormat);
    auto store = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // Write through a temporary file and a rename, never in place: a failed save keeps the old file whole.
    store->setAtomicSyncRequired(true);
    return store;
}

// Reads every value in load order; `shownPath` names the store in the details.
StoreResult loadValues(QSettings& store, GatewaySettings& s, const QString& shownPath)
{
    // allKeys() parses the whole file, so a damaged one shows in status() before the first value.
    (void)store.allKeys();
    const QSettings::Status status = store.status();
    StoreResult result;
    for (const Field& field : fieldsOf(s, Order::Load)) {
        if (!store.contains(field.name)) {
            // In a file QSettings could not read whole, a missing value may be one lost in it; a
            // value that files may lack is taken as not there, so that such a file loads as before.
            if (status != QSettings::NoError && !mayBeMissing(field)) {
                const QString cause = status == QSettings::AccessError
                                          ? QStringLiteral("cannot be read")
                                          : QStringLiteral("is not valid INI text; %1 may be lost in it").arg(field.name);
                return failure(kGetFailed, field.name, fileDetail(shownPath, cause), result.notes);
            }
            applyMissing(field);
            continue;
        }
        const std::optional<QString> text = storedText(store.value(field.name));
        if (!text) {
            const QString cause = QStringLiteral("%1 holds a value of a type of its own, not text").arg(field.name);
            return failure(kInvalidType, field.name, fileDetail(shownPath, cause), result.notes);
        }
        if (const std::optional<QString> note = apply(field, *text))
            result.notes << *note;
    }
    return result;
}

// Writes every value into `store` and syncs it.
StoreResult writeValues(QSettings& store, const GatewaySettings& s, const QString& shownPath)
{
    GatewaySettings values = s;
    const std::vector<Field> fields = fieldsOf(values, Order::Save);
    const QString& firstName = fields.front().name;

    // status() keeps the first error only: learn what reading the store found before writing it.
    (void)store.allKeys();
    if (store.status() == QSettings::AccessError)   // unreadable: QSettings will not rewrite it either
        return failure(kSetFailed, firstName, fileDetail(shownPath, QStringLiteral("cannot be read")));
    const bool damaged = store.status() == QSettings::FormatError;
    const QByteArray damagedBytes = damaged ? fileBytes(store.fileName()) : QByteArray();
    const QString cannotWrite = fileDetail(shownPath, QStringLiteral("cannot be written"));

    for (const Field& field : fields) {
        if (leftOutAtSave(field))
            continue;
        store.setValue(field.name, storedForm(field));
        if (store.status() == QSettings::AccessError)   // the registry writes each value at once
            return failure(kSetFailed, field.name, cannotWrite);
    }
    store.sync();
    // The file is replaced whole through a temporary file and a rename, or not at all: after a failed
    // sync no value of this save reached it, so the first one of the write order is named. A damaged
    // file's FormatError hides a later AccessError; the file left unchanged tells instead.
    const bool written = store.status() != QSettings::AccessError
                         && !(damaged && fileBytes(store.fileName()) == damagedBytes);
    return written ? StoreResult{} : failure(kSetFailed, firstName, cannotWrite);
}

QByteArray withoutByteOrderMark(const QByteArray& bytes)
{
    // Editors on some systems start a UTF-8 file with one; QSettings would take it for a broken line.
    static const QByteArray kMark = QByteArrayLiteral("\xEF\xBB\xBF");
    return bytes.startsWith(kMark) ? bytes.mid(kMark.size()) : bytes;
}

// A private copy of the file's bytes for QSettings to parse and update. QSettings then never opens
// the real path: the file was read once, checked, and is replaced in one rename. A fresh folder
// each time, as QSettings caches a file's contents by its path.
class WorkCopy {
public:
    explicit WorkCopy(const QByteArray& bytes)
    {
        if (!m_dir.isValid()) {
            m_error = m_dir.errorString();
            return;
        }
        QFile file(path());
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
            m_error = file.errorString();
            return;
        }
        file.close();
        m_store = storeAt(path());
    }

    QSettings* store() const { return m_store.get(); }
    QString error() const { return fileDetail(path(), m_error); }   // when store() is null
    QByteArray bytes() const { return fileBytes(path()); }

private:
    QString path() const { return m_dir.filePath(QStringLiteral("settings.conf")); }

    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/kolvane-settings-XXXXXX")};
    QString m_error;
    std::unique_ptr<QSettings> m_store;
};

// "<path>.damaged" with `bytes`, replacing an older copy; with no wider permissions than the file.
QString keepBeside(const QString& path, const QByteArray& bytes)
{
    const QString copy = path + QStringLiteral(".damaged");
    if (!replaceFile(copy, bytes).ok())
        return QString();
    const QFileInfo original(path);
    if (original.exists())
        QFile::setPermissions(copy, original.permissions());
    return copy;
}

// True when `bytes`, parsed as the store, hold every value of `s` that a save writes.
bool readsBack(const QByteArray& bytes, const GatewaySettings& s)
{
    const WorkCopy check(bytes);
    if (!check.store())
        return false;
    GatewaySettings values = s;
    for (const Field& field : fieldsOf(values, Order::Save)) {
        if (leftOutAtSave(field))
            continue;
        if (check.store()->value(field.name).toString() != storedForm(field))
            return false;
    }
    return true;
}

} // namespace

std::array<QString, kComDeviceCount> defaultComDevices()
{
    std::array<QString, kComDeviceCount> devices;
    for (int n = 0; n < kComDeviceCount; ++n)
        devices[n] = QString::fromLatin1(product::kDefaultComDevices[n].data(), qsizetype(product::kDefaultComDevices[n].size()));
    return devices;
}

void setSettingsFilePath(const QString& path)
{
    settingsPathOverride() = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

QString settingsFilePath()
{
    if (!settingsPathOverride().isEmpty())
        return settingsPathOverride();
#ifdef Q_OS_WIN
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Hadrell\\Kolvane\\v1.0");
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Hadrell/Kolvane/v1.0.conf");
#endif
}

QString settingsDirectory()
{
    if (usesRegistry())
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Hadrell/Kolvane");
    return QFileInfo(settingsFilePath()).absolutePath();
}

std::unique_ptr<QSettings> openSettingsStore()
{
    return storeAt(settingsFilePath());
}

QString keepCopyOfStore()
{
    if (usesRegistry())
        return QString();
    const QString path = settingsFilePath();
    const FileRead now = readRegularFile(path);
    return now.state == FileRead::State::Read && !now.bytes.isEmpty() ? keepBeside(path, now.bytes) : QString();
}

StoreResult loadSettings(QSettings& store, GatewaySettings& s)
{
    createStoreIfMissing(store);
    return loadValues(store, s, store.fileName());
}

StoreResult saveSettings(QSettings& store, const GatewaySettings& s)
{
    return writeValues(store, s, store.fileName());
}

SettingsFile::SettingsFile() : SettingsFile(settingsFilePath()) {}

SettingsFile::SettingsFile(QString path) : m_path(std::move(path)) {}

StoreResult SettingsFile::load(GatewaySettings& s)
{
    m_wroteLast = false;
    if (usesRegistry())
        return loadSettings(*storeAt(m_path), s);

    const QString first = QStringLiteral("ComPort");
    const FileRead file = readRegularFile(m_path);
    if (file.state == FileRead::State::Failed) {
        m_seen = Seen::Unreadable;
        m_bytes.clear();
        return failure(kGetFailed, first, fileDetail(m_path, file.error));
    }
    m_seen = Seen::Bytes;
    m_bytes = file.bytes;
    if (file.state == FileRead::State::Missing)
        createEmptyFile(m_path);

    const WorkCopy work(withoutByteOrderMark(m_bytes));
    if (!work.store())
        return failure(kGetFailed, first, work.error());
    return loadValues(*work.store(), s, m_path);
}

StoreResult SettingsFile::save(const GatewaySettings& s)
{
    if (usesRegistry())
        return saveSettings(*storeAt(m_path), s);

    const QString first = QStringLiteral("ComPort");
    const FileRead now = readRegularFile(m_path);
    if (now.state == FileRead::State::Failed)
        return failure(kSetFailed, first, fileDetail(m_path, now.error));

    // A file removed meanwhile holds nothing to lose, nor does an empty one.
    const bool changed = now.state == FileRead::State::Read
                         && ((m_seen == Seen::Bytes && now.bytes != m_bytes)
                             || (m_seen == Seen::Unreadable && !now.bytes.isEmpty()));
    if (changed) {
        StoreResult kept;
        kept.notOverwritten = true;
        kept.message = QStringLiteral("Settings file %1 changed on disk since it was %2; not overwritten")
                           .arg(QDir::toNativeSeparators(m_path),
                                m_wroteLast ? QStringLiteral("saved") : QStringLiteral("loaded"));
        return kept;
    }

    // Values the file holds that this gateway does not know stay in it.
    const WorkCopy work(withoutByteOrderMark(now.bytes));
    if (!work.store())
        return failure(kSetFailed, first, work.error());
    StoreResult result = writeValues(*work.store(), s, m_path);
    if (!result.ok)
        return result;
    // Qt 6.4's QSaveFile renames its temporary file into place even when flushing the last block
    // failed, so the copy may be truncated without a word: only bytes that read back as every
    // value written go to the real file.
    const QByteArray bytes = work.bytes();
    if (!readsBack(bytes, s))
        return failure(kSetFailed, first, fileDetail(m_path, QStringLiteral("the new content could not be written whole")));
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const FileReplace written = replaceFile(m_path, bytes);
    if (!written.ok())
        return failure(kSetFailed, first, fileDetail(m_path, written.error));
    m_seen = Seen::Bytes;
    m_bytes = bytes;
    m_wroteLast = true;
    return result;
}

QString SettingsFile::keepCopy() const
{
    if (usesRegistry() || m_seen != Seen::Bytes || m_bytes.isEmpty())
        return QString();
    return keepBeside(m_path, m_bytes);
}
