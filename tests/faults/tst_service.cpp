// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The gateway as a service manager and its administrator meet it: the real executable, its command
// line, its voice on stderr, its exit statuses, a settings file of its own, where its log file goes,
// its fast speeds, and the prompt's DEL.
#include "FaultRig.h"
#include "ScriptedHost.h"
#include "TerminalPty.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The environment of a machine without a display: nothing chooses a platform for Qt.
QProcessEnvironment noDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// The first of `expected` that is not a line of `err` ("kolvane: " + the text), each after the one
// before it; empty when all are there in that order.
QByteArray missingLine(const QByteArray& err, const QByteArrayList& expected)
{
    const QByteArrayList lines = err.split('\n');
    qsizetype at = 0;
    for (const QByteArray& text : expected) {
        const QByteArray line = "kolvane: " + text;
        while (at < lines.size() && lines[at] != line)
            ++at;
        if (at == lines.size())
            return line;
        ++at;
    }
    return {};
}

// Another program that holds the device open and took no lock, as a getty does: sleep, with the
// device as its standard input. Killed and reaped with the object.
class DeviceHolder {
public:
    explicit DeviceHolder(const QString& device)
    {
        const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 0);
        char program[] = "sleep", seconds[] = "60";
        char* argv[] = {program, seconds, nullptr};
        if (::posix_spawnp(&m_pid, "sleep", &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
    }
    ~DeviceHolder()
    {
        if (m_pid > 0 && ::kill(m_pid, SIGKILL) == 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A folder the gateway may not write, as an installed gateway finds /usr/bin. Root is not stopped by
// permissions, so as root the folder becomes a read-only bind mount in a mount namespace of this
// thread (a gateway started from here inherits it), as ProtectSystem= makes /usr for a unit.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path) : m_path(QFile::encodeName(path))
    {
        if (::geteuid() != 0) {
            m_chmodded = ::chmod(m_path.constData(), 0555) == 0;
            finish();
            return;
        }
        m_savedNamespace = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_savedNamespace < 0 || ::unshare(CLONE_NEWNS) != 0) {
            m_why = "no private mount namespace here (unshare needs CAP_SYS_ADMIN): " + QByteArray(std::strerror(errno));
            return;
        }
        m_unshared = true;
        // Private first, or the mounts would show through to the system's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            m_why = "cannot make a read-only bind mount: " + QByteArray(std::strerror(errno));
            return;
        }
        finish();
    }
    ~ReadOnlyFolder()
    {
        if (m_chmodded)
            ::chmod(m_path.constData(), 0755);
        // Leaving the namespace drops its mounts with it.
        if (m_unshared && ::setns(m_savedNamespace, CLONE_NEWNS) != 0)
            qWarning("ReadOnlyFolder: still in the private namespace (%s)", std::strerror(errno));
        if (m_savedNamespace >= 0)
            ::close(m_savedNamespace);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool isActive() const { return m_active; }
    QByteArray why() const { return m_why; }

private:
    void finish()
    {
        m_active = ::access(m_path.constData(), W_OK) != 0;
        if (!m_active && m_why.isEmpty())
            m_why = "the folder " + m_path + " stays writable";
    }

    QByteArray m_path;
    QByteArray m_why;
    int m_savedNamespace = -1;
    bool m_unshared = false;
    bool m_chmodded = false;
    bool m_active = false;
};

enum class Device { Free, HeldByAnother };

} // namespace

Q_DECLARE_METATYPE(Device)

class ServiceTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QFile::remove(settingsFilePath()); }
    void optionsBeforeAnything_data();
    void optionsBeforeAnything();
    void noDisplayFallsBackToHeadless();
    void withoutRuntimeDirectory();
    void voiceOnStandardError_data();
    void voiceOnStandardError();
    void unusableSettingsFile_data();
    void unusableSettingsFile();
    void headlessStartWithoutItsDevice_data();
    void headlessStartWithoutItsDevice();
    void configFileOfItsOwn();
    void editedFileIsKept();
    void logFileWhereItCanBeWritten_data();
    void logFileWhereItCanBeWritten();
    void fastSpeedsReachTheLine_data();
    void fastSpeedsReachTheLine();
    void delEditsWhenAsked_data();
    void delEditsWhenAsked();
};

