// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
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
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the settings store and the log writer through whole start-to-exit runs: a test writes a
// file, loads it over a recognisable set of field values, saves, and compares fields, messages and
// bytes. This list fixes the order in which values are read, and rendered() builds its list in the
// same order, so an index here names the same field there: HandShake is 4 in both. Tests of loads
// that stop halfway rely on this, comparing the part before the index with what was loaded and the
// rest with the starting values. A setting inserted in the middle must go to the same position in
// both.
const QStringList kLoadOrder = {
    "ComPort", "Baudrate", "DataBits", "Parity", "HandShake", "Port", "TermType", "Welcome Msg",
    "KeyBoard", "ClearScreen", "SaveLog", "SerialAtStartup", "IPaddress", "HideWindow",
    "Favorite0", "Favorite1", "Favorite2", "Favorite3", "Favorite4", "Favorite5", "Favorite6", "Favorite7",
    "ComDevice1", "ComDevice2", "ComDevice3", "ComDevice4", "DelIsBackspace",
    "StopBits", "TermOpt", "EchoOpt", "NAWSOpt", "Width", "Height", "MetricsFile",
    "RecordDir", "RecordFormat", "RecordLimitMiB",
};

// Every field as the text it is saved as, in load order: one QStringList comparison shows any difference.
QStringList rendered(const GatewaySettings& s)
{
    // Booleans are stored as 1 or 0, not as words, so the same text serves for the fields and for
    // the expected file contents.
    const auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    // Two fields share the Baudrate position: a positive baudNumber wins over the list index. A
    // stored 9600 gives baudNumber 9600 and item 2 and shows here as "9600"; with baudNumber set
    // to 0 the same settings show as "2".
    QStringList r{QString::number(s.comPort), QString::number(s.baudNumber > 0 ? s.baudNumber : s.baudrate), QString::number(s.dataBits),
                  QString::number(s.parity), QString::number(s.handShake), s.port, s.termType, s.welcomeMsg,
                  flag(s.keyBoard), flag(s.clearScreen), flag(s.saveLog), flag(s.serialAtStartup),
                  s.ipAddress, flag(s.hideWindow)};
    for (const QString& f : s.favorites)
        r << f;
    for (const QString& d : s.comDevices)
        r << d;
    // An optional field without a value gets a marker of its own, so a key missing from the file
    // is told apart from one that is stored as 0 or as an empty text.
    r << (s.delIsBackspace ? flag(*s.delIsBackspace) : QStringLiteral("<not stored>"));
    r << QString::number(s.stopBits) << flag(s.termOpt) << flag(s.echoOpt) << flag(s.nawsOpt) << s.width << s.height;
    r << s.metricsFile;
    r << s.recordDir.value_or(QStringLiteral("<not stored>")) << s.recordFormat.value_or(QStringLiteral("<not stored>"))
      << (s.recordLimitMiB ? QString::number(*s.recordLimitMiB) : QStringLiteral("<not stored>"));
    return r;
}

// The result expected of a load that finds no values. Only some fields are assigned; the others
// rely on the initial values of GatewaySettings itself, which fileBytes() shows in saved form, for
// example Width=80 and StopBits=1. Optional fields stay unset, so a load must also clear the
// DelIsBackspace that marked() turns on.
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
    s.stopBits = 2;
    s.termOpt = false;
    s.echoOpt = false;
    s.nawsOpt = true;
    s.width = "design-w";
    s.height = "design-h";
    s.metricsFile = "design-metrics";
    return s;
}

// Gives a marker text for a file that cannot be opened instead of an empty array, because an empty
// file is a valid state that several tests check for.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Creates the parent directories first, so a test can name a path below a directory that does not
// exist yet. The result type has to be void because QVERIFY and QCOMPARE leave the function with a
// plain return; on a failure that return ends this helper, not the test that called it.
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
    // The signal is ignored before the limit is lowered: by default SIGXFSZ ends the process, and
    // only with it ignored does a write past the limit return an error. The limit holds for the
    // whole process, so tests keep this object in a small scope.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        // Only the soft limit changes. The hard limit stays, which lets the destructor raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit goes up first, so there is no moment in which the low
    // limit is in force together with the default, deadly handling of the signal.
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
    // Without the write permission no entry can be created, renamed or removed in the directory.
    // Read and execute stay, so that the files in it can still be listed and opened. The
    // permissions do not hold back root, hence the isRoot() checks in the tests that use this.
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

// Asks for the effective user because that is the one file permissions are checked against. Tests
// that provoke a permission error skip themselves when this is true, since the operation would
// simply succeed.
bool isRoot()
{
    return geteuid() == 0;
}

// Ends the test process if the code under test blocks (a FIFO opened for reading waits for a writer).
class Deadline {
public:
    // Relies on SIGALRM ending the process by default. A process has a single alarm, so a second
    // Deadline would replace the first, and the destruction of either would cancel it.
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
};

// Every value written by the save, in [General], as a complete file holds them.
QByteArray completeFile(const QByteArray& port)
{
    return "[General]\nBaudrate=5\nClearScreen=1\n"
           "ComDevice1=/dev/ttyS0\nComDevice2=/dev/ttyS1\nComDevice3=/dev/ttyS2\nComDevice4=/dev/ttyS3\n"
           "ComPort=2\nDataBits=3\nEchoOpt=1\nFavorite0=\nFavorite1=\nFavorite2=\nFavorite3=\n"
           "Favorite4=\nFavorite5=\nFavorite6=\nFavorite7=\n"
           "HandShake=2\nHeight=24\nHideWindow=0\nIPaddress=\nKeyBoard=0\nNAWSOpt=0\nParity=0\nPort="
           + port + "\nSaveLog=0\nSerialAtStartup=0\nStopBits=1\nTermOpt=1\nTermType=VT100\nWelcome%20Msg=KOLVANE v1.0\nWidth=80\n";
}

// Three bytes long; byteOrderMark() uses that size to cut the mark off a file.
const QByteArray kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

// The fixture for one gateway run per data row. init() and cleanup() run around every row, so a
// row starts with an empty configuration directory and no SettingsFile. Within a row, loadFrom()
// or load() creates the SettingsFile and save() goes on with the same one, because what it
// remembers from the load decides whether the save may write.
class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    void init() { freshConfigHome(); }
    // Runs after failed and skipped rows too, which is why the path overrides are taken back here:
    // a settings path or log path chosen by one test must not reach the next. The SettingsFile
    // goes before the directories its file lives in.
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
    void byteOrderMark_data();
    void byteOrderMark();
    void notARegularFile_data();
    void notARegularFile();
    void changedOnDisk_data();
    void changedOnDisk();
    void administratorsFileKept();
    void continuedLineStillSaves();
    void unknownKeys_data();
    void unknownKeys();
    void headlessProblems_data();
    void headlessProblems();
    void replacedFileKeepsItsPlace();
    void settingsFileOverride();
    void logFilePlace();
    void terminalCharset_data();
    void terminalCharset();

private:
    // Adds a directory rather than replacing the last one, since destroying a QTemporaryDir
    // deletes it from disk. Earlier directories of the same row stay until cleanup(). The
    // environment variable is enough to move the store, because settingsFilePath() follows its
    // current value.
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
        // Has to come before settingsFilePath() is asked, or the bytes would land in the previous
        // directory. Callers that pass readAll(settingsFilePath()) still get the old file, because
        // the argument is evaluated before this line runs.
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

    // Without an earlier load it makes a SettingsFile that has not read anything, which is the
    // case of a save into an empty directory. After a load it must use the same object, otherwise
    // the comparison with the file as it was loaded would be lost.
    StoreResult save(const GatewaySettings& s)
    {
        if (!m_file)
            m_file = std::make_unique<SettingsFile>();
        return m_file->save(s);
    }

    // Held by pointer, so growth of the vector does not move or destroy a directory that is in
    // use; m_dirs.back() is the one that XDG_CONFIG_HOME names.
    std::vector<std::unique_ptr<QTemporaryDir>> m_dirs;
    // Remembers the state of the file between load and save. A new load replaces it, which starts
    // a new run.
    std::unique_ptr<SettingsFile> m_file;
};

