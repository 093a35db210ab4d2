// The settings store and the log file against real files in a temporary XDG_CONFIG_HOME.
// Every test row gets a directory of its own: QSettings caches a file's contents by its path.

#include "LogFile.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QStringList kLoadOrder = {
    "ComPort", "Baudrate", "DataBits", "Parity", "HandShake", "Port", "TermType", "Welcome Msg",
    "KeyBoard", "ClearScreen", "SaveLog", "SerialAtStartup", "IPaddress", "HideWindow",
    "Favorite0", "Favorite1", "Favorite2", "Favorite3", "Favorite4", "Favorite5", "Favorite6", "Favorite7",
    "ComDevice1", "ComDevice2", "ComDevice3", "ComDevice4", "DelIsBackspace",
};

// Every field as the text it is saved as, in load order: one QStringList comparison shows any difference.
QStringList rendered(const GatewaySettings& s)
{
    const auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    QStringList r{QString::number(s.comPort), QString::number(s.baudrate), QString::number(s.dataBits),
                  QString::number(s.parity), QString::number(s.handShake), s.port, s.termType, s.welcomeMsg,
                  flag(s.keyBoard), flag(s.clearScreen), flag(s.saveLog), flag(s.serialAtStartup),
                  s.ipAddress, flag(s.hideWindow)};
    for (const QString& f : s.favorites)
        r << f;
    for (const QString& d : s.comDevices)
        r << d;
    r << (s.delIsBackspace ? flag(*s.delIsBackspace) : QStringLiteral("<not stored>"));
    return r;
}

GatewaySettings defaults()
{
    GatewaySettings s;
    s.comPort = 1;
    s.baudrate = 5;
    s.dataBits = 3;
    s.parity = 0;
    s.handShake = 2;
    s.port = "23";
    s.termType = "VT100";
    s.welcomeMsg = "KOLVANE v1.0";
    s.clearScreen = true;
    s.comDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
    return s;
}

// Stands for the controls' design values: every field differs from its default, so a field the load
// did not reach is told apart from one it set.
GatewaySettings marked()
{
    GatewaySettings s;
    s.comPort = 3;
    s.baudrate = 0;
    s.dataBits = 0;
    s.parity = 4;
    s.handShake = 0;
    s.port = "design-port";
    s.termType = "design-term";
    s.welcomeMsg = "design\r\nwelcome";
    s.keyBoard = true;
    s.clearScreen = false;
    s.saveLog = true;
    s.serialAtStartup = true;
    s.ipAddress = "design-ip";
    s.hideWindow = true;
    for (int n = 0; n < 8; ++n)
        s.favorites[n] = QString("design-fav%1").arg(n);
    s.comDevices = {"design-d1", "design-d2", "design-d3", "design-d4"};
    s.delIsBackspace = true;
    return s;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Writes beyond `bytes` fail with EFBIG while it lives: a full disk that stops root as well.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// Restores a directory's permissions so the temporary directory can be removed.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(QString path) : m_path(std::move(path))
    {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner);
    }
    ~ReadOnlyDir() { QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

private:
    QString m_path;
};

bool isRoot()
{
    return geteuid() == 0;
}

} // namespace

class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    void init() { freshConfigHome(); }
    void cleanup()
    {
        m_file.reset();
        m_dirs.clear();
        setSettingsFilePath({});
        setLogFilePath({});
    }

    void storeLocation();
    void firstRun();
    void loadValue_data();
    void loadValue();
    void roundTrip();
    void fileBytes();
    void typedValue_data();
    void typedValue();
    void damagedFile_data();
    void damagedFile();
    void unreadableStore_data();
    void unreadableStore();
    void unwritableStore_data();
    void unwritableStore();
    void logFileBytes_data();
    void logFileBytes();
    void logFileFailure_data();
    void logFileFailure();

private:
    QString freshConfigHome()
    {
        m_dirs.push_back(std::make_unique<QTemporaryDir>());
        const QString home = m_dirs.back()->path();
        qputenv("XDG_CONFIG_HOME", home.toLocal8Bit());
        return home;
    }

    // Loads `bytes` as the store's file from a directory never used before, as the gateway starts.
    StoreResult loadFrom(const QByteArray& bytes, GatewaySettings& s)
    {
        freshConfigHome();
        writeAll(settingsFilePath(), bytes);
        return load(s);
    }

    // The gateway's one SettingsFile of a run: load, then the save at exit.
    StoreResult load(GatewaySettings& s)
    {
        m_file = std::make_unique<SettingsFile>();
        return m_file->load(s);
    }

    StoreResult save(const GatewaySettings& s)
    {
        if (!m_file)
            m_file = std::make_unique<SettingsFile>();
        return m_file->save(s);
    }

    std::vector<std::unique_ptr<QTemporaryDir>> m_dirs;
    std::unique_ptr<SettingsFile> m_file;
};