void ServiceTest::optionsBeforeAnything_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("--config <file>") << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QByteArray("--headless") << QByteArray();
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("kolvane 1.0\n") << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray() << QByteArray("Unknown option 'bogus'");
    QTest::newRow("stray argument") << QStringList{"COM1"} << 2 << QByteArray() << QByteArray("unexpected argument 'COM1'");
    QTest::newRow("--config without a file") << QStringList{"--config"} << 2 << QByteArray() << QByteArray("Missing value");
}

// No window, device or settings file is touched, and no display is needed.
void ServiceTest::optionsBeforeAnything()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess gateway;
    gateway.setProcessEnvironment(noDisplay());
    gateway.start(QStringLiteral(KOLVANE_EXECUTABLE), arguments);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.exitCode(), status);
    const QByteArray stdOut = gateway.readAllStandardOutput();
    const QByteArray stdErr = gateway.readAllStandardError();
    QVERIFY2(stdOut.contains(out), stdOut.constData());
    QVERIFY2(stdErr.contains(err), stdErr.constData());
    if (status == 2)
        QVERIFY(stdErr.contains("Usage:"));
    QVERIFY(!QFile::exists(settingsFilePath()));
}

void ServiceTest::noDisplayFallsBackToHeadless()
{
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setProcessEnvironment(noDisplay());
    gateway.start();
    QVERIFY(gateway.waitForStandardError("kolvane: no display found: running headless", 5000));
    // Every status-log line on stderr too, and the reason a start without a window cannot go on:
    // with no settings file nothing opens the link.
    QVERIFY(gateway.waitForStandardError("kolvane: Initializing environment variables\n", 5000));
    QVERIFY(gateway.waitForExit(10000));
    const QByteArray err = gateway.standardError();
    QVERIFY2(err.contains("kolvane: settings: SerialAtStartup=0 (or missing)"), err.constData());
    QVERIFY(err.contains("settings file " + QFile::encodeName(settingsFilePath()) + ": 1 problem to fix"));
    QCOMPARE(gateway.process().exitCode(), 78);
    QVERIFY(!QFile::exists(settingsFilePath()));   // not even created
}

// Started as root is from cron or sudo, with no XDG_RUNTIME_DIR: stderr holds the gateway's own
// lines and nothing else, and a pty device is published where it is without that variable.
void ServiceTest::withoutRuntimeDirectory()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("COM3.conf"));
    QVERIFY(writeFile(config, "[General]\nComPort=2\nComDevice3=pty\nSerialAtStartup=1\n"));
    QProcessEnvironment environment = noDisplay();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setProcessEnvironment(environment);
    gateway.process().setArguments({QStringLiteral("--config"), config});
    QVERIFY2(gateway.start(), gateway.standardError().constData());
    const QByteArray published = "COM3 terminal device: /tmp/kolvane-" + QByteArray::number(::getuid()) + "/COM3\n";
    QVERIFY2(gateway.waitForStandardError(published, 10000), gateway.standardError().constData());
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    for (const QByteArray& line : gateway.standardError().split('\n'))
        QVERIFY2(line.isEmpty() || line.startsWith("kolvane: "), line.constData());
}

