// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The settings store in the registry, on the real Win32 registry (under wine here). Values are put
// into a key and read out of it with the registry calls themselves, as another program or an older
// install would: the ANSI query's data length shows whether a value ends with a zero byte, which
// `reg query` and `reg export` do not show.
//
// Each case works in a scratch key of its own under HKCU\Software\Hadrell\KolvaneTest-<pid>, removed
// at the end. preparedKey works on the gateway's own key, filled beforehand by registry_store.py
// (KOLVANE_PREPARED_KEY names the scenario); it skips when run alone.

#include "LogFile.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <vector>

namespace {

const QString kHive = QStringLiteral("HKEY_CURRENT_USER\\");
const QString kGatewayKey = QStringLiteral("Software\\Hadrell\\Kolvane\\v1.0");

QString scratchRoot()
{
    return QStringLiteral("Software\\Hadrell\\KolvaneTest-%1").arg(GetCurrentProcessId());
}

const wchar_t* wide(const QString& text)
{
    return reinterpret_cast<const wchar_t*>(text.utf16());
}

// The data as stored: type, and the bytes RegQueryValueExA hands out (one per ASCII character).
struct Raw {
    DWORD type = REG_NONE;
    QByteArray bytes;
    bool exists = false;
    bool operator==(const Raw&) const = default;
};

} // namespace

Q_DECLARE_METATYPE(Raw)

namespace {

char* toString(const Raw& raw)
{
    return QTest::toString(QStringLiteral("type %1, %2 bytes: %3")
                               .arg(raw.type)
                               .arg(raw.bytes.size())
                               .arg(QString::fromLatin1(raw.bytes.toPercentEncoding(" ", "", '%')).replace(QLatin1String("%00"), QLatin1String("\\0"))));
}

Raw sz(const QByteArray& bytes)
{
    return {REG_SZ, bytes, true};
}

class Key {
public:
    explicit Key(const QString& subKey)
    {
        RegCreateKeyExW(HKEY_CURRENT_USER, wide(subKey), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr);
    }
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Stores exactly `data` (UTF-16 of the characters for the text types), nothing added: the
    // character behind the data is not zero, so the registry counts no terminator in.
    bool put(const QString& name, DWORD type, const QByteArray& data)
    {
        QByteArray buffer = data + QByteArray("**");
        return RegSetValueExW(m_key, wide(name), 0, type, reinterpret_cast<const BYTE*>(buffer.constData()), DWORD(data.size()))
               == ERROR_SUCCESS;
    }
    bool putText(const QString& name, DWORD type, const QString& chars)
    {
        return put(name, type, QByteArray(reinterpret_cast<const char*>(chars.utf16()), chars.size() * 2));
    }