// Pins the places that other programs and users depend on: the path built from XDG_CONFIG_HOME,
// the INI format, and the log beside the executable when nothing else was chosen.
void TestSettingsStore::storeLocation()
{
    const QString expected = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Hadrell/Kolvane/v1.0.conf";
    QCOMPARE(settingsFilePath(), expected);
    const auto store = openSettingsStore();
    QCOMPARE(store->fileName(), expected);
    QCOMPARE(store->format(), QSettings::IniFormat);
    QCOMPARE(logFilePath(), QCoreApplication::applicationDirPath() + "/Kolvane10.log");
}

// A missing file is a normal start, not an error: the load succeeds, has no notes, and sets every
// rendered field to its default. Starting from marked() proves that the fields were really
// assigned.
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

// One stored value per row, everything else missing. The rows cover what happens to a value that
// is not in its normal form: it is converted silently, replaced by the default with a note, or
// turned into "no selection" (-1) with a note, and the next save writes the result.
void TestSettingsStore::loadValue_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");   // the value as it stands after '=' in the file
    QTest::addColumn<QString>("loaded");      // the field, rendered as the save writes it
    QTest::addColumn<QByteArray>("saved");    // what the next save puts after '='
    QTest::addColumn<QString>("note");        // for stderr; empty: none

    // Numbers may be hexadecimal with either case of the prefix, and the save writes them back in
    // decimal: 0x3 becomes 3.
    QTest::newRow("hex index") << "ComPort" << QByteArray("0x3") << "3" << QByteArray("3") << QString();
    QTest::newRow("hex upper prefix") << "ComPort" << QByteArray("0X2") << "2" << QByteArray("2") << QString();
    QTest::newRow("hex zero") << "HandShake" << QByteArray("0x0") << "0" << QByteArray("0") << QString();
    QTest::newRow("not a number") << "ComPort" << QByteArray("abc") << "1" << QByteArray("1") << QString("ComPort=abc is not a number; the default 1 is used");
    QTest::newRow("empty number") << "ComPort" << QByteArray("") << "1" << QByteArray("1") << QString("ComPort= is not a number; the default 1 is used");
    // A sign is accepted before decimal digits only. The row for +2 loads as 2, while -0x1 counts
    // as no number and gives the default.
    QTest::newRow("sign before hex prefix") << "ComPort" << QByteArray("-0x1") << "1" << QByteArray("1") << QString("ComPort=-0x1 is not a number; the default 1 is used");
    QTest::newRow("bare hex prefix") << "Parity" << QByteArray("0x") << "0" << QByteArray("0") << QString("Parity=0x is not a number; the default 0 is used");
    QTest::newRow("plus sign") << "ComPort" << QByteArray("+2") << "2" << QByteArray("2") << QString();
    QTest::newRow("quoted blank before digit") << "ComPort" << QByteArray("\" 2\"") << "1" << QByteArray("1") << QString("ComPort= 2 is not a number; the default 1 is used");
    // 4294967298 is 2 to the power of 32, plus 2. Cut to 32 bits it would pass as the valid index
    // 2, so the expected default 3 shows that the overflow is noticed.
    QTest::newRow("overflow") << "DataBits" << QByteArray("4294967298") << "3" << QByteArray("3") << QString("DataBits=4294967298 is not a number; the default 3 is used");
    // Baudrate has two readings: 0 to 14 is an item of the list, 50 and above is a speed in
    // bits/s. Numbers between the two, such as 20 here or 49 below, mean neither and clear the
    // selection.
    QTest::newRow("index past the list") << "Baudrate" << QByteArray("20") << "-1" << QByteArray("-1") << QString(QString("Baudrate=20 is outside 0..%1 and below 50 bits/s; the list has no selection").arg(kBaudrateItemCount - 1));
    QTest::newRow("item 9 is 300") << "Baudrate" << QByteArray("9") << "9" << QByteArray("9") << QString();
    // A speed is kept as the number it was stored as and is not rewritten as the index of the item
    // that shows it, so 9600 stays 9600 in the file.
    QTest::newRow("speed by number") << "Baudrate" << QByteArray("9600") << "9600" << QByteArray("9600") << QString();
    QTest::newRow("speed no item shows") << "Baudrate" << QByteArray("250000") << "250000" << QByteArray("250000") << QString();
    QTest::newRow("slowest speed") << "Baudrate" << QByteArray("50") << "50" << QByteArray("50") << QString();
    QTest::newRow("below the slowest speed") << "Baudrate" << QByteArray("49") << "-1" << QByteArray("-1")
                                             << QString("Baudrate=49 is outside 0..14 and below 50 bits/s; the list has no selection");
    QTest::newRow("two stop bits") << "StopBits" << QByteArray("2") << "2" << QByteArray("2") << QString();
    QTest::newRow("three stop bits") << "StopBits" << QByteArray("3") << "1" << QByteArray("1")
                                     << QString("StopBits=3 is outside 1..2; the default 1 is used");
    QTest::newRow("stop bits not a number") << "StopBits" << QByteArray("two") << "1" << QByteArray("1")
                                            << QString("StopBits=two is not a number; the default 1 is used");
    QTest::newRow("NAWS on") << "NAWSOpt" << QByteArray("1") << "1" << QByteArray("1") << QString();
    QTest::newRow("terminal type option off") << "TermOpt" << QByteArray("0") << "0" << QByteArray("0") << QString();
    QTest::newRow("width") << "Width" << QByteArray("132") << "132" << QByteArray("132") << QString();
    QTest::newRow("last item") << "Baudrate" << QByteArray::number(kBaudrateItemCount - 1)
                               << QString::number(kBaudrateItemCount - 1) << QByteArray::number(kBaudrateItemCount - 1) << QString();
    // The first index past the four ports. An index out of range leads to no selection, not to the
    // default that a value which is no number gets.
    QTest::newRow("index = item count") << "ComPort" << QByteArray("4") << "-1" << QByteArray("-1") << QString("ComPort=4 is outside 0..3; the list has no selection");
    // -1 is the stored form of "no selection" and is accepted without a note. The row with -5 ends
    // at the same value but is reported, as it is outside the range.
    QTest::newRow("no selection") << "ComPort" << QByteArray("-1") << "-1" << QByteArray("-1") << QString();
    // The file's \0 escape stands for a zero character, and a value ends there. The number is then
    // read from what comes before it; the rows for Port show the same cut for text, with
    // "23\0junk" loading as 23.
    QTest::newRow("number with zero char") << "DataBits" << QByteArray("2\\0") << "2" << QByteArray("2") << QString();
    // Any number other than zero counts as true and is normalised to 1 by the save. Text such as
    // "yes" is no number and takes the default of that setting, which is 1 for ClearScreen.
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
    // QSettings reads an unquoted comma as a list separator, so a,b arrives as two strings. They
    // are joined with a comma and a blank, and the save quotes the result so that the next load
    // sees one string: "a, b". The quoted row below keeps its text exactly.
    QTest::newRow("unquoted comma") << "IPaddress" << QByteArray("a,b") << "a, b" << QByteArray("\"a, b\"") << QString();
    QTest::newRow("quoted comma") << "IPaddress" << QByteArray("\"a,b\"") << "a,b" << QByteArray("\"a,b\"") << QString();
    QTest::newRow("quoted blanks") << "IPaddress" << QByteArray("\" host \"") << " host " << QByteArray("\" host \"") << QString();
    // A line that means what the save writes stays as it stands, its comment and spelling included.
    QTest::newRow("comment") << "IPaddress" << QByteArray("host ; note") << "host" << QByteArray("host ; note") << QString();
    // QSettings uses a leading @ for typed values and doubles it to mean the character itself.
    // Both @@VT220 and @VT220 load as the same text, so each line can stay in its own spelling.
    QTest::newRow("escaped at sign") << "TermType" << QByteArray("@@VT220") << "@VT220" << QByteArray("@@VT220") << QString();
    QTest::newRow("at sign alone") << "TermType" << QByteArray("@VT220") << "@VT220" << QByteArray("@VT220") << QString();
    QTest::newRow("@String is text") << "TermType" << QByteArray("@String(VT220)") << "VT220" << QByteArray("@String(VT220)") << QString();
    QTest::newRow("UTF-8") << "TermType" << QByteArray("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9")
                           << QByteArray("caf\xc3\xa9") << QString();
    QTest::newRow("welcome lines") << "Welcome Msg" << QByteArray("One\\r\\nTwo") << "One\r\nTwo"
                                   << QByteArray("One\\r\\nTwo") << QString();
    QTest::newRow("favorite") << "Favorite7" << QByteArray("example.org:2323") << "example.org:2323"
                              << QByteArray("example.org:2323") << QString();
    QTest::newRow("device") << "ComDevice2" << QByteArray("/dev/ttyUSB0") << "/dev/ttyUSB0" << QByteArray("/dev/ttyUSB0") << QString();
    // An empty device falls back to the default path with a note, unlike the empty Port above,
    // which is taken as an empty text.
    QTest::newRow("empty device") << "ComDevice1" << QByteArray("") << "/dev/ttyS0" << QByteArray("/dev/ttyS0") << QString("ComDevice1 is empty; the default /dev/ttyS0 is used");
    QTest::newRow("hidden") << "HideWindow" << QByteArray("1") << "1" << QByteArray("1") << QString();
    QTest::newRow("negative index") << "ComPort" << QByteArray("-5") << "-1" << QByteArray("-1")
                                    << QString("ComPort=-5 is outside 0..3; the list has no selection");
    // The value has 53 characters: a, a tab, b and 50 times x. The note keeps the first 40 of
    // them, which are the three plus 37 x, then adds three dots. The tab counts as one character
    // although it is shown as \x09.
    QTest::newRow("note escapes and cuts") << "ComPort" << QByteArray("a\\tb" + QByteArray(50, 'x')) << "1" << QByteArray("1")
                                           << "ComPort=a\\x09b" + QString(37, 'x') + "... is not a number; the default 1 is used";
    QTest::newRow("DelIsBackspace on") << "DelIsBackspace" << QByteArray("1") << "1" << QByteArray("1") << QString();
    QTest::newRow("DelIsBackspace 2") << "DelIsBackspace" << QByteArray("2") << "1" << QByteArray("1") << QString();
    QTest::newRow("DelIsBackspace off") << "DelIsBackspace" << QByteArray("0") << "0" << QByteArray("0") << QString();
    QTest::newRow("DelIsBackspace junk") << "DelIsBackspace" << QByteArray("x") << "0" << QByteArray("0")
                                         << QString("DelIsBackspace=x is not a number; the default 0 is used");
    QTest::newRow("metrics file") << "MetricsFile" << QByteArray("/var/lib/prometheus/node-exporter/kolvane.prom")
                                  << "/var/lib/prometheus/node-exporter/kolvane.prom"
                                  << QByteArray("/var/lib/prometheus/node-exporter/kolvane.prom") << QString();
    QTest::newRow("RecordDir") << "RecordDir" << QByteArray("/var/log/kolvane") << "/var/log/kolvane"
                               << QByteArray("/var/log/kolvane") << QString();
    // Stored but empty is different from not stored: the field holds an empty text here, and the
    // save writes the empty line back.
    QTest::newRow("RecordDir empty") << "RecordDir" << QByteArray("") << "" << QByteArray("") << QString();
    QTest::newRow("RecordFormat text") << "RecordFormat" << QByteArray("text") << "text" << QByteArray("text") << QString();
    QTest::newRow("RecordFormat other") << "RecordFormat" << QByteArray("html") << "cast" << QByteArray("cast")
                                        << QString("RecordFormat=html is not one of cast, text; the default cast is used");
    QTest::newRow("RecordLimitMiB") << "RecordLimitMiB" << QByteArray("5") << "5" << QByteArray("5") << QString();
    // Zero is a number but below the smallest limit, so it takes the default 100 and is reported
    // with a reason other than the one for text.
    QTest::newRow("RecordLimitMiB zero") << "RecordLimitMiB" << QByteArray("0") << "100" << QByteArray("100")
                                         << QString("RecordLimitMiB=0 is below 1; the default 100 is used");
    QTest::newRow("RecordLimitMiB junk") << "RecordLimitMiB" << QByteArray("lots") << "100" << QByteArray("100")
                                         << QString("RecordLimitMiB=lots is not a number; the default 100 is used");
}