void ServiceTest::voiceOnStandardError_data()
{
    QTest::addColumn<QByteArray>("settings");      // the whole file; {device} is the terminal's pty
    QTest::addColumn<Device>("device");
    QTest::addColumn<QByteArrayList>("lines");     // in order; {device}, {holder}: the holder's pid, {file}
    QTest::addColumn<int>("status");               // 0: runs until stopped; else it ends by itself with it
    QTest::addColumn<QByteArray>("absent");        // in no line

    const QByteArray onPty = "[General]\nComPort=1\nComDevice2={device}\nSerialAtStartup=1\n";
    const QByteArray notOpened = "the serial link did not open at start-up; ending with exit status 1";
    const QByteArray configError = "settings file {file}: 1 problem to fix; ending with exit status 78 (a configuration error)";
    QTest::newRow("start-up") << onPty << Device::Free
                              << QByteArrayList{"TERMINAL TELNET v0.9", "Initializing environment variables",
                                                "Serial connection established to COM2"}
                              << 0 << QByteArray("settings:");
    // A USB adapter not plugged in yet: waited for, not a failure.
    QTest::newRow("missing device")
        << QByteArray("[General]\nComPort=1\nComDevice2=/dev/kolvane-test-absent\nSerialAtStartup=1\n") << Device::Free
        << QByteArrayList{"Initializing environment variables", "COM2: waiting for /dev/kolvane-test-absent"}
        << 0 << QByteArray("Serial connection to COM2 failed.");
    QTest::newRow("device another process holds, no lock file")
        << onPty << Device::HeldByAnother
        << QByteArrayList{"Serial connection to COM2 failed.", "serial link: {device}: held by process {holder} (sleep)",
                          notOpened}
        << 1 << QByteArray("established");
    // Configuration errors: nothing opened, the file neither moved aside nor rewritten, 78.
    QTest::newRow("damaged file")
        << QByteArray("[General\nComPort=1\nComDevice2={device}\nSerialAtStartup=1\n") << Device::Free
        << QByteArrayList{"{file}: is not valid INI text; Baudrate may be lost in it",
                          "Kolvane v1.0: Failed to get data for 'Baudrate'.", configError}
        << 78 << QByteArray("kept as");
    QTest::newRow("value out of range") << onPty + "Parity=7\n" << Device::Free
                                        << QByteArrayList{"settings: Parity=7 is outside 0..4; the list has no selection",
                                                          configError}
                                        << 78 << QByteArray("established");
    QTest::newRow("value not a number") << onPty + "DataBits=eight\n" << Device::Free
                                        << QByteArrayList{"settings: DataBits=eight is not a number; the default 3 is used",
                                                          configError}
                                        << 78 << QByteArray("established");
}

// What the journal of a service shows, line by line: each status-log line, and the reason behind a
// failure that the status log leaves out. Every run ends with the orderly shut-down.
void ServiceTest::voiceOnStandardError()
{
    QFETCH(QByteArray, settings);
    QFETCH(Device, device);
    QFETCH(QByteArrayList, lines);
    QFETCH(int, status);
    QFETCH(QByteArray, absent);
    const bool keepsRunning = status == 0;

    TerminalPty terminal;
    QVERIFY(terminal.isOpen());
    std::optional<DeviceHolder> holder;
    if (device == Device::HeldByAnother) {
        holder.emplace(terminal.slavePath());
        QVERIFY(holder->pid() > 0);
    }
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("COM2.conf"));
    const auto fill = [&](QByteArray text) {
        return text.replace("{device}", QFile::encodeName(terminal.slavePath()))
            .replace("{holder}", QByteArray::number(holder ? holder->pid() : 0))
            .replace("{file}", QFile::encodeName(config));
    };
    const QByteArray written = fill(settings);
    QVERIFY(writeFile(config, written));
    for (QByteArray& line : lines)
        line = fill(line);
    lines << "Serial connection to COM2 closed.";

    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    gateway.start();
    if (keepsRunning) {
        QVERIFY2(gateway.waitForStandardError("kolvane: " + lines[lines.size() - 2] + '\n', 10000),
                 gateway.standardError().constData());
        gateway.signal(SIGTERM);
    }
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), status);
    const QByteArray err = gateway.standardError();
    const QByteArray missing = missingLine(err, lines);
    QVERIFY2(missing.isEmpty(), (missing + " is missing in:\n" + err).constData());
    QVERIFY2(!err.contains(absent), err.constData());
    QCOMPARE(fileBytes(config), written);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"COM2.conf"});
}