void TestSettingsStore::storeLocation()
{
    const QString expected = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Hadrell/Kolvane/v1.0.conf";
    QCOMPARE(settingsFilePath(), expected);
    const auto store = openSettingsStore();
    QCOMPARE(store->fileName(), expected);
    QCOMPARE(store->format(), QSettings::IniFormat);
    QCOMPARE(logFilePath(), QCoreApplication::applicationDirPath() + "/Kolvane10.log");
}

void TestSettingsStore::firstRun()
{
    QVERIFY(!QFile::exists(settingsFilePath()));
    GatewaySettings s = marked();
    const StoreResult result = load(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(rendered(s), rendered(defaults()));
    QCOMPARE(result.notes, QStringList());
    // The load leaves the empty store behind.
    QVERIFY(QFile::exists(settingsFilePath()));
    QCOMPARE(readAll(settingsFilePath()), QByteArray());
}

void TestSettingsStore::loadValue_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");   // the value as it stands after '=' in the file
    QTest::addColumn<QString>("loaded");      // the field, rendered as the save writes it
    QTest::addColumn<QByteArray>("saved");    // what the next save puts after '='
    QTest::addColumn<QString>("note");        // for stderr; empty: none

    QTest::newRow("hex index") << "ComPort" << QByteArray("0x3") << "3" << QByteArray("3") << QString();
    QTest::newRow("hex upper prefix") << "ComPort" << QByteArray("0X2") << "2" << QByteArray("2") << QString();
    QTest::newRow("hex zero") << "HandShake" << QByteArray("0x0") << "0" << QByteArray("0") << QString();
    QTest::newRow("not a number") << "ComPort" << QByteArray("abc") << "1" << QByteArray("1") << QString("ComPort=abc is not a number; the default 1 is used");
    QTest::newRow("empty number") << "ComPort" << QByteArray("") << "1" << QByteArray("1") << QString("ComPort= is not a number; the default 1 is used");
    QTest::newRow("sign before hex prefix") << "ComPort" << QByteArray("-0x1") << "1" << QByteArray("1") << QString("ComPort=-0x1 is not a number; the default 1 is used");
    QTest::newRow("bare hex prefix") << "Parity" << QByteArray("0x") << "0" << QByteArray("0") << QString("Parity=0x is not a number; the default 0 is used");
    QTest::newRow("plus sign") << "ComPort" << QByteArray("+2") << "2" << QByteArray("2") << QString();
    QTest::newRow("quoted blank before digit") << "ComPort" << QByteArray("\" 2\"") << "1" << QByteArray("1") << QString("ComPort= 2 is not a number; the default 1 is used");
    QTest::newRow("overflow") << "DataBits" << QByteArray("4294967298") << "3" << QByteArray("3") << QString("DataBits=4294967298 is not a number; the default 3 is used");
    QTest::newRow("index past the list") << "Baudrate" << QByteArray("9") << "-1" << QByteArray("-1") << QString(QString("Baudrate=9 is outside 0..%1; the list has no selection").arg(kBaudrateItemCount - 1));
    QTest::newRow("last item") << "Baudrate" << QByteArray::number(kBaudrateItemCount - 1)
                               << QString::number(kBaudrateItemCount - 1) << QByteArray::number(kBaudrateItemCount - 1) << QString();
    QTest::newRow("index = item count") << "ComPort" << QByteArray("4") << "-1" << QByteArray("-1") << QString("ComPort=4 is outside 0..3; the list has no selection");
    QTest::newRow("no selection") << "ComPort" << QByteArray("-1") << "-1" << QByteArray("-1") << QString();
    QTest::newRow("number with zero char") << "DataBits" << QByteArray("2\\0") << "2" << QByteArray("2") << QString();
    QTest::newRow("boolean 2") << "KeyBoard" << QByteArray("2") << "1" << QByteArray("1") << QString();
    QTest::newRow("boolean -1") << "KeyBoard" << QByteArray("-1") << "1" << QByteArray("1") << QString();
    QTest::newRow("boolean 0") << "ClearScreen" << QByteArray("0") << "0" << QByteArray("0") << QString();
    QTest::newRow("boolean hex 0") << "ClearScreen" << QByteArray("0x0") << "0" << QByteArray("0") << QString();
    QTest::newRow("boolean junk") << "ClearScreen" << QByteArray("yes") << "1" << QByteArray("1") << QString("ClearScreen=yes is not a number; the default 1 is used");
    QTest::newRow("boolean empty") << "SaveLog" << QByteArray("") << "0" << QByteArray("0") << QString("SaveLog= is not a number; the default 0 is used");
    QTest::newRow("text") << "Port" << QByteArray("2323") << "2323" << QByteArray("2323") << QString();
    QTest::newRow("text with zero char") << "Port" << QByteArray("23\\0") << "23" << QByteArray("23") << QString();
    QTest::newRow("text cut at zero char") << "Port" << QByteArray("23\\0junk") << "23" << QByteArray("23") << QString();
    QTest::newRow("empty text") << "Port" << QByteArray("") << "" << QByteArray("") << QString();
    QTest::newRow("unquoted comma") << "IPaddress" << QByteArray("a,b") << "a, b" << QByteArray("\"a, b\"") << QString();
    QTest::newRow("quoted comma") << "IPaddress" << QByteArray("\"a,b\"") << "a,b" << QByteArray("\"a,b\"") << QString();
    QTest::newRow("quoted blanks") << "IPaddress" << QByteArray("\" host \"") << " host " << QByteArray("\" host \"") << QString();
    QTest::newRow("comment") << "IPaddress" << QByteArray("host ; note") << "host" << QByteArray("host") << QString();
    QTest::newRow("escaped at sign") << "TermType" << QByteArray("@@VT220") << "@VT220" << QByteArray("@@VT220") << QString();
    QTest::newRow("at sign alone") << "TermType" << QByteArray("@VT220") << "@VT220" << QByteArray("@@VT220") << QString();
    QTest::newRow("@String is text") << "TermType" << QByteArray("@String(VT220)") << "VT220" << QByteArray("VT220") << QString();
    QTest::newRow("UTF-8") << "TermType" << QByteArray("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9")
                           << QByteArray("caf\xc3\xa9") << QString();
    QTest::newRow("welcome lines") << "Welcome Msg" << QByteArray("One\\r\\nTwo") << "One\r\nTwo"
                                   << QByteArray("One\\r\\nTwo") << QString();
    QTest::newRow("favorite") << "Favorite7" << QByteArray("example.org:2323") << "example.org:2323"
                              << QByteArray("example.org:2323") << QString();
    QTest::newRow("device") << "ComDevice2" << QByteArray("/dev/ttyUSB0") << "/dev/ttyUSB0" << QByteArray("/dev/ttyUSB0") << QString();
    QTest::newRow("empty device") << "ComDevice1" << QByteArray("") << "/dev/ttyS0" << QByteArray("/dev/ttyS0") << QString("ComDevice1 is empty; the default /dev/ttyS0 is used");
    QTest::newRow("hidden") << "HideWindow" << QByteArray("1") << "1" << QByteArray("1") << QString();
    QTest::newRow("negative index") << "ComPort" << QByteArray("-5") << "-1" << QByteArray("-1")
                                    << QString("ComPort=-5 is outside 0..3; the list has no selection");
    QTest::newRow("note escapes and cuts") << "ComPort" << QByteArray("a\\tb" + QByteArray(50, 'x')) << "1" << QByteArray("1")
                                           << "ComPort=a\\x09b" + QString(37, 'x') + "... is not a number; the default 1 is used";
    QTest::newRow("DelIsBackspace on") << "DelIsBackspace" << QByteArray("1") << "1" << QByteArray("1") << QString();
    QTest::newRow("DelIsBackspace 2") << "DelIsBackspace" << QByteArray("2") << "1" << QByteArray("1") << QString();
    QTest::newRow("DelIsBackspace off") << "DelIsBackspace" << QByteArray("0") << "0" << QByteArray("0") << QString();
    QTest::newRow("DelIsBackspace junk") << "DelIsBackspace" << QByteArray("x") << "0" << QByteArray("0")
                                         << QString("DelIsBackspace=x is not a number; the default 0 is used");
}