// Checks one value over a full cycle. The load may change only the field under test, all others
// must match defaults(); the save must write the expected text; and a second load of the saved
// file must give the same fields, so that a value does not drift from run to run.
void TestSettingsStore::loadValue()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    QFETCH(QString, loaded);
    QFETCH(QByteArray, saved);
    QFETCH(QString, note);
    // QSettings stores a blank in a key as %20, so "Welcome Msg" stands in the file as
    // Welcome%20Msg.
    const QByteArray key = QByteArray(name.toLatin1()).replace(" ", "%20");
    const int field = kLoadOrder.indexOf(name);
    // A misspelled name in a row would give index -1 and an invalid access to the expected list
    // below.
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
    // The line breaks on both sides make this a match of a whole line. Without the first one, a
    // search for Port=2 would also be satisfied by the end of ComPort=2; without the last one,
    // text after the value would go unnoticed.
    QVERIFY2(file.contains("\n" + key + "=" + saved + "\n"), file.constData());

    // and the next start reads it back the same
    GatewaySettings again = marked();
    result = loadFrom(file, again);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(rendered(again), expected);
}

// Saves without a load before it, then loads the bytes in a new directory. The values are those
// that need quoting or escaping in an INI file, together with a list that has no selection.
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
    // Each entry would be read differently if written as it stands: the comma splits a list, the @
    // starts a type, outer blanks are trimmed and a semicolon starts a comment. The last literal
    // is in two parts because the letter e is a hexadecimal digit and would otherwise be taken
    // into the \x9f escape before it.
    s.favorites = {"host.example:23", "", "a, b", "@at", " padded ", "semi;colon", "equals=sign",
                   QString::fromUtf8("gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93")};
    s.comDevices = {"pty", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_1", "/dev/ttyS3"};
    s.delIsBackspace = true;
    s.metricsFile = "/run/metrics/kolvane COM4.prom";

    StoreResult result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    GatewaySettings back = marked();
    // The old file is read first; only then does loadFrom() switch to a new directory, so this
    // load cannot be answered from what QSettings has cached for the saved path.
    result = loadFrom(readAll(settingsFilePath()), back);
    QVERIFY2(result.ok, qPrintable(result.message));
    // Compared as text first, since a failure here prints the differing entry, while the
    // comparison of the structures below can only say that they differ.
    QCOMPARE(rendered(back), rendered(s));
    QVERIFY(back == s);
}