// --config naming something that is no settings file the gateway can read: the file and its reason
// are named, the exit is blamed on it, and no text names an empty port.
void ServiceTest::unusableSettingsFile_data()
{
    QTest::addColumn<QString>("kind");              // what --config names
    QTest::addColumn<QByteArrayList>("lines");      // in order; {file}: what --config names
    const QByteArray noPort = "(no COM port selected)";
    const QByteArrayList loadEnds{"Kolvane v1.0: Failed to get data for 'ComPort'.",
                                  "settings file {file}: 1 problem to fix; ending with exit status 78 (a configuration error)",
                                  "Serial connection to " + noPort + " closed."};
    QTest::newRow("a directory") << "directory" << QByteArrayList{"{file}: not a regular file (a directory)"} + loadEnds;
    QTest::newRow("a FIFO") << "fifo" << QByteArrayList{"{file}: not a regular file (a FIFO)"} + loadEnds;
    QTest::newRow("a file it may not read") << "unreadable" << QByteArrayList{"{file}: Permission denied"} + loadEnds;
    QTest::newRow("a COM port out of range") << "comport"
        << QByteArrayList{"settings: ComPort=9 is outside 0..3; the list has no selection",
                          "settings file {file}: 1 problem to fix; ending with exit status 78 (a configuration error)",
                          "Serial connection to " + noPort + " closed."};
}

void ServiceTest::unusableSettingsFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArrayList, lines);
    if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
        QSKIP("root reads a file of mode 000");
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("COM2.conf"));
    const QByteArray path = QFile::encodeName(config);
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(config));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    else if (kind == QLatin1String("unreadable"))
        QVERIFY(writeFile(config, "[General]\n") && ::chmod(path.constData(), 0) == 0);
    else
        QVERIFY(writeFile(config, "[General]\nComPort=9\nSerialAtStartup=1\n"));
    for (QByteArray& line : lines)
        line.replace("{file}", path);

    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    gateway.start();
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), 78);   // a configuration error, not a missing device
    const QByteArray err = gateway.standardError();
    const QByteArray missing = missingLine(err, lines);
    QVERIFY2(missing.isEmpty(), (missing + " is missing in:\n" + err).constData());
    QVERIFY2(!err.contains("to  ") && !err.contains("to .") && !err.contains(" )"), err.constData());
}

void ServiceTest::headlessStartWithoutItsDevice_data()
{
    QTest::addColumn<QString>("kind");             // what ComDevice2 names
    QTest::addColumn<QByteArrayList>("lines");     // in order; {device}: the path
    QTest::addColumn<int>("status");               // 0: waits until stopped; else it ends by itself with it
    QTest::newRow("missing: waited for, as a late USB adapter")
        << "missing" << QByteArrayList{"COM2: waiting for {device}"} << 0;
    // A device that is there but cannot be used does not get better by waiting: a supervisor's
    // Restart=on-failure takes over.
    QTest::newRow("not a terminal: exit 1")
        << "file" << QByteArrayList{"Serial connection to COM2 failed.", "serial link: {device}: not a terminal device",
                                    "the serial link did not open at start-up; ending with exit status 1"} << 1;
    QTest::newRow("permission denied: exit 1")
        << "unreadable" << QByteArrayList{"Serial connection to COM2 failed.", "serial link: {device}: Permission denied",
                                          "the serial link did not open at start-up; ending with exit status 1"} << 1;
}

void ServiceTest::headlessStartWithoutItsDevice()
{
    QFETCH(QString, kind);
    QFETCH(QByteArrayList, lines);
    QFETCH(int, status);
    if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
        QSKIP("root opens a file of mode 000");
    QTemporaryDir dir;
    const QString device = kind == QLatin1String("missing") ? QStringLiteral("/dev/kolvane-test-absent")
                                                            : dir.filePath(QStringLiteral("ttyUSB0"));
    if (kind != QLatin1String("missing"))
        QVERIFY(writeFile(device, {}));
    if (kind == QLatin1String("unreadable"))
        QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0), 0);
    for (QByteArray& line : lines)
        line.replace("{device}", QFile::encodeName(device));
    lines << "Serial connection to COM2 closed.";   // the orderly shut-down ran

    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", device}, {"SerialAtStartup", "1"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless")});
    gateway.start();
    if (status == 0) {
        QVERIFY2(gateway.waitForStandardError("kolvane: " + lines.first() + '\n', 10000), gateway.standardError().constData());
        QTest::qWait(1000);
        QVERIFY2(gateway.running(), gateway.standardError().constData());   // waiting, not ending
        gateway.signal(SIGTERM);
    }
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process().exitCode(), status);
    const QByteArray err = gateway.standardError();
    const QByteArray missing = missingLine(err, lines);
    QVERIFY2(missing.isEmpty(), (missing + " is missing in:\n" + err).constData());
    if (status == 0)
        QVERIFY2(!err.contains("failed") && !err.contains("exit status"), err.constData());
}

