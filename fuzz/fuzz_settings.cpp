// Arbitrary bytes as the settings file. The load must not crash; every field ends up loaded, defaulted
// or left at the caller's value, each in its valid range; a failed load says why in one of the three
// messages; and what loads is saved and read back unchanged.

#include "SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

struct Harness {
    Harness()
    {
        // QSettings warns on every undecodable @Variant; the noise only slows the fuzzer down.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        if (!dir.isValid())
            std::abort();
    }

    // A path never used before: QSettings caches a file's contents by its path.
    QString freshPath() { return dir.filePath(QStringLiteral("s%1.conf").arg(next++)); }

    int argc = 1;
    char name[14] = "fuzz_settings";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir dir;
    quint64 next = 0;
};

Harness& harness()
{
    static Harness h;
    return h;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    check(file.open(QIODevice::WriteOnly));
    check(file.write(bytes) == bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

StoreResult loadFile(const QString& path, GatewaySettings& s)
{
    QSettings store(path, QSettings::IniFormat);
    return loadSettings(store, s);
}

// The caller's values: in range, like the controls' design values.
GatewaySettings designValues()
{
    GatewaySettings s;
    s.comPort = s.baudrate = s.dataBits = s.parity = s.handShake = 0;
    s.port = QStringLiteral("design");
    return s;
}

bool indexValid(int index, int itemCount)
{
    return index >= -1 && index < itemCount;
}

bool textValid(const QString& text)
{
    return !text.contains(QChar(0));
}

void checkFields(const GatewaySettings& s)
{
    check(indexValid(s.comPort, kComPortItemCount));
    check(indexValid(s.baudrate, kBaudrateItemCount));
    check(indexValid(s.dataBits, kDataBitsItemCount));
    check(indexValid(s.parity, kParityItemCount));
    check(indexValid(s.handShake, kHandShakeItemCount));
    for (const QString* text : {&s.port, &s.termType, &s.welcomeMsg, &s.ipAddress})
        check(textValid(*text));
    for (const QString& favorite : s.favorites)
        check(textValid(favorite));
    for (const QString& device : s.comDevices)
        check(!device.isEmpty() && textValid(device));
}

void checkMessage(const StoreResult& result)
{
    if (result.ok) {
        check(result.message.isEmpty());
        return;
    }
    check(result.message.startsWith(QLatin1String("Invalid data type for '"))
          || result.message.startsWith(QLatin1String("Failed to get data for '")));
    check(result.message.endsWith(QLatin1Char('\'')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    const QString input = h.freshPath();
    writeFile(input, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));

    GatewaySettings loaded = designValues();
    const StoreResult result = loadFile(input, loaded);
    check(readFile(input) == QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));   // never written
    checkMessage(result);
    checkFields(loaded);

    if (result.ok) {
        const QString saved = h.freshPath();
        {
            QSettings store(saved, QSettings::IniFormat);
            check(saveSettings(store, loaded).ok);
        }
        const QString reread = h.freshPath();   // read from disk, not from the cache of `saved`
        writeFile(reread, readFile(saved));
        GatewaySettings again = designValues();
        check(loadFile(reread, again).ok);
        check(again == loaded);
        QFile::remove(saved);
        QFile::remove(reread);
    }
    QFile::remove(input);
    return 0;
}