// Pins the exact contents of a newly created file. DelIsBackspace, MetricsFile and the three
// Record settings do not appear: while they are unset or empty, the save leaves their keys out.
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
                        "ComPort=1\nDataBits=3\nEchoOpt=1\n"
                        "Favorite0=host:23\nFavorite1=\nFavorite2=\nFavorite3=\n"
                        "Favorite4=\nFavorite5=\nFavorite6=\nFavorite7=\n"
                        "HandShake=2\nHeight=24\nHideWindow=0\nIPaddress=\nKeyBoard=0\nNAWSOpt=0\nParity=0\nPort=23\n"
                        "SaveLog=0\nSerialAtStartup=1\nStopBits=1\nTermOpt=1\nTermType=VT100\nWelcome%20Msg=Hi\\r\\nthere\n"
                        "Width=80\n"));
}

// Values in the @Type(...) forms that QSettings turns into something other than a string. The rows
// sit at different positions of the load order, so the test can check how much was loaded before
// the stop.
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
    // One typed element is enough to refuse the whole list, in contrast to the plain a,b of
    // loadValue_data(), which is joined to a text.
    QTest::newRow("list with a typed element") << "Favorite3" << QByteArray("@ByteArray(x), y");
    QTest::newRow("device") << "ComDevice4" << QByteArray("@ByteArray(/dev/ttyS3)");
}

// A typed value stops the load at its place in the order. For Port, index 5, the fields 0 to 4
// hold the file's values and the fields from 5 on still hold what the caller passed in; there is
// no rollback of the earlier ones.
void TestSettingsStore::typedValue()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);
    const int field = kLoadOrder.indexOf(name);
    QVERIFY(field >= 0);

    // Every value present and valid, so the values before the typed one visibly load.
    QByteArray file = "[General]\n";
    const QStringList valid = rendered(defaults());
    // Keys whose default is "not stored" are left out, because that marker is a text of rendered()
    // and not something a file may contain.
    for (int i = 0; i < kLoadOrder.size(); ++i)
        if (valid[i] != "<not stored>")
            file += kLoadOrder[i].toLatin1().replace(" ", "%20") + "="
                + (i == field ? stored : valid[i].toUtf8().replace("\r\n", "\\r\\n")) + "\n";

    // Qt prints a warning when it cannot decode this value. Announcing it keeps the output quiet
    // and also makes the row fail if the warning does not come.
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

// A syntax error in the file matters only when a value is missing: it may have been lost in the
// damage, so the load stops at the first missing key instead of using a default. With all values
// present the same kind of error is harmless, as the stray-line row shows.
void TestSettingsStore::damagedFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");       // empty: the load succeeds
    QTest::addColumn<QString>("lastLoaded");    // the last value the load reached; empty: none

    // 16384 bytes. Since 7 and 256 have no common factor, i * 7 % 256 goes through every byte
    // value once in each run of 256, zero bytes and line breaks included.
    QByteArray binary;
    for (int i = 0; i < 64 * 256; ++i)
        binary += char(i * 7 % 256);
    QTest::newRow("binary garbage") << binary << "Failed to get data for 'ComPort'" << "";
    QTest::newRow("huge garbage line") << "[General]\nPort=2323\n" + QByteArray(10 << 20, 'x') + "\n"
                                       << "Failed to get data for 'ComPort'" << "";
    // ComPort is still found below the broken section line and is loaded; Baudrate, the next in
    // order, is missing, and there the load gives up.
    QTest::newRow("unterminated section") << QByteArray("[General\nComPort=2\n")
                                          << "Failed to get data for 'Baudrate'" << "ComPort";

    // Built from kLoadOrder, so a setting added there is present here too and the stray-line row
    // keeps its meaning of "nothing missing".
    QByteArray complete = "[General]\n";
    for (const QString& name : kLoadOrder)
        complete += name.toLatin1().replace(" ", "%20") + "=0\n";
    QTest::newRow("stray line, nothing missing") << complete + "stray line\n" << "" << "RecordLimitMiB";
    QTest::newRow("huge welcome text") << "[General]\nWelcome%20Msg=" + QByteArray(10 << 20, 'W') + "\n"
                                       << "" << "RecordLimitMiB";
}

// Covers the load of a damaged file and the save that follows it in the same run. The save must
// give a file that loads without an error and returns exactly the fields held at the exit,
// including those the failed load left untouched.
void TestSettingsStore::damagedFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    QFETCH(QString, lastLoaded);

    GatewaySettings s = marked();
    const StoreResult result = loadFrom(file, s);
    QCOMPARE(result.ok, message.isEmpty());
    QCOMPARE(result.message, message);
    // Turns the last loaded name into a count. ComPort has index 0 and gives 1, so everything from
    // index 1 on must be unchanged. An empty name is not found, which gives -1 + 1 = 0 and
    // compares all fields.
    const int reached = kLoadOrder.indexOf(lastLoaded) + 1;
    QCOMPARE(rendered(s).mid(reached), rendered(marked()).mid(reached));
    // The other half of the check: the part that was reached must differ from the starting values,
    // otherwise a load that did nothing would pass as well.
    if (reached > 0)
        QVERIFY(rendered(s).mid(0, reached) != rendered(marked()).mid(0, reached));
    // 10 << 20 is 10485760 characters; a long value has to arrive without being cut.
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

// A store that exists but cannot be read must not be taken for a missing one. The load fails at
// the first key and leaves all fields as they were, and the later save is refused too, so values
// nobody has seen are not replaced.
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
    QCOMPARE(result.detail, path + (asDirectory ? ": not a regular file (a directory)" : ": Permission denied"));
    QVERIFY(s == marked());

    result = save(s);
    QCOMPARE(result.message, "Failed to set data for 'ComPort'");
    QVERIFY(!result.ok);
    if (!asDirectory) {
        // Permission is given back only after the save was tried, since the test itself has to
        // read the file to compare it.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(readAll(path), previous);
    }
}

// Rows for the ways a save can fail. The damaged file is among them because such a file is
// replaced in a save that works, and so must survive one that does not.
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

// A failed save has to be all or nothing: the previous file keeps its bytes, and no temporary file
// stays beside it. No load comes first, so the failure can only stem from the writing.
void TestSettingsStore::unwritableStore()
{
    QFETCH(QByteArray, previous);
    QFETCH(QString, how);
    const QString path = settingsFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    if (!previous.isEmpty())
        writeAll(path, previous);
    // Steps up two levels from the settings file, to the Hadrell folder, and puts a plain file
    // there. The folders below it can then not be created, which gives the "Not a directory"
    // reason.
    if (how == "blocked")
        writeAll(QFileInfo(dir).absolutePath(), "a file where the Hadrell directory belongs");
    if (how == "read-only" && isRoot())
        QSKIP("root writes into a read-only directory");

    StoreResult result;
    {
        // At most one of the two guards is filled in. They must be gone before the results are
        // compared: the file listing and the clean-up of the temporary directory need normal
        // permissions and limits.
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
    QVERIFY2(result.detail.startsWith(path + ": "), qPrintable(result.detail));
    if (how == "blocked")
        QCOMPARE(result.detail, path + ": Not a directory");
    if (!previous.isEmpty()) {
        QCOMPARE(readAll(path), previous);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"v1.0.conf"});   // no temporary left
    }
}

