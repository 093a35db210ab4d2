// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// TForm1: the gateway's one window and its controller.
//
// The window owns the components (the serial port, the socket, the system information), every
// control, and the four fields of gateway state. Its handlers keep the captions, cursors and
// status-log lines, and forward the work to the objects below it:
//   SerialLink     (serial/)  the port's settings, the link's texts, where the terminal's bytes go
//   TelnetSession  (telnet/)  a telnet session's life: connect, filter, relay, texts, close
//   SshSession     (ssh/)     the other kind of session, opened by "ssh [user@]host[:port]"
// Both sessions have one shape (common/Session.h): the window opens one with the terminal profile
// read from the telnet page, routes the terminal's bytes to whichever takes them
// (routeTerminalInput) and hears in one place when a session starts and ends.
//   HiddenMode     (ui/)      the hook's messages, the taskbar menu and its stand-in window
//   SessionRecorder (record/) one file per session of what the terminal was shown
// Main.cpp holds start-up, shut-down, the wiring, the status log and the one modal-box function;
// Handlers.cpp holds the handlers of the serial link, the session, the buttons and the hook.
// Everything runs on the GUI thread; handlers run one at a time from the event loop.
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ClearBuffer.h"
#include "CommPortDriver.h"
#include "Product.h"
#include "Session.h"
#include "Sockets.h"
#include "SysInfo.h"

namespace Ui { class TForm1; }
class GatewayMetrics;
class HelpWindow;
class HiddenMode;
struct LineChoice;
class SerialLink;
class ServiceNotifier;
class SessionRecorder;
class SettingsFile;
class SshSession;
struct SshTarget;
struct StoreResult;
class TelnetSession;
struct GatewaySettings;
struct TMsg;
enum class EventKind;

