// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SettingsStore.h"

#include "CharsetTable.h"
#include "DefaultComDevices.h"
#include "FileAccess.h"
#include "RegistryKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QHash>
#include <QSet>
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
// The per-user store is the registry key; --config puts it in an INI file instead.
constexpr bool kHasRegistry = true;
// The registry hands out a list only for REG_MULTI_SZ, which is not text.
constexpr bool kListIsCommaText = false;
#else
constexpr bool kHasRegistry = false;
// An unquoted comma in a hand-edited INI value makes QSettings read a list: it is still plain text.
constexpr bool kListIsCommaText = true;
#endif

const QString kRegistryHive = QStringLiteral("HKEY_CURRENT_USER\\");
const QString kRegistryKey = QStringLiteral("Software\\Hadrell\\Kolvane\\v1.0");

// "Baudrate": an item index, or a speed in bits/s kept as the number it was stored as.
struct SpeedTarget {
    int* index;
    int* bits;
};

// A number that must lie in min..max; outside, the default.
struct RangeTarget {
    int* value;
    int min, max;
};

// One stored value and the field it is loaded into. Every value is kept as text; `fallback` is the
// stored form of its default, used when the value is missing or, for numbers, not a number.
struct Field {
    QString name;
    // optional<...>: a value the file may lack, and the save then leaves out too
    std::variant<int*, bool*, QString*, std::optional<bool>*, SpeedTarget, RangeTarget, std::optional<QString>*,
                 std::optional<int>*>
        target;
    QString fallback;
    int itemCount = 0;            // item indexes: the length of the drop-down list
    bool emptyIsDefault = false;  // a device name cannot be empty
    bool emptyLeftOut = false;    // a text the file may lack: missing, it is empty; empty, the save leaves it out
    // Why a stored text cannot be used; such a value fails the load as one of the wrong type.
    std::optional<std::string> (*problem)(std::string_view) = nullptr;
    QStringList choices = {};     // optional text: the values it may take; empty: any
    int minimum = INT_MIN;        // optional number: the least it may be
};

enum class Order { Load, Save };

// A value that files may lack (DelIsBackspace, TerminalCharset, the Record values): missing, it
// loads as "not there".
bool mayBeMissing(const Field& field)
{
    return std::holds_alternative<std::optional<bool>*>(field.target)
           || std::holds_alternative<std::optional<QString>*>(field.target)
           || std::holds_alternative<std::optional<int>*>(field.target) || field.emptyLeftOut;
}