// The format of the log: every line, an empty one included, ends in CR LF, and the text is
// Latin-1.
void TestSettingsStore::logFileBytes_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty first line only") << QStringList{""} << QByteArray("\r\n");
    QTest::newRow("start-up lines") << QStringList{"", "TERMINAL TELNET v0.9", "Localhost is lab", "Disconnected"}
                                    << QByteArray("\r\nTERMINAL TELNET v0.9\r\nLocalhost is lab\r\nDisconnected\r\n");
    // The ending is added to whatever the line holds. A CR that is already there stays, so "x"
    // with a CR is followed by CR LF and gives two CRs in a row.
    QTest::newRow("line ending in CR") << QStringList{"", "x\r", ""} << QByteArray("\r\nx\r\r\n\r\n");
    // The accented letter fits into Latin-1 as the byte E9, the euro sign does not and becomes a
    // question mark. The last symbol takes two QChars in a QString but still gives a single
    // question mark.
    QTest::newRow("Latin-1 and beyond") << QStringList{"", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!")}
                                        << QByteArray("\r\ncaf\xe9 ? ?!\r\n");
    QTest::newRow("no lines") << QStringList{} << QByteArray();
}

// Writes over a longer file, so bytes of the old log would show up if it were not replaced
// completely. logFileText() has to give the same bytes without a file.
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

// The message is what the operator sees, and the reason is the system's own error text after the
// path. Three rows fail before anything can be written; only the full disk fails during the
// writing, and its message carries no path.
void TestSettingsStore::logFileFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");   // %1: the log file's path
    QTest::addColumn<QString>("reason");    // the detail for stderr, after the path

    QTest::newRow("directory is a file") << "blocked" << "Cannot create file %1" << "Not a directory";
    QTest::newRow("path is a directory") << "directory" << "Cannot create file %1" << "Is a directory";
    QTest::newRow("read-only directory") << "read-only" << "Cannot create file %1" << "Permission denied";
    QTest::newRow("disk full") << "size-limit" << "Stream write error" << "File too large";
}

// Mirrors unwritableStore() for the log file: the error has to be reported, and where a log of an
// earlier run exists, it must remain whole with no temporary file next to it.
void TestSettingsStore::logFileFailure()
{
    QFETCH(QString, how);
    QFETCH(QString, message);
    QFETCH(QString, reason);
    const QString dir = m_dirs.back()->filePath("bin");
    QString path = dir + "/Kolvane10.log";
    const QByteArray previous = "\r\nthe previous run\r\n";
    // The text comes to 4100 bytes: 2 for the empty line, 4096 letters and 2 for their line
    // ending. That is well past the 1024 bytes allowed in the full-disk row.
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
    // Only some messages have a place for the path, and QString::arg() prints a warning when there
    // is none.
    if (message.contains("%1"))
        message = message.arg(QDir::toNativeSeparators(path));
    QCOMPARE(result.message, message);
    QCOMPARE(result.detail, path + ": " + reason);
    if (how == "read-only" || how == "size-limit") {
        QCOMPARE(readAll(path), previous);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Kolvane10.log"});
    }
}

void TestSettingsStore::byteOrderMark_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");   // empty: the load succeeds

    QTest::newRow("complete file") << kByteOrderMark + completeFile("2323") << QString();
    QTest::newRow("one value") << kByteOrderMark + "[General]\nPort=2323\n" << QString();
    // Keys before the first section belong to [General] in QSettings, so this file means the same
    // as the one with the section line.
    QTest::newRow("value before any section") << kByteOrderMark + "Port=2323\n" << QString();
    QTest::newRow("CR LF lines") << kByteOrderMark + "[General]\r\nPort=2323\r\n" << QString();
    // Nothing is left after the mark, which makes this an empty file: a successful load with
    // defaults.
    QTest::newRow("mark alone") << kByteOrderMark << QString();
    // Only one mark is the file's; a second one is a broken first line, as without the first.
    QTest::newRow("two marks") << kByteOrderMark + kByteOrderMark + "[General]\nPort=2323\n"
                               << "Failed to get data for 'ComPort'";
}

// Compares two loads: QSettings on the file without its mark, and SettingsFile on the file with
// it. Message and fields must agree, so a mark has no effect on the result, whether good or bad.
void TestSettingsStore::byteOrderMark()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    // What QSettings itself makes of the file without its first three bytes.
    GatewaySettings expected = marked();
    freshConfigHome();
    writeAll(settingsFilePath(), file.mid(kByteOrderMark.size()));
    // Goes to loadSettings() directly and leaves SettingsFile out, since the handling of the mark
    // by SettingsFile is what is being compared.
    const StoreResult plain = loadSettings(*openSettingsStore(), expected);
    QCOMPARE(plain.message, message);
    GatewaySettings s = marked();
    const StoreResult result = loadFrom(file, s);
    QCOMPARE(result.message, message);
    QCOMPARE(rendered(s), rendered(expected));
    QCOMPARE(readAll(settingsFilePath()), file);   // the load never writes
    if (!result.ok)
        return;

    // The exit writes the file back without the mark, every value and any unknown key kept.
    GatewaySettings again = marked();
    QVERIFY(loadFrom(file + "Unknown=kept\n", again).ok);
    const StoreResult saved = save(again);
    QVERIFY2(saved.ok && !saved.notOverwritten, qPrintable(saved.message));
    const QByteArray written = readAll(settingsFilePath());
    QVERIFY2(!written.startsWith(kByteOrderMark), written.constData());
    // The added line break lets the search find the key on the first line as well.
    QVERIFY2(("\n" + written).contains("\nUnknown=kept\n"), written.constData());
    GatewaySettings reloaded = marked();
    QVERIFY(loadFrom(written, reloaded).ok);
    QCOMPARE(rendered(reloaded), rendered(s));
}

// Things other than a regular file that can stand at the settings path. The device row goes
// through a symbolic link, so it is the target of the link that is judged, not the link.
void TestSettingsStore::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("FIFO") << "fifo" << "not a regular file (a FIFO)";
    QTest::newRow("directory") << "directory" << "not a regular file (a directory)";
    QTest::newRow("link to a character device") << "device" << "not a regular file (a character device)";
    QTest::newRow("socket") << "socket" << "not a regular file (a socket)";
}

// Such a store must be recognised without opening it in a way that blocks, must not change any
// field, and must not be replaced by the save.
void TestSettingsStore::notARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = settingsFilePath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QByteArray name = QFile::encodeName(path);
    if (kind == "fifo")
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else if (kind == "directory")
        QVERIFY(QDir().mkpath(path));
    else if (kind == "device")
        QVERIFY(QFile::link("/dev/null", path));
    else
        QCOMPARE(::mknod(name.constData(), S_IFSOCK | 0600, 0), 0);

    // Set only after the preparations, and in force until the end of the test, so it covers the
    // load as well as both saves.
    const Deadline deadline(20);
    GatewaySettings s = marked();
    StoreResult result = load(s);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, "Failed to get data for 'ComPort'");
    QCOMPARE(result.detail, path + ": " + reason);
    QVERIFY(s == marked());
    QCOMPARE(m_file->keepCopy(), QString());   // nothing was read, nothing to keep

    // The exit does not write over it: the close is refused, as for any store that cannot be written.
    result = save(s);
    QVERIFY(!result.ok);
    QCOMPARE(result.message, "Failed to set data for 'ComPort'");
    QCOMPARE(result.detail, path + ": " + reason);
    // The object must still be there in its old form. For the device row that includes the link: a
    // save that renamed a new file over it would have turned it into a regular file.
    const QFileInfo after(path);
    QCOMPARE(after.isFile(), false);
    QCOMPARE(after.isSymLink(), kind == "device");
    // QDir::System is needed for FIFOs and sockets to be listed at all. A single entry means that
    // no temporary or lock file was left behind.
    QCOMPARE(QDir(after.absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs
                                                  | QDir::NoDotAndDotDot),
             QStringList{"v1.0.conf"});

    // Once a file takes its place, it holds values this run never read: it is kept as well.
    if (kind == "device")
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(kind == "directory" ? QDir().rmdir(path) : QFile::remove(path));
    writeAll(path, "[General]\nPort=2323\n");
    result = save(s);
    // Keeping a file counts as success with notOverwritten set, so the exit is not held up,
    // whereas the refused save above is an error.
    QVERIFY(result.ok && result.notOverwritten);
    QCOMPARE(readAll(path), QByteArray("[General]\nPort=2323\n"));
}