// A text of common/Product.h as the window shows it.
inline QString productText(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls by name (ui()->sCOMport ...) and the components.
    Ui::TForm1* ui() const { return m_ui.get(); }
    TCommPortDriver* CommPortDriver1 = nullptr;
    TSockets* Sockets1 = nullptr;
    TSysInfo SysInfo1;

    // Start-up and shut-down. FormClose returns false when a step failed and the close is abandoned.
    void FormCreate();
    bool FormClose();

    // The command line's choices: the settings file and the log file (empty: the usual places).
    void setPaths(const QString& configFile, const QString& logFile);
    void setRecordDir(const QString& dir) { m_recordDirOption = dir; }   // --record-dir
    // A stop signal: the orderly shut-down, and the process ends whatever a step of it says (with
    // status 1 when one failed). A second request while it runs is noted and ignored; one after a
    // close went through does nothing.
    void stopRequested();
    // Without a window nobody can press "Connect serial" or fix a setting: settings unfit for that
    // (headlessProblems) end the gateway with status 78, which a supervisor does not restart for;
    // a link that did not open at start-up ends it with status 1, so a supervisor tries again.
    void checkHeadlessStart();
    // --metrics-file: the metrics file instead of the stored MetricsFile (empty: the stored one).
    void setMetricsFileOption(const QString& path) { m_metricsOption = path; }
    // Start-up is over: READY=1 to a service manager, unless the gateway is already on its way out.
    void tellServiceReady();

    // The gateway without a window, set before FormCreate. The settings file is then its
    // administrator's: read, never written, created or moved aside; what a session changes lasts
    // until exit. reloadSettings (SIGHUP) reads it again: a file that is not fit keeps the settings
    // in use and says why; new values apply from the next session, and new line settings re-open
    // the line as soon as no session is up (never cutting one).
    void setHeadlessMode(bool headless);
    void reloadSettings();

    // Serial link.
    void ConnectSerialClick();
    void DisconnectSerialClick();
    void CommPortDriver1ReceiveData(const char* DataPtr, int DataSize);
    void serialDeviceRefused(const QString& reason);   // back while waited for, but held or not permitted

    // Telnet session.
    void ConnectIPClick();
    void DisconnectIPClick();
    void Sockets1SessionConnected(int Socket);
    void Sockets1DataAvailable(int Socket);
    void Sockets1SessionClosed(QObject* Sender, int Socket);
    void Sockets1ErrorOccurred(int Socket, int Error, const QString& Msg);

    // Ssh session: the prompt's ssh line, and what the session reports back.
    void openSshSession(const SshTarget& target);
    void sshSessionUp(bool up);
    void sshTakesTerminalInput(bool takes);
    void pendingSshInput(std::span<const std::uint8_t> bytes);
    // The link's device: opened, lost, back, or waited for at a headless start.
    void linkOpened();
    void greetTerminal();
    void waitForDeviceAtStart();
    void serialDeviceLost(const QString& reason);
    void serialDeviceBack();
    // The one place where a session is up (the host answered; for ssh, logged in and a shell
    // granted) and the one where a session that was up ends, with how. What follows a session's
    // life (records, a service's status, metrics) hangs here.
    void sessionStarted(SessionKind kind, const SessionTarget& target);
    void sessionEnded(SessionKind kind, SessionEnd how);
    // The kind of the session that is up (or dropped), if any.
    std::optional<SessionKind> sessionKind() const { return m_sessionKind; }

    // Buttons, status log view, favorites editor, hidden mode.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Memo1Change();
    void UpDown1Click();
    void HideWinClick();

    // The status log: one line appended at the end; the first line is the empty design line.
    void addLogLine(const QString& line);
    // The operator left the TerminalCharset box: a name that cannot be used is refused, with a line
    // in the status log, and the box goes back to the last usable one.
    void TerminalCharsetExit();
    const QStringList& statusLog() const { return m_statusLog; }
    // At most this many lines stay in memory and in the view (the oldest go first).
    static constexpr int kStatusLogLimit = 100000;
    void setStatusLogLimit(int lines);
    // A line for stderr only: the reason behind a status-log line, for the journal of a service.
    static void reportLine(const QString& text);
    // The same two for a line whose kind the journal is told (EventReport.h) rather than taken from
    // the log's fixed texts: a lost device, a device back, one waited for.
    void addEventLine(const QString& line, EventKind kind);
    static void reportEvent(const QString& text, EventKind kind);

    // Every modal box of the program goes through here. Where no person can see a screen (the offscreen
    // or minimal platform) the text goes to the status log and standard error, and the box counts as
    // answered with OK, so a headless gateway never waits for a click. A box asked for while a serial
    // block is handled opens once that handler has returned, and counts as answered with OK.
    QMessageBox::StandardButton showModal(const QString& caption, const QString& text,
                                          QMessageBox::Icon icon = QMessageBox::Information,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static bool isHeadless();

    // Read-only views of the gateway state, for tests.
    bool telnetConnected() const { return FTelnetConnected; }
    SshSession* sshSession() const { return m_ssh.get(); }
    bool hidden() const { return FHidden; }
    QByteArray commandLine() const;
    int favoriteIndex() const { return FFavoriteIndex; }
    HiddenMode* hiddenMode() const { return m_hiddenMode.get(); }
    HelpWindow* helpWindow() const { return m_help.get(); }

    // The COM device map (settings ComDevice1..4), applied to the serial component.
    std::array<QString, product::kComPortCount> comDevices() const;
    QString welcomeText() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Where the window system has a menu of its own for this window (Windows), its entries'
    // commands arrive here and go on as system commands (HiddenMode).
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void AppMessage(const TMsg& Msg, bool& Handled);
    void LockSerialSettings(bool Locked);
    void SetTelnetState(bool Connected);

    void wireHandlers();
    void setTelnetConnected(bool connected);
    Session* inputSession() const;
    void routeTerminalInput();
    void setSessionControls(bool inSession);
    void telnetSessionUp(bool up);
    void telnetAttemptPending(bool pending);
    TerminalProfile terminalProfile() const;
    void writeSessionData(Session& from, std::span<const std::uint8_t> bytes);
    void serialOutputDrained();
    void runSystemCommand(std::uintptr_t command);
    void toggleHidden();
    bool keyBoardTaken() const;
    void showStepError(const QString& message);
    void reportStore(const StoreResult& result);
    void appendToLog(const QString& line);
    void dropOldestLogLine();
    QString droppedLinesNote() const;
    QStringList logFileLines() const;
    void showProtocolMessage(const QString& text);
    void setTelStatus(const QString& text);
    void setSerStatus(const QString& text);
    QString portName() const;
    void setWaitCursor(bool waiting);
    void showPtyPath();
    void allocateCommandLine();
    void releaseCommandLine();
    LineChoice lineChoice() const;
    QString terminalSpeedText() const;
    bool sessionInProgress() const;
    void reopenLinkIfPending();
    static bool sameLine(const GatewaySettings& a, const GatewaySettings& b);
    static void takeLineSettings(const GatewaySettings& from, GatewaySettings& to);
    void endHeadless(int exitStatus, const QString& why);
    GatewaySettings settingsFromControls() const;
    // The service side of the link and of a session (Main.cpp): STATUS=, the journal's context,
    // the metrics.
    void updateEventContext();
    void serviceLinkChanged();
    void serviceSessionStarted(const QString& protocol);
    void serviceSessionEnded(const QString& protocol, const QString& result);
    void tellServiceStatus();
    void applySettingsToControls(const GatewaySettings& settings);

    // Gateway state.
    bool FTelnetConnected = false;
    std::unique_ptr<char[]> FCommandLine;
    std::int16_t FFavoriteIndex = 0;
    bool FHidden = false;

    std::unique_ptr<Ui::TForm1> m_ui;
    std::unique_ptr<HelpWindow> m_help;
    std::unique_ptr<HiddenMode> m_hiddenMode;
    std::unique_ptr<SerialLink> m_link;
    std::unique_ptr<TelnetSession> m_telnet;
    std::unique_ptr<SshSession> m_ssh;   // after m_link: it writes to the terminal through it
    QStringList m_statusLog;
    std::unique_ptr<SettingsFile> m_settingsFile;   // read at start-up; the exit writes it unless changed on disk
    std::optional<bool> m_delIsBackspace;           // "DelIsBackspace" as stored; nothing when the file lacks it
    QString m_storedMetricsFile;                    // "MetricsFile" as stored, written back as it came
    QString m_terminalCharset;                      // the TerminalCharset box's last name that can be used
    std::optional<QString> m_recordDir, m_recordFormat;   // "RecordDir", "RecordFormat", "RecordLimitMiB" as stored,
    std::optional<int> m_recordLimitMiB;                  // so that the save writes them back
    QString m_recordDirOption;                            // --record-dir: in place of RecordDir
    SessionRecorder* m_recorder = nullptr;                // what each session showed the terminal
    int m_statusLogLimit = kStatusLogLimit;
    qint64 m_droppedLogLines = 0;
    bool m_closing = false;
    bool m_closed = false;             // a close went through: the event loop is ending
    bool m_stopping = false;           // a stop signal is being carried out
    bool m_secondStopNoted = false;
    bool m_startLoaded = false;        // start-up's load of the settings succeeded
    int m_exitStatus = 0;
    bool m_headlessMode = false;
    bool m_waitingAtStart = false;     // headless: the device was missing at start-up and is waited for
    QStringList m_configProblems;      // headless: what makes the settings unfit (empty: fit)
    int m_baudNumber = 0;              // "Baudrate" as a number (GatewaySettings::baudNumber) until the list is chosen from
    std::unique_ptr<GatewaySettings> m_pendingLine;   // reloaded line settings waiting for the session to end

    std::unique_ptr<ServiceNotifier> m_service;
    std::unique_ptr<GatewayMetrics> m_metrics;
    QString m_metricsOption;
    QString m_sessionProtocol;                 // "telnet" or "ssh" while a session is up; empty otherwise
    QString m_sessionHost, m_sessionPort, m_sessionUser;
    quint64 m_sessionBytesIn = 0, m_sessionBytesOut = 0;   // from the host, to the host
    int m_serialHandlers = 0;                 // CommPortDriver1ReceiveData is running (a box then waits for it)
    SessionTarget m_telnetTarget;             // of the attempt under way, or of the session it made
    SessionTarget m_sshTarget;
    std::optional<SessionKind> m_sessionKind; // the session that is up, between sessionStarted and sessionEnded
};

extern TForm1* Form1;