void TestSettingsStore::loadValue()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    QFETCH(QString, loaded);
    QFETCH(QByteArray, saved);
    QFETCH(QString, note);
    const QByteArray key = QByteArray(name.toLatin1()).replace(" ", "%20");
    const int field = kLoadOrder.indexOf(name);
    QVERIFY(field >= 0);

    GatewaySettings s = marked();
    StoreResult result = loadFrom("[General]\n" + key + "=" + stored + "\n", s);
    QVERIFY2(result.ok, qPrintable(result.message));
    QStringList expected = rendered(defaults());
    expected[field] = loaded;
    QCOMPARE(rendered(s), expected);
    QCOMPARE(result.notes, note.isEmpty() ? QStringList() : QStringList{note});

    result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    const QByteArray file = readAll(settingsFilePath());
    QVERIFY2(file.contains("\n" + key + "=" + saved + "\n"), file.constData());

    // and the next start reads it back the same
    GatewaySettings again = marked();
    result = loadFrom(file, again);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(rendered(again), expected);
}

void TestSettingsStore::roundTrip()
{
    GatewaySettings s;
    s.comPort = 3;
    s.baudrate = -1;
    s.dataBits = 0;
    s.parity = 4;
    s.handShake = 3;
    s.port = "2323";
    s.termType = "DEC-VT100";
    s.welcomeMsg = "Welcome to\r\n  the lab gateway\r\n\r\n";
    s.keyBoard = true;
    s.clearScreen = false;
    s.saveLog = true;
    s.serialAtStartup = true;
    s.ipAddress = "192.168.1.20";
    s.hideWindow = true;
    s.favorites = {"host.example:23", "", "a, b", "@at", " padded ", "semi;colon", "equals=sign",
                   QString::fromUtf8("gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93")};
    s.comDevices = {"pty", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_1", "/dev/ttyS3"};
    s.delIsBackspace = true;

    StoreResult result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    GatewaySettings back = marked();
    result = loadFrom(readAll(settingsFilePath()), back);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(rendered(back), rendered(s));
    QVERIFY(back == s);
}

void TestSettingsStore::fileBytes()
{
    GatewaySettings s = defaults();
    s.welcomeMsg = "Hi\r\nthere";
    s.serialAtStartup = true;
    s.favorites[0] = "host:23";
    s.comDevices[1] = "pty";
    const StoreResult result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    // Every value a plain string in [General]; QSettings orders the keys of a new file by name.
    QCOMPARE(readAll(settingsFilePath()),
             QByteArray("[General]\n"
                        "Baudrate=5\nClearScreen=1\n"
                        "ComDevice1=/dev/ttyS0\nComDevice2=pty\nComDevice3=/dev/ttyS2\nComDevice4=/dev/ttyS3\n"
                        "ComPort=1\nDataBits=3\n"
                        "Favorite0=host:23\nFavorite1=\nFavorite2=\nFavorite3=\n"
                        "Favorite4=\nFavorite5=\nFavorite6=\nFavorite7=\n"
                        "HandShake=2\nHideWindow=0\nIPaddress=\nKeyBoard=0\nParity=0\nPort=23\n"
                        "SaveLog=0\nSerialAtStartup=1\nTermType=VT100\nWelcome%20Msg=Hi\\r\\nthere\n"));
}

void TestSettingsStore::typedValue_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("@ByteArray") << "Port" << QByteArray("@ByteArray(23)");
    QTest::newRow("@Variant int") << "HandShake" << QByteArray("@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)");
    QTest::newRow("@Variant garbage") << "ComPort" << QByteArray("@Variant(garbage)");
    QTest::newRow("@Invalid") << "TermType" << QByteArray("@Invalid()");
    QTest::newRow("@Rect") << "IPaddress" << QByteArray("@Rect(1 2 3 4)");
    QTest::newRow("read after SaveLog") << "SerialAtStartup" << QByteArray("@ByteArray(1)");
    QTest::newRow("list with a typed element") << "Favorite3" << QByteArray("@ByteArray(x), y");
    QTest::newRow("device") << "ComDevice4" << QByteArray("@ByteArray(/dev/ttyS3)");
}