// What counts is the content compared with the load. A first run leaves an empty file behind, so
// an empty file at exit is unchanged there, while in the "emptied" row it is an edit. A removed
// file holds nothing that could be lost and is simply written again.
void TestSettingsStore::changedOnDisk_data()
{
    QTest::addColumn<QByteArray>("atLoad");      // "<none>": no file
    QTest::addColumn<QByteArray>("atExit");      // written between load and save; "<none>": removed; "<same>": touched only
    QTest::addColumn<QString>("since");          // empty: the save writes; else the message's last word

    const QByteArray valid = completeFile("2323");
    const QByteArray typed = "[General]\nPort=@ByteArray(23)\n";
    QTest::newRow("unchanged") << valid << valid << QString();
    QTest::newRow("touched, same bytes") << valid << QByteArray("<same>") << QString();
    QTest::newRow("edited") << valid << completeFile("4444") << "loaded";
    // Same length, one digit different: a comparison by size would miss this edit.
    QTest::newRow("edited to the same length") << valid << completeFile("2324") << "loaded";
    QTest::newRow("emptied") << valid << QByteArray() << "loaded";
    QTest::newRow("removed") << valid << QByteArray("<none>") << QString();
    QTest::newRow("first run, still empty") << QByteArray("<none>") << QByteArray() << QString();
    QTest::newRow("first run, written meanwhile") << QByteArray("<none>") << valid << "loaded";
    QTest::newRow("damaged, unchanged") << typed << typed << QString();
    QTest::newRow("damaged, mended meanwhile") << typed << valid << "loaded";
}

// Plays a run in which another program touches the file between load and save. An edit from
// outside wins over the values of the run, which are then reported as not written.
void TestSettingsStore::changedOnDisk()
{
    QFETCH(QByteArray, atLoad);
    QFETCH(QByteArray, atExit);
    QFETCH(QString, since);
    const QString path = settingsFilePath();
    if (atLoad != "<none>")
        writeAll(path, atLoad);
    GatewaySettings s = marked();
    const StoreResult loaded = load(s);
    QCOMPARE(loaded.ok, !atLoad.contains("@ByteArray"));
    // A file that could not be loaded is copied aside. keepCopy() returns the path of the copy,
    // which must hold the damaged bytes exactly.
    if (!loaded.ok)
        QCOMPARE(readAll(m_file->keepCopy()), atLoad);

    if (atExit == "<none>") {
        QVERIFY(QFile::remove(path));
    } else if (atExit == "<same>") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A time one minute ahead differs for certain from the one at the load, so this row shows
        // that a new time alone does not stop the save.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    } else {
        QFile::remove(path);   // a new file, as an editor's save makes it
        writeAll(path, atExit);
    }
    const QByteArray before = readAll(path);
    s.port = "from-the-window";
    StoreResult result = save(s);
    QVERIFY(result.ok);
    QCOMPARE(result.notOverwritten, !since.isEmpty());
    if (!since.isEmpty()) {
        QCOMPARE(result.message, "Settings file " + path + " changed on disk since it was " + since + "; not overwritten");
        QCOMPARE(readAll(path), before);
        // A refused save must not take the foreign content as its new point of comparison, or the
        // second close would overwrite what the first one kept.
        QCOMPARE(save(s).notOverwritten, true);   // a second close leaves it too
        return;
    }
    QCOMPARE(result.message, QString());
    QVERIFY(readAll(path).contains("\nPort=from-the-window\n"));

    // The gateway's own write is no change: a close after a refused one writes again. A change
    // after that write is one.
    s.port = "second-close";
    QVERIFY(!save(s).notOverwritten);
    QVERIFY(readAll(path).contains("\nPort=second-close\n"));
    writeAll(path, completeFile("5555"));
    result = save(s);
    QVERIFY(result.notOverwritten);
    // The last word has changed from "loaded" to "saved", because after a successful write the
    // gateway's own bytes are what the file is compared with.
    QCOMPARE(result.message, "Settings file " + path + " changed on disk since it was saved; not overwritten");
    QCOMPARE(readAll(path), completeFile("5555"));
}