    Raw ansi(const QString& name) const
    {
        Raw raw;
        DWORD size = 0;
        const QByteArray narrow = name.toLatin1();
        if (RegQueryValueExA(m_key, narrow.constData(), nullptr, &raw.type, nullptr, &size) != ERROR_SUCCESS)
            return {};
        raw.bytes.resize(size);
        if (RegQueryValueExA(m_key, narrow.constData(), nullptr, &raw.type, reinterpret_cast<BYTE*>(raw.bytes.data()), &size)
            != ERROR_SUCCESS)
            return {};
        raw.bytes.resize(size);
        raw.exists = true;
        return raw;
    }
    QByteArray utf16(const QString& name) const
    {
        DWORD size = 0;
        if (RegQueryValueExW(m_key, wide(name), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return "<missing>";
        QByteArray data(size, '\0');
        RegQueryValueExW(m_key, wide(name), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size);
        return data;
    }
    QStringList names() const
    {
        QStringList list;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (RegEnumValueW(m_key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                return list;
            list << QString::fromWCharArray(name, length);
        }
    }
    bool valid() const { return m_key != nullptr; }

private:
    HKEY m_key = nullptr;
};

bool keyExists(const QString& subKey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(subKey), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

QByteArray utf16Of(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// The window's design values, every one apart from its stored default, so that a field the load
// did not reach is told apart from one it set.
GatewaySettings marked()
{
    GatewaySettings s;
    s.comPort = 3;
    s.baudrate = 0;
    s.port = "design-port";
    s.termType = "design-term";
    s.keyBoard = true;
    return s;
}

} // namespace

class TestRegistryStore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void storeLocation();
    void firstRun();
    void loadThenSave_data();
    void loadThenSave();
    void notText_data();
    void notText();
    void savedForms();
    void unknownValues();
    void logFileBesideProgram();
    void preparedKey();

private:
    QString m_key;   // this case's scratch key, below HKEY_CURRENT_USER
    int m_case = 0;
};

void TestRegistryStore::init()
{
    m_key = scratchRoot() + QStringLiteral("\\case%1").arg(++m_case);
}

void TestRegistryStore::cleanupTestCase()
{
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(scratchRoot()));
    RegDeleteKeyW(HKEY_CURRENT_USER, wide(scratchRoot()));
}

// The per-user store is the key; --config puts it in an INI file on Windows too.
void TestRegistryStore::storeLocation()
{
    QVERIFY(settingsInRegistry());
    QCOMPARE(settingsFilePath(), kHive + kGatewayKey);
    QCOMPARE(SettingsFile().path(), kHive + kGatewayKey);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath("gateway.conf");
    setSettingsFilePath(ini);
    GatewaySettings s;
    SettingsFile file;
    QCOMPARE(file.path(), ini);
    QVERIFY(!settingsInRegistry());
    QVERIFY(file.load(s).ok);
    s.port = "2323";
    QVERIFY(file.save(s).ok);
    setSettingsFilePath(QString());
    QFile written(ini);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    QVERIFY2(bytes.startsWith("[General]") && bytes.contains("Port=2323"), bytes.constData());

    // Only a regular file is read: a folder at the path fails the load and is named for what it is.
    const QString folder = dir.filePath("folder.conf");
    QVERIFY(QDir().mkpath(folder));
    GatewaySettings untouched;
    const StoreResult refused = SettingsFile(folder).load(untouched);
    QVERIFY(!refused.ok);
    QCOMPARE(refused.message, QString("Failed to get data for 'ComPort'"));
    QCOMPARE(refused.detail, QDir::toNativeSeparators(folder) + ": not a regular file (a directory)");
    QCOMPARE(settingsFilePath(), kHive + kGatewayKey);
}

// No key: every default, and the empty key is left behind.
void TestRegistryStore::firstRun()
{
    QVERIFY(!keyExists(m_key));
    SettingsFile readOnly(kHive + m_key);   // a start without a window, --check-config
    readOnly.setReadOnly(true);
    GatewaySettings looked = marked();
    QVERIFY(readOnly.load(looked).ok);
    QCOMPARE(looked.port, QString("23"));
    QVERIFY(!keyExists(m_key));
    QVERIFY(readOnly.save(looked).ok);
    QVERIFY(!keyExists(m_key));

    GatewaySettings s = marked();
    const StoreResult result = SettingsFile(kHive + m_key).load(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(s.comPort, 1);
    QCOMPARE(s.baudrate, 5);
    QCOMPARE(s.dataBits, 3);
    QCOMPARE(s.parity, 0);
    QCOMPARE(s.handShake, 2);
    QCOMPARE(s.port, QString("23"));
    QCOMPARE(s.termType, QString("VT100"));
    QCOMPARE(s.welcomeMsg, QString("KOLVANE v1.0"));
    QVERIFY(!s.keyBoard && s.clearScreen && !s.saveLog && !s.serialAtStartup && !s.hideWindow);
    QCOMPARE(s.comDevices[0], QString("COM1"));
    QCOMPARE(s.comDevices[3], QString("COM4"));
    QVERIFY(keyExists(m_key));
    QCOMPARE(Key(m_key).names(), QStringList());
}

// A value as another program left it, loaded and saved again: what the save stores shows what the
// load made of it.
void TestRegistryStore::loadThenSave_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");   // exactly as stored
    QTest::addColumn<Raw>("saved");         // as RegQueryValueExA returns it after the save

    const auto text = [](const QString& chars) { return utf16Of(chars); };
    QTest::newRow("hexadecimal index") << "ComPort" << REG_SZ << text(QString("0x3") + QChar(0)) << sz("3");
    QTest::newRow("index not a number") << "ComPort" << REG_SZ << text(QString("COM3") + QChar(0)) << sz("1");
    QTest::newRow("index without zero") << "DataBits" << REG_SZ << text("2") << sz("2");
    QTest::newRow("index outside the list") << "Baudrate" << REG_SZ << text("20") << sz("-1");
    QTest::newRow("speed by number") << "Baudrate" << REG_SZ << text(QString("9600") + QChar(0)) << sz("9600");
    QTest::newRow("no selection stays") << "Baudrate" << REG_SZ << text("-1") << sz("-1");
    QTest::newRow("Boolean 2") << "KeyBoard" << REG_SZ << text(QString("2") + QChar(0)) << sz("1");
    QTest::newRow("Boolean empty") << "ClearScreen" << REG_SZ << text(QString(QChar(0))) << sz("1");
    QTest::newRow("text with zero") << "Port" << REG_SZ << text(QString("2323") + QChar(0)) << sz(QByteArray("2323\0", 5));
    QTest::newRow("text without zero") << "Port" << REG_SZ << text("2323") << sz(QByteArray("2323\0", 5));
    QTest::newRow("text up to first zero") << "TermType" << REG_SZ << text(QString("VT220") + QChar(0) + "junk")
                                           << sz(QByteArray("VT220\0", 6));
    QTest::newRow("expandable, unexpanded") << "TermType" << REG_EXPAND_SZ << text(QString("%TERM%") + QChar(0))
                                            << sz(QByteArray("%TERM%\0", 7));
    QTest::newRow("no data at all is empty") << "IPaddress" << REG_BINARY << QByteArray() << sz(QByteArray("\0", 1));
    QTest::newRow("empty text") << "Port" << REG_SZ << text(QString(QChar(0))) << sz(QByteArray("\0", 1));
    QTest::newRow("welcome lines") << "Welcome Msg" << REG_SZ << text(QString("Hello\r\nthere") + QChar(0))
                                   << sz(QByteArray("Hello\r\nthere\0", 13));
    QTest::newRow("extension text") << "ComDevice2" << REG_SZ << text(QString("\\\\.\\COM12") + QChar(0))
                                    << sz(QByteArray("\\\\.\\COM12\0", 10));
    QTest::newRow("extension Boolean") << "TermOpt" << REG_SZ << text("0") << sz("0");
    QTest::newRow("extension number") << "StopBits" << REG_SZ << text(QString("2") + QChar(0)) << sz("2");
}

void TestRegistryStore::loadThenSave()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(Raw, saved);
    {
        Key key(m_key);
        QVERIFY(key.valid());
        QVERIFY(key.put(name, DWORD(type), data));
    }
    SettingsFile file(kHive + m_key);
    GatewaySettings s = marked();
    const StoreResult loaded = file.load(s);
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    QVERIFY(file.save(s).ok);
    QCOMPARE(Key(m_key).ansi(name), saved);
}

// Data of a type that is not text end the load at that value; the key is not written.
void TestRegistryStore::notText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("REG_DWORD") << REG_DWORD << QByteArray("\x17\0\0\0", 4);
    QTest::newRow("REG_BINARY") << REG_BINARY << QByteArray("23");
    QTest::newRow("REG_MULTI_SZ") << REG_MULTI_SZ << utf16Of(QString("23") + QChar(0) + QChar(0));
    QTest::newRow("REG_QWORD") << REG_QWORD << QByteArray("\x17\0\0\0\0\0\0\0", 8);
}

void TestRegistryStore::notText()
{
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    {
        Key key(m_key);
        QVERIFY(key.putText("ComPort", REG_SZ, QString("2") + QChar(0)));
        QVERIFY(key.put("Port", DWORD(type), data));
        QVERIFY(key.putText("TermType", REG_SZ, QString("VT220") + QChar(0)));
    }
    GatewaySettings s = marked();
    const StoreResult result = SettingsFile(kHive + m_key).load(s);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, QString("Invalid data type for 'Port'"));
    QVERIFY2(result.detail.contains("Port is REG_"), qPrintable(result.detail));
    QCOMPARE(s.comPort, 2);                       // before the failure: loaded
    QCOMPARE(s.port, QString("design-port"));     // the failing value and those after it: not loaded
    QCOMPARE(s.termType, QString("design-term"));
    QCOMPARE(Key(m_key).ansi("Port").type, DWORD(type));
}

