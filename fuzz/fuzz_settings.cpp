// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Arbitrary bytes as the settings file. The load must not crash; every field ends up loaded, defaulted
// or left at the caller's value, each in its valid range; a failed load says why in one of the three
// messages, with a detail naming the file; a leading byte-order mark changes nothing; and what loads
// is saved and read back unchanged, the save of the same run writing over the file it loaded.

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

StoreResult loadFile(SettingsFile& file, GatewaySettings& s)
{
    return file.load(s);
}

StoreResult loadFile(const QString& path, GatewaySettings& s)
{
    SettingsFile file(path);
    return file.load(s);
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

void checkMessage(const StoreResult& result, const QString& path)
{
    check(!result.notOverwritten);
    if (result.ok) {
        check(result.message.isEmpty() && result.detail.isEmpty());
        return;
    }
    check(result.detail.startsWith(path + QLatin1String(": ")));
    check(result.message.startsWith(QLatin1String("Invalid data type for '"))
          || result.message.startsWith(QLatin1String("Failed to get data for '")));
    check(result.message.endsWith(QLatin1Char('\'')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString input = h.freshPath();
    writeFile(input, bytes);

    SettingsFile file(input);
    GatewaySettings loaded = designValues();
    const StoreResult result = loadFile(file, loaded);
    check(readFile(input) == bytes);   // never written by the load
    checkMessage(result, input);
    checkFields(loaded);

    // The same bytes after a byte-order mark load the same.
    if (!bytes.startsWith("\xEF\xBB\xBF")) {
        const QString marked = h.freshPath();
        writeFile(marked, "\xEF\xBB\xBF" + bytes);
        GatewaySettings withMark = designValues();
        const StoreResult markedResult = loadFile(marked, withMark);
        check(markedResult.ok == result.ok && markedResult.message == result.message
              && markedResult.notes == result.notes);
        check(withMark == loaded);
        QFile::remove(marked);
    }

    if (result.ok) {
        // Unchanged since the load: the exit writes over it.
        const StoreResult saved = file.save(loaded);
        check(saved.ok && !saved.notOverwritten);
        const QString reread = h.freshPath();
        writeFile(reread, readFile(input));
        GatewaySettings again = designValues();
        check(loadFile(reread, again).ok);
        check(again == loaded);
        QFile::remove(reread);
    }
    QFile::remove(input);
    return 0;
}