void TestSettingsStore::replacedFileKeepsItsPlace()
{
    // A settings file kept elsewhere and linked into place stays linked; its mode stays.
    const QString path = settingsFilePath();
    const QString target = m_dirs.back()->filePath("dotfiles/kolvane.conf");
    writeAll(target, completeFile("2323"));
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(QFile::link(target, path));

    GatewaySettings s = marked();
    QVERIFY(load(s).ok);
    s.port = "4444";
    const StoreResult result = save(s);
    QVERIFY2(result.ok && !result.notOverwritten, qPrintable(result.message + result.detail));
    // Replacing the file under its visible path would have put a regular file in place of the link
    // and left the target out of date. The save has to write to the target instead.
    QVERIFY(QFileInfo(path).isSymLink());
    QVERIFY(readAll(target).contains("\nPort=4444\n"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // The mask removes the file type and keeps the permission bits, which must still be 0600 as
    // set above.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    // Looks in the folder of the target, where a temporary file for a replacement of the target
    // would be.
    QCOMPARE(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"kolvane.conf"});
}

// A file as an administrator writes it: comments of both kinds (the first line one of them), blank
// lines, spacing, its own order, a value the gateway does not know, another section. The save
// changes the lines whose meaning changed, adds the missing values after the last line of
// [General], and leaves every other byte where it was.
void TestSettingsStore::administratorsFileKept()
{
    // Has to survive the save byte for byte. "ComPort = 1" with its blanks is spelled differently
    // from what the save writes, but means the same, so the line must not be touched.
    const QByteArray head = "# lab terminal, bench 3\n"
                            "; owned by configuration management\n"
                            "[General]\n"
                            "  # the line\n"
                            "ComPort = 1\n"
                            "Baudrate=9600\n"
                            "\n"
                            "; the host\n"
                            "Port=2323\n"
                            "Unknown=kept\n";
    // Follows the place where missing values are added. Values put at the end of the file would
    // fall into [Other] and not be found at the next load.
    const QByteArray tail = "\n[Other]\nkey=1\n";
    GatewaySettings s = marked();
    StoreResult result = loadFrom(head + tail, s);
    QVERIFY2(result.ok, qPrintable(result.message + result.detail));
    QCOMPARE(result.notes, QStringList());
    QCOMPARE(s.comPort, 1);
    QCOMPARE(s.baudNumber, 9600);
    QCOMPARE(s.baudrate, 2);   // the item that shows it
    QCOMPARE(s.port, QStringLiteral("2323"));

    result = save(s);
    QVERIFY2(result.ok && !result.notOverwritten, qPrintable(result.message));
    const QByteArray written = readAll(settingsFilePath());
    QVERIFY2(written.startsWith(head) && written.endsWith(tail), written.constData());
    // With the unchanged head and tail taken away, only the lines the save added remain.
    const QByteArray added = written.mid(head.size(), written.size() - head.size() - tail.size());
    // Settings that already have a line must not get a second one. The search for "Port=" covers
    // ComPort= too. The first line break in the search for TermType shows that other settings were
    // added before it.
    QVERIFY2(!added.contains("ComPort") && !added.contains("Baudrate") && !added.contains("Port=")
                 && added.contains("\nTermType=VT100\n") && added.endsWith("\nWidth=80\n"),
             added.constData());

    // The next save with one value changed changes its line alone.
    s.port = "2424";
    s.baudNumber = 0;   // the window's list chosen instead of the stored speed
    QVERIFY(save(s).ok);
    QByteArray expected = written;
    // The line break in front keeps the replacement of Port away from the ComPort line. Baudrate
    // becomes 2 because with baudNumber at 0 the list item is what gets saved.
    expected.replace("\nPort=2323\n", "\nPort=2424\n").replace("\nBaudrate=9600\n", "\nBaudrate=2\n");
    QCOMPARE(readAll(settingsFilePath()), expected);
}

// A value continued on the next line after a backslash spans two lines that the save cannot change
// one by one: the file is written whole instead, and reads back as saved.
void TestSettingsStore::continuedLineStillSaves()
{
    GatewaySettings s = marked();
    // The backslash joins "Port=2" to the welcome text, so only the last line sets the port. An
    // edit line by line would take the second line for the Port setting and change the wrong text.
    QVERIFY(loadFrom("# lab\n[General]\nWelcome%20Msg=one \\\nPort=2\nPort=2323\n", s).ok);
    s.welcomeMsg = "changed";
    const StoreResult saved = save(s);
    QVERIFY2(saved.ok, qPrintable(saved.message + saved.detail));
    GatewaySettings back = marked();
    QVERIFY(loadFrom(readAll(settingsFilePath()), back).ok);
    QCOMPARE(rendered(back), rendered(s));
}

void TestSettingsStore::unknownKeys_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("notes");
    QTest::newRow("one capital wrong") << QByteArray("[General]\nSerialAtStartUp=1\n")
                                       << QStringList{"SerialAtStartUp: no such setting; did you mean SerialAtStartup?"};
    QTest::newRow("a letter missing") << QByteArray("Baudrat=9600\n")
                                      << QStringList{"Baudrat: no such setting; did you mean Baudrate?"};
    // The name is shown decoded, with a blank where the file has %20.
    QTest::newRow("a name with a blank") << QByteArray("[General]\nWelcome%20Message=hi\n")
                                         << QStringList{"Welcome Message: no such setting; did you mean Welcome Msg?"};
    QTest::newRow("nothing near") << QByteArray("[General]\nColour=blue\n") << QStringList{"Colour: no such setting"};
    // A key outside [General] is shown with its section, yet the suggestion is still found for the
    // part after the slash.
    QTest::newRow("another section") << QByteArray("[General]\nPort=23\n[Serial]\nStopbits=2\n")
                                     << QStringList{"Serial/Stopbits: no such setting; did you mean StopBits?"};
    // Shown names are cut after 40 characters, the same length as values in the notes of a load.
    QTest::newRow("a long name, shown cut") << "[General]\n" + QByteArray(100000, 'x') + "=1\n"
                                            << QStringList{QString(40, 'x') + "...: no such setting"};
    // The numbers 10 to 34 make 25 unknown keys. Those up to 29 are the twenty named ones, and the
    // last line counts the remaining 5. Two digits throughout keep the order the same whether
    // sorted by name or by number.
    QByteArray many = "[General]\n";
    QStringList named;
    for (int n = 10; n < 35; ++n) {
        many += "Unknown" + QByteArray::number(n) + "=1\n";
        if (n < 30)
            named << QString("Unknown%1: no such setting").arg(n);
    }
    QTest::newRow("many, the first twenty named") << many << named + QStringList{"and 5 more keys the gateway has no setting for"};
}

// Named with the setting most likely meant, and never added beside by a save.
void TestSettingsStore::unknownKeys()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, notes);
    GatewaySettings s = marked();
    const StoreResult result = loadFrom(file, s);
    QVERIFY(result.ok);
    // Unknown keys have a list of their own and leave the notes about values empty. They do not
    // make the load fail.
    QCOMPARE(result.unknownKeys, notes);
    QCOMPARE(result.notes, QStringList());
    QVERIFY(save(s).ok);
    const QByteArray written = readAll(settingsFilePath());
    // Takes the key out of the first note: "Serial/Stopbits: no such..." is cut at the colon and
    // after the slash to Stopbits, and a blank becomes %20 again. The count is case-sensitive, so
    // a StopBits= line added by the save is not counted. A name that was cut in its note cannot be
    // searched for and is skipped.
    if (!notes.front().contains("..."))
        QCOMPARE(written.count(notes.front().section(':', 0, 0).section('/', -1).toLatin1().replace(" ", "%20") + "="), 1);
}

// Without a window nobody can correct a setting, so the rules are stricter than for a load:
// replaced values, missing choices and a closed serial link are all problems. An unknown key is
// not.
void TestSettingsStore::headlessProblems_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("problems");
    const QByteArray opens = "[General]\nSerialAtStartup=1\n";
    QTest::newRow("fit") << opens << QStringList();
    QTest::newRow("fit, a speed by number") << opens + "Baudrate=921600\n" << QStringList();
    QTest::newRow("fit with an unknown key") << opens + "Colour=blue\n" << QStringList();
    QTest::newRow("empty: nothing to open")
        << QByteArray() << QStringList{"SerialAtStartup=0 (or missing): without a window nothing would open the serial link; it must be 1"};
    QTest::newRow("a value outside its list") << opens + "Parity=7\n"
                                              << QStringList{"Parity=7 is outside 0..4; the list has no selection"};
    // The problems come in load order, not in the order of the file: KeyBoard is read before
    // StopBits although it stands after it here.
    QTest::newRow("a value not a number") << opens + "StopBits=two\nKeyBoard=yes\n"
                                          << QStringList{"KeyBoard=yes is not a number; the default 0 is used",
                                                         "StopBits=two is not a number; the default 1 is used"};
    // A load accepts -1 without a note as "no selection", so this has to be found by looking at
    // the settings and not at the notes.
    QTest::newRow("no speed chosen")
        << opens + "Baudrate=-1\n"
        << QStringList{"Baudrate=-1 chooses no speed; it may be an item 0..14 or a speed of 50 bits/s or more"};
    QTest::newRow("no port chosen") << opens + "ComPort=-1\n" << QStringList{"ComPort=-1 chooses no COM port; it may be 0..3"};
    // {file} is filled in by the test, as the temporary path of the row is not known while the
    // rows are being built.
    QTest::newRow("not valid INI text")
        << QByteArray("[General\nSerialAtStartup=1\n")
        << QStringList{"Failed to get data for 'ComPort': {file}: is not valid INI text; ComPort may be lost in it"};
    QTest::newRow("a typed value")
        << opens + "Port=@ByteArray(23)\n"
        << QStringList{"Invalid data type for 'Port': {file}: Port holds a value of a type of its own, not text"};
}

void TestSettingsStore::headlessProblems()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, problems);
    GatewaySettings s = marked();
    freshConfigHome();
    // Has to follow freshConfigHome(), which changes the path that settingsFilePath() gives.
    for (QString& problem : problems)
        problem.replace("{file}", settingsFilePath());
    writeAll(settingsFilePath(), file);
    SettingsFile settings;
    // Uses a SettingsFile of its own instead of load(), because it must be set to read-only before
    // it loads.
    settings.setReadOnly(true);
    const StoreResult result = settings.load(s);
    // The leading :: is needed: inside this class the plain name means the test method, which
    // hides the free function.
    QCOMPARE(::headlessProblems(result, s), problems);
    QCOMPARE(readAll(settingsFilePath()), file);
}