// Every value the save writes is REG_SZ; numbers and Booleans without a zero byte, texts with
// exactly one. A character outside the ANSI code page survives.
void TestRegistryStore::savedForms()
{
    GatewaySettings s;
    s.comPort = 0;
    s.baudrate = -1;
    s.dataBits = 3;
    s.parity = 2;
    s.handShake = 1;
    s.port = "2323";
    s.termType = "VT220";
    s.welcomeMsg = "Welcome\r\nto the line";
    s.keyBoard = true;
    s.clearScreen = false;
    s.saveLog = true;
    s.serialAtStartup = false;
    s.ipAddress = "host.example:2323";
    s.hideWindow = true;
    s.favorites[0] = "alpha";
    s.favorites[7] = QString::fromUtf16(u"\u0141\u00f3d\u017a");   // Łódź
    s.comDevices = {"COM1", "COM2", "\\\\.\\COM10", "COM4"};
    s.stopBits = 2;
    s.nawsOpt = true;
    s.width = "132";
    QVERIFY(SettingsFile(kHive + m_key).save(s).ok);

    const Key key(m_key);
    const QList<QPair<QString, QByteArray>> expected = {
        {"ComPort", "0"}, {"Baudrate", "-1"}, {"DataBits", "3"}, {"Parity", "2"}, {"HandShake", "1"},
        {"Port", QByteArray("2323\0", 5)}, {"TermType", QByteArray("VT220\0", 6)},
        {"Welcome Msg", QByteArray("Welcome\r\nto the line\0", 21)},
        {"KeyBoard", "1"}, {"ClearScreen", "0"}, {"SerialAtStartup", "0"}, {"SaveLog", "1"},
        {"IPaddress", QByteArray("host.example:2323\0", 18)}, {"HideWindow", "1"},
        {"Favorite0", QByteArray("alpha\0", 6)}, {"Favorite1", QByteArray("\0", 1)},
        {"ComDevice3", QByteArray("\\\\.\\COM10\0", 10)}, {"StopBits", "2"},
        {"TermOpt", "1"}, {"EchoOpt", "1"}, {"NAWSOpt", "1"},
        {"Width", QByteArray("132\0", 4)}, {"Height", QByteArray("24\0", 3)},
    };
    for (const auto& [name, bytes] : expected) {
        QCOMPARE(key.ansi(name), sz(bytes));
        QCOMPARE(key.utf16(name), utf16Of(QString::fromLatin1(bytes)));   // the stored characters themselves
    }
    QCOMPARE(key.utf16("Favorite7"), utf16Of(s.favorites[7] + QChar(0)));
    for (const QString& name : key.names())
        QCOMPARE(key.ansi(name).type, DWORD(REG_SZ));
    // The values a key may lack stay out of it, as they do of a file.
    QVERIFY(!key.names().contains("MetricsFile"));
    QVERIFY(!key.names().contains("DelIsBackspace"));

    GatewaySettings back;
    QVERIFY(SettingsFile(kHive + m_key).load(back).ok);
    QCOMPARE(back.welcomeMsg, s.welcomeMsg);
    QCOMPARE(back.favorites[7], s.favorites[7]);
    QCOMPARE(back.baudrate, -1);
    QVERIFY(back == s);
}