void TestSettingsStore::typedValue()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    const int field = kLoadOrder.indexOf(name);
    QVERIFY(field >= 0);

    // Every value present and valid, so the values before the typed one visibly load.
    QByteArray file = "[General]\n";
    const QStringList valid = rendered(defaults());
    for (int i = 0; i < kLoadOrder.size(); ++i)
        if (kLoadOrder[i] != "DelIsBackspace")
            file += kLoadOrder[i].toLatin1().replace(" ", "%20") + "="
                + (i == field ? stored : valid[i].toUtf8().replace("\r\n", "\\r\\n")) + "\n";

    if (stored.contains("garbage"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid type"));
    GatewaySettings s = marked();
    const StoreResult result = loadFrom(file, s);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, "Invalid data type for '" + name + "'");
    QCOMPARE(rendered(s).mid(0, field), valid.mid(0, field));
    QCOMPARE(rendered(s).mid(field), rendered(marked()).mid(field));
    QCOMPARE(readAll(settingsFilePath()), file);   // the load never writes
}

void TestSettingsStore::damagedFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");       // empty: the load succeeds
    QTest::addColumn<QString>("lastLoaded");    // the last value the load reached; empty: none

    QByteArray binary;
    for (int i = 0; i < 64 * 256; ++i)
        binary += char(i * 7 % 256);
    QTest::newRow("binary garbage") << binary << "Failed to get data for 'ComPort'" << "";
    QTest::newRow("huge garbage line") << "[General]\nPort=2323\n" + QByteArray(10 << 20, 'x') + "\n"
                                       << "Failed to get data for 'ComPort'" << "";
    QTest::newRow("unterminated section") << QByteArray("[General\nComPort=2\n")
                                          << "Failed to get data for 'Baudrate'" << "ComPort";

    QByteArray complete = "[General]\n";
    for (const QString& name : kLoadOrder)
        complete += name.toLatin1().replace(" ", "%20") + "=0\n";
    QTest::newRow("stray line, nothing missing") << complete + "stray line\n" << "" << "DelIsBackspace";
    QTest::newRow("huge welcome text") << "[General]\nWelcome%20Msg=" + QByteArray(10 << 20, 'W') + "\n"
                                       << "" << "DelIsBackspace";
}