void ServiceTest::configFileOfItsOwn()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("COM2.conf"));
    const QByteArray written = "[General]\nComPort=1\nComDevice2=pty\nSerialAtStartup=1\nPort=2323\n";
    QVERIFY(writeFile(config, written));
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    // A pty folder of its own: other tests may publish a COM2 of theirs at the same time.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());
    QVERIFY2(gateway.waitForStandardError("Serial connection established to COM2", 5000), gateway.standardError().constData());
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(fileBytes(config), written);          // without a window the file is only read
    QVERIFY(!QFile::exists(settingsFilePath()));   // the per-user file never touched
}

void ServiceTest::editedFileIsKept()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("kolvane.conf"));
    const QByteArray first = "[General]\nComPort=1\nComDevice2=pty\nSerialAtStartup=1\nPort=2323\n";
    QVERIFY(writeFile(config, first));
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    gateway.process().setArguments({QStringLiteral("--headless"), QStringLiteral("--config"), config});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    gateway.process().setProcessEnvironment(environment);
    QVERIFY(gateway.start());
    QVERIFY(gateway.waitForStandardError("Serial connection established to COM2", 5000));   // start-up has read the file
    const QByteArray edited = first + "Port=2424\n";
    QVERIFY(writeFile(config, edited));   // the administrator's edit while it runs
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
    QCOMPARE(fileBytes(config), edited);
}

void ServiceTest::logFileWhereItCanBeWritten_data()
{
    QTest::addColumn<bool>("folderReadOnly");    // the executable's folder
    QTest::addColumn<QString>("stateHome");      // XDG_STATE_HOME, or empty for none; {dir} the test's folder
    QTest::addColumn<QString>("logFileOption");  // --log-file, or empty for none
    QTest::addColumn<QString>("expected");       // where the log file goes; {bin} the executable's folder
    QTest::newRow("folder writable: beside the executable, as specified")
        << false << "{dir}/state" << QString() << "{bin}/Kolvane10.log";
    QTest::newRow("folder read-only: XDG_STATE_HOME")
        << true << "{dir}/state" << QString() << "{dir}/state/Hadrell/Kolvane/Kolvane10.log";
    QTest::newRow("folder read-only, no XDG_STATE_HOME: ~/.local/state")
        << true << QString() << QString() << "{dir}/home/.local/state/Hadrell/Kolvane/Kolvane10.log";
    QTest::newRow("--log-file") << true << "{dir}/state" << "{dir}/chosen/gateway.log" << "{dir}/chosen/gateway.log";
}

// An installed gateway (/usr/bin) with SaveLog on: the log goes where it can be written, and the
// status log names that path once.
void ServiceTest::logFileWhereItCanBeWritten()
{
    QFETCH(bool, folderReadOnly);
    QFETCH(QString, stateHome);
    QFETCH(QString, logFileOption);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/kolvane");
    QVERIFY(QFile::copy(QStringLiteral(KOLVANE_EXECUTABLE), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const auto fill = [&](QString text) { return text.replace("{dir}", dir.path()).replace("{bin}", bin); };
    expected = fill(expected);
    const QString config = dir.filePath(QStringLiteral("kolvane.conf"));
    QVERIFY(writeFile(config, "[General]\nSaveLog=1\n"));
    QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--config"), config};
    if (!logFileOption.isEmpty())
        arguments << QStringLiteral("--log-file") << fill(logFileOption);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    if (!stateHome.isEmpty())
        environment.insert(QStringLiteral("XDG_STATE_HOME"), fill(stateHome));

    std::optional<ReadOnlyFolder> readOnly;
    if (folderReadOnly) {
        readOnly.emplace(bin);
        if (!readOnly->isActive())
            QSKIP(readOnly->why().constData());
    }
    GatewayProcess gateway(program);
    gateway.process().setArguments(arguments);
    gateway.process().setProcessEnvironment(environment);
    gateway.start();
    // The file opens nothing: the start ends by itself, through the orderly shut-down that saves the log.
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 78);
    readOnly.reset();

    const QByteArray err = gateway.standardError();
    const QByteArray named = "kolvane: Log file is " + QFile::encodeName(expected) + '\n';
    QCOMPARE(err.count(named), expected.startsWith(bin) ? 0 : 1);   // beside the executable, as ever: no word
    QVERIFY2(fileBytes(expected).startsWith("\r\nTERMINAL TELNET v0.9\r\n"), err.constData());
    QCOMPARE(QFile::exists(bin + QStringLiteral("/Kolvane10.log")), expected.startsWith(bin));
}

void ServiceTest::fastSpeedsReachTheLine_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<uint>("lineSpeed");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("item 7: 57600") << 7 << uint(B57600) << QByteArray("57600,57600");
    QTest::newRow("item 8: 115200") << 8 << uint(B115200) << QByteArray("115200,115200");
    QTest::newRow("item 9: 300, after the first nine") << 9 << uint(B300) << QByteArray("300,300");
}