// Value names are the registry's, letter case ignored: a differently cased name is the value itself.
void TestRegistryStore::unknownValues()
{
    {
        Key key(m_key);
        QVERIFY(key.putText("serialatstartup", REG_SZ, QString("1") + QChar(0)));
        QVERIFY(key.putText("ClearScren", REG_SZ, QString("0") + QChar(0)));
    }
    GatewaySettings s;
    const StoreResult result = SettingsFile(kHive + m_key).load(s);
    QVERIFY(result.ok);
    QVERIFY(s.serialAtStartup);
    QVERIFY(s.clearScreen);
    QCOMPARE(result.unknownKeys, QStringList("ClearScren: no such setting; did you mean ClearScreen?"));
}

// "Kolvane10.log" beside the program file, every line ended by CR LF.
void TestRegistryStore::logFileBesideProgram()
{
    const QString path = logFilePath();
    QCOMPARE(QFileInfo(path).fileName(), QString("Kolvane10.log"));
    QCOMPARE(QFileInfo(path).absolutePath(), QCoreApplication::applicationDirPath());
    QVERIFY(logFileBesideExecutable());
    QFile::remove(path);
    QVERIFY(writeLogFile(path, {QString(), "first line", "second line"}).ok);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("\r\nfirst line\r\nsecond line\r\n"));
    written.close();
    QVERIFY(QFile::remove(path));

    // A folder at the log's path cannot be replaced: the failure names the path as Windows writes it.
    QTemporaryDir dir;
    const QString blocked = dir.filePath("Kolvane10.log");
    QVERIFY(QDir().mkpath(blocked + "/inside"));
    const StoreResult failed = writeLogFile(blocked, {QString()});
    QVERIFY(!failed.ok);
    QCOMPARE(failed.message, "Cannot create file " + QDir::toNativeSeparators(blocked));
}