void TestSettingsStore::damagedFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    QFETCH(QString, lastLoaded);

    GatewaySettings s = marked();
    const StoreResult result = loadFrom(file, s);
    QCOMPARE(result.ok, message.isEmpty());
    QCOMPARE(result.message, message);
    const int reached = kLoadOrder.indexOf(lastLoaded) + 1;
    QCOMPARE(rendered(s).mid(reached), rendered(marked()).mid(reached));
    if (reached > 0)
        QVERIFY(rendered(s).mid(0, reached) != rendered(marked()).mid(0, reached));
    if (file.startsWith("[General]\nWelcome"))
        QCOMPARE(s.welcomeMsg.size(), 10 << 20);
    QVERIFY(readAll(settingsFilePath()) == file);   // the load never writes

    // The exit after it replaces the damaged file with a clean one.
    const StoreResult saved = save(s);
    QVERIFY2(saved.ok, qPrintable(saved.message));
    GatewaySettings again = marked();
    const StoreResult reloaded = loadFrom(readAll(settingsFilePath()), again);
    QVERIFY2(reloaded.ok, qPrintable(reloaded.message));
    QVERIFY(again == s);
}

void TestSettingsStore::unreadableStore_data()
{
    QTest::addColumn<bool>("asDirectory");   // else: a file without read permission
    QTest::newRow("store path is a directory") << true;
    QTest::newRow("no read permission") << false;
}

void TestSettingsStore::unreadableStore()
{
    QFETCH(bool, asDirectory);
    const QString path = settingsFilePath();
    const QByteArray previous = "[General]\nPort=2323\n";
    if (asDirectory) {
        QVERIFY(QDir().mkpath(path));
    } else {
        if (isRoot())
            QSKIP("root reads a file without read permission");
        writeAll(path, previous);
        QVERIFY(QFile::setPermissions(path, QFile::WriteOwner));
    }

    GatewaySettings s = marked();
    StoreResult result = load(s);
    QCOMPARE(result.message, "Failed to get data for 'ComPort'");
    QVERIFY(!result.ok);
    QVERIFY(s == marked());

    result = save(s);
    QCOMPARE(result.message, "Failed to set data for 'ComPort'");
    QVERIFY(!result.ok);
    if (!asDirectory) {
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(readAll(path), previous);
    }
}