// 57600 and 115200 are items 7 and 8 of the speed list: the line runs at the speed chosen, and the
// host asking for the terminal speed (TSPEED SEND) is told that speed.
void ServiceTest::fastSpeedsReachTheLine()
{
    QFETCH(int, item);
    QFETCH(uint, lineSpeed);
    QFETCH(QByteArray, answer);

    TerminalPty terminal;
    ScriptedHost host;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}, {"Baudrate", QString::number(item)},
                         {"HandShake", "0"}, {"SerialAtStartup", "1"}});
    GatewayProcess gateway(QStringLiteral(KOLVANE_EXECUTABLE));
    QVERIFY(gateway.start());
    QVERIFY(terminal.takeUntil("TELNET >", 10000).endsWith("TELNET >"));

    const int slave = ::open(QFile::encodeName(terminal.slavePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    termios line {};
    QCOMPARE(::tcgetattr(slave, &line), 0);
    ::close(slave);
    QCOMPARE(uint(::cfgetospeed(&line)), lineSpeed);
    QCOMPARE(uint(::cfgetispeed(&line)), lineSpeed);

    QVERIFY(terminal.type("open 127.0.0.1:" + QByteArray::number(host.port()) + "\r"));
    QVERIFY(host.waitForClient(10000));
    host.send("\xff\xfd\x20" "\xff\xfa\x20\x01\xff\xf0");   // DO TSPEED, SB TSPEED SEND SE
    // WILL TSPEED, then SB TSPEED IS speed,speed SE
    const QByteArray replies = QByteArray("\xff\xfb\x20\xff\xfa\x20\x00", 7) + answer + "\xff\xf0";
    host.waitForReceived(int(replies.size()), 5000);
    QCOMPARE(host.received().toHex(' '), replies.toHex(' '));

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit(10000));
    QCOMPARE(gateway.process().exitCode(), 0);
}

void ServiceTest::delEditsWhenAsked_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QByteArray>("echo");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("not stored: DEL is a character") << QString() << QByteArray("ab\x7f") << QByteArray("ab\x7f");
    QTest::newRow("0: DEL is a character") << "0" << QByteArray("ab\x7f") << QByteArray("ab\x7f");
    QTest::newRow("1: DEL edits") << "1" << QByteArray("ab\b \b") << QByteArray("a");
}

void ServiceTest::delEditsWhenAsked()
{
    QFETCH(QString, stored);
    QFETCH(QByteArray, echo);
    QFETCH(QByteArray, line);
    TerminalPty pty;
    QMap<QString, QString> settings{{"ComPort", "1"}, {"ComDevice2", pty.slavePath()}, {"HandShake", "0"}};
    if (!stored.isEmpty())
        settings.insert(QStringLiteral("DelIsBackspace"), stored);
    writeStoredSettings(settings);
    auto form = startGateway();
    form->ConnectSerialClick();
    QVERIFY(pty.takeUntil("TELNET >").endsWith("TELNET >"));
    pty.type("ab\x7f");
    QCOMPARE(pty.takeCount(int(echo.size())), echo);
    QCOMPARE(form->commandLine(), line);
    QVERIFY(form->close());
    QCOMPARE(storedValue(QStringLiteral("DelIsBackspace")), stored);   // written back only when it was there
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    ServiceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_service.moc"