// The gateway's own key, as registry_store.py filled it with `reg`.
void TestRegistryStore::preparedKey()
{
    const QString scenario = qEnvironmentVariable("KOLVANE_PREPARED_KEY");
    if (scenario.isEmpty())
        QSKIP("the gateway's key is prepared by registry_store.py");
    SettingsFile file;
    GatewaySettings s = marked();
    const StoreResult loaded = file.load(s);
    if (scenario == "dword") {
        QVERIFY(!loaded.ok);
        QCOMPARE(loaded.message, QString("Invalid data type for 'Port'"));
        QCOMPARE(s.comPort, 2);
        QCOMPARE(s.port, QString("design-port"));
        return;
    }
    QCOMPARE(scenario, QString("old-install"));
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    QCOMPARE(s.comPort, 3);                       // "0x3"
    QCOMPARE(s.baudrate, -1);                     // "20"
    QVERIFY(s.keyBoard);                          // "2"
    QCOMPARE(s.port, QString("2323"));            // stored without its zero byte
    QCOMPARE(s.termType, QString("%TERM%"));      // REG_EXPAND_SZ, unexpanded
    QCOMPARE(s.welcomeMsg, QString("Hello\r\nWorld"));
    QCOMPARE(s.favorites[2], QString("host.example"));
    QVERIFY(file.save(s).ok);

    const Key key(kGatewayKey);
    QCOMPARE(key.ansi("ComPort"), sz("3"));
    QCOMPARE(key.ansi("Baudrate"), sz("-1"));
    QCOMPARE(key.ansi("KeyBoard"), sz("1"));
    QCOMPARE(key.ansi("Port"), sz(QByteArray("2323\0", 5)));
    QCOMPARE(key.ansi("TermType"), sz(QByteArray("%TERM%\0", 7)));
    QCOMPARE(key.ansi("Welcome Msg"), sz(QByteArray("Hello\r\nWorld\0", 13)));
}

QTEST_GUILESS_MAIN(TestRegistryStore)
#include "tst_registry_store.moc"