// The save leaves a value out that the file did not hold, so a file keeps its exact set of values
// (one it holds stays, empty or not).
bool leftOutAtSave(const Field& field)
{
    if (const auto* text = std::get_if<QString*>(&field.target))
        return field.emptyLeftOut && (*text)->isEmpty();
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
        {QStringLiteral("Baudrate"), SpeedTarget{&s.baudrate, &s.baudNumber}, QStringLiteral("5"), kBaudrateItemCount},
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
    fields.push_back({QStringLiteral("StopBits"), RangeTarget{&s.stopBits, linesettings::kStopBits.front(), linesettings::kStopBits.back()},
                      QStringLiteral("1")});
    fields.push_back(booleanField("TermOpt", s.termOpt, true));
    fields.push_back(booleanField("EchoOpt", s.echoOpt, true));
    fields.push_back(booleanField("NAWSOpt", s.nawsOpt, false));
    fields.push_back(textField(QStringLiteral("Width"), s.width, QStringLiteral("80")));
    fields.push_back(textField(QStringLiteral("Height"), s.height, QStringLiteral("24")));
    fields.push_back(textField(QStringLiteral("MetricsFile"), s.metricsFile));
    fields.back().emptyLeftOut = true;
    Field charsetField = textField(QStringLiteral("TerminalCharset"), s.terminalCharset);
    charsetField.emptyLeftOut = true;
    charsetField.problem = charset::nameProblem;
    fields.push_back(std::move(charsetField));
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
            [&](SpeedTarget speed) -> std::optional<QString> {
                const int value = parsed.value_or(fallback);
                *speed.bits = 0;
                if (value >= 0 && value < field.itemCount) {
                    *speed.index = value;
                    return parsed ? std::nullopt : std::optional(notANumber());
                }
                *speed.index = -1;
                if (value >= linesettings::kSlowestSpeed) {
                    *speed.bits = value;
                    const auto& speeds = linesettings::kSpeeds;
                    const auto listed = std::find(speeds.begin(), speeds.end(), value);
                    if (listed != speeds.end())
                        *speed.index = int(listed - speeds.begin());
                    return std::nullopt;
                }
                if (value == -1)
                    return std::nullopt;
                return QStringLiteral("%1=%2 is outside 0..%3 and below %4 bits/s; the list has no selection")
                    .arg(field.name, shown(text))
                    .arg(field.itemCount - 1)
                    .arg(linesettings::kSlowestSpeed);
            },
            [&](RangeTarget range) -> std::optional<QString> {
                if (!parsed) {
                    *range.value = fallback;
                    return notANumber();
                }
                if (*parsed < range.min || *parsed > range.max) {
                    *range.value = fallback;
                    return QStringLiteral("%1=%2 is outside %3..%4; the default %5 is used")
                        .arg(field.name, shown(text))
                        .arg(range.min)
                        .arg(range.max)
                        .arg(field.fallback);
                }
                *range.value = *parsed;
                return std::nullopt;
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
                          [](SpeedTarget speed) { return QString::number(*speed.bits > 0 ? *speed.bits : *speed.index); },
                          [](RangeTarget range) { return QString::number(*range.value); },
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
    return kHasRegistry && settingsPathOverride().isEmpty();
}

// A store path that names a registry key rather than a file: "HKEY_CURRENT_USER\<key>".
bool namesRegistryKey(const QString& path)
{
    return kHasRegistry && path.startsWith(kRegistryHive, Qt::CaseInsensitive);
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

// Edit distance, letter case ignored: "SerialAtStartUp" is nearest to "SerialAtStartup".
int distance(const QString& a, const QString& b)
{
    const QString x = a.toCaseFolded(), y = b.toCaseFolded();
    std::vector<int> row(std::size_t(y.size()) + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[std::size_t(j)];
            row[std::size_t(j)] = std::min({above + 1, row[std::size_t(j - 1)] + 1,
                                            diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// "Key: no such setting", with the known name it most likely meant when one is near enough.
QString unknownKeyNote(const QString& key, const std::vector<Field>& fields)
{
    const QString bare = key.section(QLatin1Char('/'), -1);   // a key of another [section]
    const Field* nearest = nullptr;
    int best = 0;
    // A name this much longer than every known one is near none of them: no distance to compute
    // (it would cost its length squared).
    constexpr qsizetype kLongestNearKey = 48;
    for (const Field& field : fields) {
        if (bare.size() > kLongestNearKey)
            break;
        const int d = distance(bare, field.name);
        if (!nearest || d < best) {
            nearest = &field;
            best = d;
        }
    }
    QString note = shown(key) + QStringLiteral(": no such setting");
    if (nearest && best <= std::max<qsizetype>(2, bare.size() / 3))
        note += QStringLiteral("; did you mean %1?").arg(nearest->name);
    return note;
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
        if (field.problem) {
            if (const std::optional<std::string> problem = field.problem(text->toStdString()))
                return failure(kInvalidType, field.name, fileDetail(shownPath, QString::fromStdString(*problem)),
                               result.notes);
        }
        if (const std::optional<QString> note = apply(field, *text))
            result.notes << *note;
    }
    // Named one by one up to a bound: a file of garbage must not flood the journal.
    constexpr qsizetype kNamedUnknownKeys = 20;
    const std::vector<Field> fields = fieldsOf(s, Order::Load);
    qsizetype unknown = 0;
    for (const QString& key : store.allKeys()) {
        const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
        if (!known && ++unknown <= kNamedUnknownKeys)
            result.unknownKeys << unknownKeyNote(key, fields);
    }
    if (unknown > kNamedUnknownKeys)
        result.unknownKeys << QStringLiteral("and %1 more keys the gateway has no setting for").arg(unknown - kNamedUnknownKeys);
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
        // An emptied TerminalCharset the file holds is written empty, not left at its old name.
        if (leftOutAtSave(field) && !(field.emptyLeftOut && store.contains(field.name)))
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

const QByteArray kByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

QByteArray withoutByteOrderMark(const QByteArray& bytes)
{
    // Editors on some systems start a UTF-8 file with one; QSettings would take it for a broken line.
    return bytes.startsWith(kByteOrderMark) ? bytes.mid(kByteOrderMark.size()) : bytes;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The file as QSettings is to parse it: no byte-order mark, and each '#' comment line made a ';'
// one, which QSettings knows (it takes a '#' line for a key without a value, and the whole file for
// broken). Same length per line, so line numbers stay.
QByteArray forParser(const QByteArray& bytes)
{
    QByteArray text = withoutByteOrderMark(bytes);
    qsizetype lineStart = 0;
    while (lineStart < text.size()) {
        qsizetype at = lineStart;
        while (at < text.size() && isBlank(text[at]))
            ++at;
        if (at < text.size() && text[at] == '#')
            text[at] = ';';
        const qsizetype end = text.indexOf('\n', lineStart);
        if (end < 0)
            break;
        lineStart = end + 1;
    }
    return text;
}

// A key as QSettings writes it in a file ("Welcome%20Msg", '\\' for '/'), back to its name.
QString unescapedKey(QByteArrayView raw)
{
    QString key;
    for (qsizetype i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '\\') {
            key += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c == '%') {
            const bool wide = i + 1 < raw.size() && raw[i + 1] == 'U';
            const qsizetype digitsAt = i + (wide ? 2 : 1);
            const qsizetype digits = wide ? 4 : 2;
            bool ok = false;
            const uint code = digitsAt + digits <= raw.size()
                                  ? QByteArray(raw.sliced(digitsAt, digits).toByteArray()).toUInt(&ok, 16)
                                  : 0;
            if (ok) {
                key += QChar(char16_t(code));
                i = digitsAt + digits;
                continue;
            }
        }
        key += QLatin1Char(c);
        ++i;
    }
    return key;
}

// One line of an INI file, classified the way QSettings reads it.
struct IniLine {
    enum class Kind { Other, Section, Value } kind = Kind::Other;
    QString name;   // Section: the section's name; Value: the key
};

IniLine classify(QByteArrayView line)
{
    const QByteArrayView text = QByteArrayView(line).trimmed();
    if (text.isEmpty() || text[0] == ';' || text[0] == '#')
        return {};
    if (text[0] == '[') {
        const qsizetype close = text.indexOf(']');
        return {IniLine::Kind::Section, unescapedKey(text.sliced(1, (close < 0 ? text.size() : close) - 1).trimmed())};
    }
    const qsizetype equals = text.indexOf('=');
    if (equals <= 0)
        return {};
    return {IniLine::Kind::Value, unescapedKey(text.first(equals).trimmed())};
}

bool isGeneralSection(const QString& name)
{
    return name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0;
}

// The file the save writes: `original` (parsed without error as `old`) with the lines of `fresh`, a
// new file of every value the save writes (parsed as `freshStore`), put in. A value whose line still
// means what it is to mean keeps that line as it stands; one whose meaning changed gets the new line
// in its place; the values the file lacks go after its last line of [General], or under a new
// [General] at its end. Line ends stay as the file has them.
QByteArray mergedFile(const QByteArray& original, const QByteArray& fresh, QSettings& old, QSettings& freshStore)
{
    if (withoutByteOrderMark(original).trimmed().isEmpty())
        return fresh;
    QHash<QString, QByteArray> freshLines;
    QStringList freshOrder;
    for (const QByteArray& line : fresh.split('\n')) {
        const IniLine seen = classify(line);
        if (seen.kind == IniLine::Kind::Value && !freshLines.contains(seen.name)) {
            freshLines.insert(seen.name, line);
            freshOrder << seen.name;
        }
    }

    QByteArrayList lines = original.split('\n');
    if (original.endsWith('\n'))
        lines.removeLast();
    const bool crlf = !lines.isEmpty() && lines.front().endsWith('\r');
    const QByteArray cr = crlf ? QByteArray("\r") : QByteArray();
    bool inGeneral = true;   // the keys before any section header are [General]'s
    qsizetype lastGeneral = -1;
    QSet<QString> placed;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const IniLine seen = classify(lines[i]);
        if (seen.kind == IniLine::Kind::Section) {
            inGeneral = isGeneralSection(seen.name);
            if (inGeneral)
                lastGeneral = i;
            continue;
        }
        if (seen.kind != IniLine::Kind::Value || !inGeneral)
            continue;
        lastGeneral = i;
        const auto line = freshLines.constFind(seen.name);
        if (line == freshLines.constEnd())
            continue;   // a value the gateway does not know: the administrator's, left as it is
        placed.insert(seen.name);
        if (old.value(seen.name) != freshStore.value(seen.name))
            lines[i] = *line + (lines[i].endsWith('\r') ? QByteArray("\r") : QByteArray());
    }
    QByteArrayList added;
    for (const QString& name : std::as_const(freshOrder))
        if (!placed.contains(name))
            added << freshLines.value(name) + cr;
    if (!added.isEmpty() && lastGeneral < 0) {
        added.prepend("[General]" + cr);
        lastGeneral = lines.size() - 1;
    }
    for (qsizetype k = 0; k < added.size(); ++k)
        lines.insert(lastGeneral + 1 + k, added[k]);
    QByteArray merged = lines.join('\n');
    if (original.endsWith('\n') || !added.isEmpty())
        merged += '\n';
    return merged;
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
    const WorkCopy check(forParser(bytes));
    if (!check.store())
        return false;
    GatewaySettings values = s;
    for (const Field& field : fieldsOf(values, Order::Save)) {
        if (leftOutAtSave(field) && !field.emptyLeftOut)   // an empty text reads back empty, held or not
            continue;
        if (check.store()->value(field.name).toString() != storedForm(field))
            return false;
    }
    return true;
}

// The registry key: every value REG_SZ. A number or a Boolean is stored as its digits with no
// zero character after them, a text with exactly one, so that its data length is its length + 1.
bool storedAsText(const Field& field)
{
    return std::holds_alternative<QString*>(field.target) || std::holds_alternative<std::optional<QString>*>(field.target);
}

// Read-only (a start without a window, --check-config): a missing key is not created.
StoreResult loadRegistryKey(const QString& path, GatewaySettings& s, bool readOnly)
{
    const RegistryKey key(path.mid(kRegistryHive.size()),
                          readOnly ? RegistryKey::Access::ReadOnly : RegistryKey::Access::ReadWrite);
    const std::vector<Field> fields = fieldsOf(s, Order::Load);
    if (!key.isOpen())
        return failure(kGetFailed, fields.front().name, fileDetail(path, key.error()));
    StoreResult result;
    for (const Field& field : fields) {
        const RegistryValue value = key.value(field.name);
        if (value.state == RegistryValue::State::Missing) {
            applyMissing(field);
            continue;
        }
        if (value.state == RegistryValue::State::Failed)
            return failure(kGetFailed, field.name, fileDetail(path, field.name + QStringLiteral(": ") + value.error), result.notes);
        // Data of length 0 are the empty text whatever their type; other data must be text, and
        // REG_EXPAND_SZ is taken as it stands, unexpanded.
        QString text;
        if (value.size > 0) {
            if (value.type != kRegText && value.type != kRegExpandableText) {
                const QString cause = QStringLiteral("%1 is %2, not text (REG_SZ)").arg(field.name, registryTypeName(value.type));
                return failure(kInvalidType, field.name, fileDetail(path, cause), result.notes);
            }
            text = value.text.left(value.text.indexOf(QChar(0)));   // up to the first zero
        }
        if (field.problem) {
            if (const std::optional<std::string> problem = field.problem(text.toStdString()))
                return failure(kInvalidType, field.name, fileDetail(path, QString::fromStdString(*problem)), result.notes);
        }
        if (const std::optional<QString> note = apply(field, text))
            result.notes << *note;
    }
    constexpr qsizetype kNamedUnknownKeys = 20;
    qsizetype unknown = 0;
    for (const QString& name : key.valueNames()) {
        // The registry finds a value by its name in any letter case.
        const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
            return f.name.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (!known && ++unknown <= kNamedUnknownKeys)
            result.unknownKeys << unknownKeyNote(name, fields);
    }
    if (unknown > kNamedUnknownKeys)
        result.unknownKeys << QStringLiteral("and %1 more keys the gateway has no setting for").arg(unknown - kNamedUnknownKeys);
    return result;
}

StoreResult saveRegistryKey(const QString& path, const GatewaySettings& s)
{
    GatewaySettings values = s;
    const std::vector<Field> fields = fieldsOf(values, Order::Save);
    RegistryKey key(path.mid(kRegistryHive.size()));
    if (!key.isOpen())
        return failure(kSetFailed, fields.front().name, fileDetail(path, key.error()));
    for (const Field& field : fields) {
        // An emptied TerminalCharset the key holds is written empty, not left at its old name.
        if (leftOutAtSave(field)
            && !(field.emptyLeftOut && key.value(field.name).state != RegistryValue::State::Missing))
            continue;
        QString data = storedForm(field);
        if (storedAsText(field))
            data += QChar(0);
        if (!key.writeText(field.name, data))
            return failure(kSetFailed, field.name, fileDetail(path, field.name + QStringLiteral(": ") + key.error()));
    }
    return {};
}

} // namespace

std::array<QString, kComDeviceCount> defaultComDevices()
{
    std::array<QString, kComDeviceCount> devices;
    for (int n = 0; n < kComDeviceCount; ++n)
        devices[n] = QString::fromLatin1(platform::kDefaultComDevices[n].data(), qsizetype(platform::kDefaultComDevices[n].size()));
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
    if (usesRegistry())
        return kRegistryHive + kRegistryKey;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Hadrell/Kolvane/v1.0.conf");
}

bool settingsInRegistry()
{
    return usesRegistry();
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
    if (namesRegistryKey(m_path))
        return loadRegistryKey(m_path, s, m_readOnly);

    const QString first = QStringLiteral("ComPort");
    const FileRead file = readRegularFile(m_path);
    if (file.state == FileRead::State::Failed) {
        m_seen = Seen::Unreadable;
        m_bytes.clear();
        return failure(kGetFailed, first, fileDetail(m_path, file.error));
    }
    m_seen = Seen::Bytes;
    m_bytes = file.bytes;
    if (file.state == FileRead::State::Missing && !m_readOnly)
        createEmptyFile(m_path);

    const WorkCopy work(forParser(m_bytes));
    if (!work.store())
        return failure(kGetFailed, first, work.error());
    return loadValues(*work.store(), s, m_path);
}

StoreResult SettingsFile::save(const GatewaySettings& s)
{
    if (m_readOnly)
        return {};
    if (namesRegistryKey(m_path))
        return saveRegistryKey(m_path, s);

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

    const WorkCopy work(forParser(now.bytes));
    if (!work.store())
        return failure(kSetFailed, first, work.error());
    (void)work.store()->allKeys();
    StoreResult result;
    QByteArray bytes;
    if (work.store()->status() == QSettings::NoError) {
        // The values go into a file of their own first, and from there line by line into the
        // administrator's file: its comments, its order and the values this gateway does not know
        // stay as they are.
        const WorkCopy fresh{QByteArray()};
        if (!fresh.store())
            return failure(kSetFailed, first, fresh.error());
        result = writeValues(*fresh.store(), s, m_path);
        if (!result.ok)
            return result;
        // A byte-order mark goes: QSettings elsewhere would take it for a broken first line.
        bytes = mergedFile(withoutByteOrderMark(now.bytes), fresh.bytes(), *work.store(), *fresh.store());
    }
    // A file QSettings cannot read whole has no lines to keep apart: it is written anew (with a
    // window the load kept a copy of it beside). So is one whose lines cannot be told apart one by
    // one (a value continued on the next line after a backslash), when the merge does not read back.
    if (bytes.isEmpty() || !readsBack(bytes, s)) {
        result = writeValues(*work.store(), s, m_path);
        if (!result.ok)
            return result;
        bytes = work.bytes();
    }
    // Qt 6.4's QSaveFile renames its temporary file into place even when flushing the last block
    // failed, so the copy may be truncated without a word: only bytes that read back as every
    // value written go to the real file.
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
    if (namesRegistryKey(m_path) || m_seen != Seen::Bytes || m_bytes.isEmpty())
        return QString();
    return keepBeside(m_path, m_bytes);
}

QStringList headlessProblems(const StoreResult& loaded, const GatewaySettings& s)
{
    QStringList problems;
    if (!loaded.ok) {
        problems << (loaded.detail.isEmpty() ? loaded.message : loaded.message + QStringLiteral(": ") + loaded.detail);
        return problems;   // the values after the failing one were not read: nothing more to judge
    }
    problems << loaded.notes;
    const auto noted = [&](const QString& name) {
        return std::any_of(loaded.notes.begin(), loaded.notes.end(),
                           [&](const QString& note) { return note.startsWith(name + QLatin1Char('=')); });
    };
    if (s.comPort < 0 && !noted(QStringLiteral("ComPort")))
        problems << QStringLiteral("ComPort=%1 chooses no COM port; it may be 0..%2").arg(s.comPort).arg(kComPortItemCount - 1);
    if (s.baudrate < 0 && s.baudNumber == 0 && !noted(QStringLiteral("Baudrate")))
        problems << QStringLiteral("Baudrate=%1 chooses no speed; it may be an item 0..%2 or a speed of %3 bits/s or more")
                        .arg(s.baudrate)
                        .arg(kBaudrateItemCount - 1)
                        .arg(linesettings::kSlowestSpeed);
    if (!s.serialAtStartup)
        problems << QStringLiteral("SerialAtStartup=0 (or missing): without a window nothing would open the serial link; "
                                   "it must be 1");
    return problems;
}