void TestSettingsStore::unwritableStore_data()
{
    QTest::addColumn<QByteArray>("previous");   // the file before the save; empty: no file
    QTest::addColumn<QString>("how");

    const QByteArray valid = "[General]\nComPort=2\nPort=2323\n";
    const QByteArray damaged = "[General]\nComPort=2\nno equals sign here\n";
    QTest::newRow("read-only directory") << valid << "read-only";
    QTest::newRow("disk full") << valid << "size-limit";
    QTest::newRow("damaged file, disk full") << damaged << "size-limit";
    QTest::newRow("directory path is a file") << QByteArray() << "blocked";
}

void TestSettingsStore::unwritableStore()
{
    QFETCH(QByteArray, previous);
    QFETCH(QString, how);
    const QString path = settingsFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    if (!previous.isEmpty())
        writeAll(path, previous);
    if (how == "blocked")
        writeAll(QFileInfo(dir).absolutePath(), "a file where the Hadrell directory belongs");
    if (how == "read-only" && isRoot())
        QSKIP("root writes into a read-only directory");

    StoreResult result;
    {
        std::unique_ptr<ReadOnlyDir> readOnly;
        std::unique_ptr<FileSizeLimit> limit;
        if (how == "read-only")
            readOnly = std::make_unique<ReadOnlyDir>(dir);
        if (how == "size-limit")
            limit = std::make_unique<FileSizeLimit>(200);   // room for the lock file, not for the settings
        result = save(marked());
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.message, "Failed to set data for 'ComPort'");
    if (!previous.isEmpty()) {
        QCOMPARE(readAll(path), previous);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"v1.0.conf"});   // no temporary left
    }
}

void TestSettingsStore::logFileBytes_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty first line only") << QStringList{""} << QByteArray("\r\n");
    QTest::newRow("start-up lines") << QStringList{"", "TERMINAL TELNET v0.9", "Localhost is lab", "Disconnected"}
                                    << QByteArray("\r\nTERMINAL TELNET v0.9\r\nLocalhost is lab\r\nDisconnected\r\n");
    QTest::newRow("line ending in CR") << QStringList{"", "x\r", ""} << QByteArray("\r\nx\r\r\n\r\n");
    QTest::newRow("Latin-1 and beyond") << QStringList{"", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!")}
                                        << QByteArray("\r\ncaf\xe9 ? ?!\r\n");
    QTest::newRow("no lines") << QStringList{} << QByteArray();
}

void TestSettingsStore::logFileBytes()
{
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, bytes);
    const QString path = m_dirs.back()->filePath("Kolvane10.log");
    writeAll(path, QByteArray(4096, 'o'));   // an older, longer log: replaced, never appended to

    const StoreResult result = writeLogFile(path, lines);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(readAll(path), bytes);
    QCOMPARE(logFileText(lines), bytes);
}

void TestSettingsStore::logFileFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");   // %1: the log file's path

    QTest::newRow("directory is a file") << "blocked" << "Cannot create file %1";
    QTest::newRow("path is a directory") << "directory" << "Cannot create file %1";
    QTest::newRow("read-only directory") << "read-only" << "Cannot create file %1";
    QTest::newRow("disk full") << "size-limit" << "Stream write error";
}

void TestSettingsStore::logFileFailure()
{
    QFETCH(QString, how);
    QFETCH(QString, message);
    const QString dir = m_dirs.back()->filePath("bin");
    QString path = dir + "/Kolvane10.log";
    const QByteArray previous = "\r\nthe previous run\r\n";
    const QStringList lines{"", QString(4096, 'L')};
    if (how == "blocked") {
        writeAll(dir, "a file where the directory belongs");
    } else if (how == "directory") {
        QVERIFY(QDir().mkpath(path));
    } else {
        writeAll(path, previous);
    }
    if (how == "read-only" && isRoot())
        QSKIP("root writes into a read-only directory");

    StoreResult result;
    {
        std::unique_ptr<ReadOnlyDir> readOnly;
        std::unique_ptr<FileSizeLimit> limit;
        if (how == "read-only")
            readOnly = std::make_unique<ReadOnlyDir>(dir);
        if (how == "size-limit")
            limit = std::make_unique<FileSizeLimit>(1024);
        result = writeLogFile(path, lines);
    }
    QVERIFY(!result.ok);
    if (message.contains("%1"))
        message = message.arg(QDir::toNativeSeparators(path));
    QCOMPARE(result.message, message);
    if (how == "read-only" || how == "size-limit") {
        QCOMPARE(readAll(path), previous);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Kolvane10.log"});
    }
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settings_store.moc"