void TestSettingsStore::settingsFileOverride()
{
    const QString perUser = settingsFilePath();
    const QString elsewhere = m_dirs.back()->filePath("etc/kolvane/COM1.conf");
    // Port can be loaded, TermType holds a typed value. The load therefore stops halfway, and the
    // test can follow the damaged copy and the save at the chosen path as well.
    writeAll(elsewhere, "[General]\nPort=2323\n@ByteArray=x\nTermType=@ByteArray(x)\n");
    QVERIFY(QDir::setCurrent(m_dirs.back()->path()));
    setSettingsFilePath("etc/kolvane/COM1.conf");   // relative: from the current directory
    // The directory changes again after the path was set. A relative path that was resolved only
    // when used would now point below the root directory.
    QVERIFY(QDir::setCurrent("/"));
    QCOMPARE(settingsFilePath(), elsewhere);
    QCOMPARE(settingsDirectory(), QFileInfo(elsewhere).absolutePath());
    QCOMPARE(openSettingsStore()->fileName(), elsewhere);

    GatewaySettings s = marked();
    StoreResult result = load(s);
    QCOMPARE(result.message, "Invalid data type for 'TermType'");
    QCOMPARE(result.detail, elsewhere + ": TermType holds a value of a type of its own, not text");
    QCOMPARE(s.port, "2323");
    QCOMPARE(m_file->keepCopy(), elsewhere + ".damaged");
    QCOMPARE(keepCopyOfStore(), elsewhere + ".damaged");
    result = save(s);
    QVERIFY(result.ok && !result.notOverwritten);
    // The load stopped at TermType and left the value from marked() in place, so that is what the
    // save writes over the typed one.
    QVERIFY(readAll(elsewhere).contains("TermType=design-term"));
    // Checks the folder, not just the file: even creating an empty per-user directory would show
    // that the override was not followed everywhere.
    QVERIFY(!QFileInfo::exists(QFileInfo(perUser).absolutePath()));   // the per-user store is never touched

    setSettingsFilePath({});
    QCOMPARE(settingsFilePath(), perUser);
}

// The log belongs beside the executable if that folder can be written to, otherwise below the
// user's state directory. A folder that is missing and one that is read-only are treated alike.
void TestSettingsStore::logFilePlace()
{
    const QString state = m_dirs.back()->filePath("state");
    qputenv("XDG_STATE_HOME", state.toLocal8Bit());
    const QString stateLog = state + "/Hadrell/Kolvane/Kolvane10.log";
    const QString bin = m_dirs.back()->filePath("bin");
    QVERIFY(QDir().mkpath(bin));

    QCOMPARE(defaultLogFilePath(bin), bin + "/Kolvane10.log");
    QCOMPARE(defaultLogFilePath(bin + "/missing"), stateLog);
    if (!isRoot()) {
        // Lives only to the end of this block, so the folder is writable again for the rest of the
        // test and for its removal.
        const ReadOnlyDir readOnly(bin);
        QCOMPARE(defaultLogFilePath(bin), stateLog);
    }
    qputenv("XDG_STATE_HOME", "relative/state");   // to be ignored, as an unset one
    QCOMPARE(defaultLogFilePath(bin + "/missing"), QDir::homePath() + "/.local/state/Hadrell/Kolvane/Kolvane10.log");
    qputenv("XDG_STATE_HOME", state.toLocal8Bit());

    // The test's own folder is writable: the log stays beside the executable, as specified.
    QCOMPARE(logFilePath(), QCoreApplication::applicationDirPath() + "/Kolvane10.log");
    QVERIFY(logFileBesideExecutable());
    // A path chosen explicitly wins over both default places, and then the log no longer counts as
    // lying beside the executable.
    setLogFilePath(m_dirs.back()->filePath("chosen.log"));
    QCOMPARE(logFilePath(), m_dirs.back()->filePath("chosen.log"));
    QVERIFY(!logFileBesideExecutable());

    // The state folders are made on the way; the bytes are the log's as anywhere else.
    const StoreResult result = writeLogFile(stateLog, {"", "line"});
    QVERIFY2(result.ok, qPrintable(result.detail));
    QCOMPARE(readAll(stateLog), QByteArray("\r\nline\r\n"));
    // cleanup() does not reset this variable, so the test takes it out of the environment itself.
    qunsetenv("XDG_STATE_HOME");
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settings_store.moc"

void TestSettingsStore::terminalCharset_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("detail");       // empty: the load succeeds
    QTest::addColumn<QByteArray>("savedLine");  // empty: the save leaves the value out

    // A missing key and an empty one load as the same empty text but are saved differently: the
    // save does not add a key that was absent, and it keeps an empty line that was there.
    QTest::newRow("missing: bytes unchanged") << QByteArray("[General]\nPort=23\n") << "" << "" << QByteArray();
    QTest::newRow("empty, kept in the file") << QByteArray("[General]\nTerminalCharset=\n") << "" << ""
                                             << QByteArray("TerminalCharset=");
    QTest::newRow("VT100") << QByteArray("[General]\nTerminalCharset=VT100\n") << "VT100" << ""
                           << QByteArray("TerminalCharset=VT100");
    QTest::newRow("an iconv set") << QByteArray("[General]\nTerminalCharset=ISO-8859-15\n") << "ISO-8859-15" << ""
                                  << QByteArray("TerminalCharset=ISO-8859-15");
    // A refused name leaves the field at the value the caller passed in, here design-charset, like
    // any other value at which a load stops.
    QTest::newRow("unknown") << QByteArray("[General]\nTerminalCharset=KLINGON-1\n") << "design-charset"
                             << "TerminalCharset 'KLINGON-1' is not a character set this system knows" << QByteArray();
    // The system knows this set, but it is refused for another reason: beyond ASCII its characters
    // take more than one byte.
    QTest::newRow("several bytes a character") << QByteArray("[General]\nTerminalCharset=UTF-8\n") << "design-charset"
        << "TerminalCharset 'UTF-8' is not a set of single bytes that keeps ASCII as it is" << QByteArray();
}

// An unusable name fails the load as a value of the wrong type does: the operator learns which value,
// stderr why. A usable one comes back at the next start.
void TestSettingsStore::terminalCharset()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, loaded);
    QFETCH(QString, detail);
    QFETCH(QByteArray, savedLine);

    GatewaySettings s = marked();
    // marked() does not set this field and rendered() does not show it, so it gets its starting
    // value here and is compared directly.
    s.terminalCharset = "design-charset";
    StoreResult result = loadFrom(file, s);
    QCOMPARE(s.terminalCharset, loaded);
    if (!detail.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("Invalid data type for 'TerminalCharset'"));
        QVERIFY2(result.detail.endsWith(detail), qPrintable(result.detail));
        // The operator's message names only the setting; the path of the file has to be found in
        // the detail.
        QVERIFY2(result.detail.contains(settingsFilePath()), qPrintable(result.detail));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(s.port, QStringLiteral("23"));   // the values before it loaded as usual

    result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    const QByteArray saved = readAll(settingsFilePath());
    // In the row with the missing key the field is empty, and the save must not introduce the key.
    if (savedLine.isEmpty())
        QVERIFY2(!saved.contains("TerminalCharset"), saved.constData());
    else
        QVERIFY2(saved.contains("\n" + savedLine + "\n"), saved.constData());

    // Emptied in the window: the file's value goes empty too, not left at the old name.
    s.terminalCharset.clear();
    result = save(s);
    QVERIFY2(result.ok, qPrintable(result.message));
    const QByteArray emptied = readAll(settingsFilePath());
    // Two outcomes again: a file that has the key must show it empty, since leaving the old line
    // would bring the old set back at the next start, and a file without it must stay without it.
    QVERIFY2(savedLine.isEmpty() ? !emptied.contains("TerminalCharset") : emptied.contains("\nTerminalCharset=\n"),
             emptied.constData());
}
