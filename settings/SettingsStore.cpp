#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <climits>
#include <algorithm>
#include <optional>
#include <span>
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
    std::variant<int*, bool*, QString*> target;
    QString fallback;
    int itemCount = 0;            // item indexes: the length of the drop-down list
    bool emptyIsDefault = false;  // a device name cannot be empty
};

enum class Order { Load, Save };

Field indexField(const char* name, int& target, int fallback, int itemCount)
{
    return {QString::fromLatin1(name), &target, QString::number(fallback), itemCount};
}

Field booleanField(const char* name, bool& target, bool fallback)
{
    return {QString::fromLatin1(name), &target, fallback ? QStringLiteral("1") : QStringLiteral("0")};
}

Field textField(const QString& name, QString& target, const QString& fallback = {})
{
    return {name, &target, fallback};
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

void apply(const Field& field, const QString& text)
{
    const auto number = [&] {
        return parseStoredInteger(text).value_or(parseStoredInteger(field.fallback).value_or(0));
    };
    std::visit(Overloaded{
                   [&](int* index) {
                       const int value = number();
                       *index = value >= 0 && value < field.itemCount ? value : -1;
                   },
                   [&](bool* flag) { *flag = number() != 0; },
                   [&](QString* target) { *target = text.isEmpty() && field.emptyIsDefault ? field.fallback : text; },
               },
               field.target);
}

QString storedForm(const Field& field)
{
    return std::visit(Overloaded{
                          [](int* index) { return QString::number(*index); },
                          [](bool* flag) { return *flag ? QStringLiteral("1") : QStringLiteral("0"); },
                          [](QString* text) { return *text; },
                      },
                      field.target);
}

// A first run leaves the empty store behind, as opening the registry key for writing creates it.
// A store that cannot be created is not an error of the load: the save reports it.
void createStoreIfMissing(QSettings& store)
{
#ifdef Q_OS_WIN
    if (store.allKeys().isEmpty()) {
        const QString probe = QStringLiteral("ComPort");
        store.setValue(probe, QString());   // creates the key
        store.remove(probe);
        store.sync();
    }
#else
    const QString path = store.fileName();
    if (QFileInfo::exists(path))
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    (void)file.open(QIODevice::WriteOnly | QIODevice::NewOnly);   // never truncates a file that appeared meanwhile
#endif
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt 6.4's QSaveFile::commit() renames its temporary file into place even when flushing the last
// block failed, so on a full disk QSettings would replace a whole file with a truncated one. Writing
// and discarding a scratch file at least as large as the new file first lets the disk refuse the
// save before anything is replaced.
bool roomToReplace(const QString& path, std::span<const Field> fields)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    Q_UNUSED(fields);
    return true;   // the registry writes each value at once and reports it
#else
    // An escaped character takes at most six bytes; other keys of the file are kept.
    qint64 bytes = QFileInfo(path).size() + 4096;
    for (const Field& field : fields)
        bytes += 16 + field.name.size() + 6 * storedForm(field).size();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile scratch(path);   // a temporary file beside the store, never committed
    if (!scratch.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(64 * 1024, '\n');
    for (qint64 left = bytes; left > 0; left -= block.size()) {
        if (scratch.write(block.constData(), std::min<qint64>(left, block.size())) < 0)
            return false;
    }
    const bool flushed = scratch.flush();
    scratch.cancelWriting();
    return flushed;
#endif
}

StoreResult failure(const QString& message, const QString& name)
{
    return {false, message.arg(name)};
}

} // namespace

std::array<QString, kComDeviceCount> defaultComDevices()
{
#ifdef Q_OS_WIN
    return {QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM4")};
#else
    return {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1"), QStringLiteral("/dev/ttyS2"),
            QStringLiteral("/dev/ttyS3")};
#endif
}

QString settingsFilePath()
{
#ifdef Q_OS_WIN
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Hadrell\\Kolvane\\v1.0");
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Hadrell/Kolvane/v1.0.conf");
#endif
}

std::unique_ptr<QSettings> openSettingsStore()
{
#ifdef Q_OS_WIN
    return std::make_unique<QSettings>(settingsFilePath(), QSettings::NativeFormat);
#else
    auto store = std::make_unique<QSettings>(settingsFilePath(), QSettings::IniFormat);
    // Write through a temporary file and a rename, never in place: a failed save keeps the old file whole.
    store->setAtomicSyncRequired(true);
    return store;
#endif
}

QString keepCopyOfStore()
{
#ifdef Q_OS_WIN
    return QString();
#else
    const QString path = settingsFilePath();
    const QString copy = path + QStringLiteral(".damaged");
    if (!QFileInfo(path).isFile())
        return QString();
    QFile::remove(copy);
    return QFile::copy(path, copy) ? copy : QString();
#endif
}

StoreResult loadSettings(QSettings& store, GatewaySettings& s)
{
    createStoreIfMissing(store);
    // allKeys() parses the whole file, so a damaged one shows in status() before the first value.
    (void)store.allKeys();
    const bool damaged = store.status() != QSettings::NoError;
    for (const Field& field : fieldsOf(s, Order::Load)) {
        if (!store.contains(field.name)) {
            // In a file QSettings could not read whole, a missing value may be one lost in it.
            if (damaged)
                return failure(kGetFailed, field.name);
            apply(field, field.fallback);
            continue;
        }
        const std::optional<QString> text = storedText(store.value(field.name));
        if (!text)
            return failure(kInvalidType, field.name);
        apply(field, *text);
    }
    return {};
}

StoreResult saveSettings(QSettings& store, const GatewaySettings& s)
{
    GatewaySettings values = s;
    const std::vector<Field> fields = fieldsOf(values, Order::Save);
    const QString& firstName = fields.front().name;

    // status() keeps the first error only: learn what reading the store found before writing it.
    (void)store.allKeys();
    if (store.status() == QSettings::AccessError)   // unreadable: QSettings will not rewrite it either
        return failure(kSetFailed, firstName);
    const bool damaged = store.status() == QSettings::FormatError;
    const QByteArray damagedBytes = damaged ? fileBytes(store.fileName()) : QByteArray();
    if (!roomToReplace(store.fileName(), fields))
        return failure(kSetFailed, firstName);

    for (const Field& field : fields) {
        store.setValue(field.name, storedForm(field));
        if (store.status() == QSettings::AccessError)   // the registry writes each value at once
            return failure(kSetFailed, field.name);
    }
    store.sync();
    // The file is replaced whole through a temporary file and a rename, or not at all: after a failed
    // sync no value of this save reached it, so the first one of the write order is named. A damaged
    // file's FormatError hides a later AccessError; the file left unchanged tells instead.
    const bool written = store.status() != QSettings::AccessError
                         && !(damaged && fileBytes(store.fileName()) == damagedBytes);
    return written ? StoreResult{} : failure(kSetFailed, firstName);
}
