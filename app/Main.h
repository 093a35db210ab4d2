// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// TForm1: the gateway's one window and its controller.
//
// The window owns the components (the serial port, the socket, the system information), every
// control, and the four fields of gateway state. Its handlers keep the captions, cursors and
// status-log lines, and forward the work to the objects below it:
//   SerialLink     (serial/)  the port's settings, the link's texts, where the terminal's bytes go
//   TelnetSession  (telnet/)  the host-to-terminal path through the filter, and the relay back
//   SshSession     (ssh/)     the other kind of session, opened by "ssh [user@]host[:port]"
//   HiddenMode     (ui/)      the hook's messages, the taskbar menu and its stand-in window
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
#include "Sockets.h"
#include "SysInfo.h"
#include "TelnetFilter.h"

namespace Ui { class TForm1; }
class HelpWindow;
class HiddenMode;
class SerialLink;
class SettingsFile;
class SshSession;
struct SshTarget;
struct SshTerminal;
struct StoreResult;
class TelnetSession;
struct GatewaySettings;
struct TMsg;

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
    // A stop signal: the orderly shut-down, and the process ends whatever a step of it says (with
    // status 1 when one failed). A second request while it runs is noted and ignored.
    void stopRequested();
    // Without a window nobody can press "Connect serial": a link that did not open at start-up ends
    // the gateway with status 1, so a supervisor tries again; a link not asked for is explained.
    void checkHeadlessStart();

    // Serial link.
    void ConnectSerialClick();
    void DisconnectSerialClick();
    void CommPortDriver1ReceiveData(const char* DataPtr, int DataSize);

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
    void sshTerminalInput(std::span<const std::uint8_t> bytes);

    // Buttons, status log view, favorites editor, hidden mode.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Memo1Change();
    void UpDown1Click();
    void HideWinClick();

    // The status log: one line appended at the end; the first line is the empty design line.
    void addLogLine(const QString& line);
    const QStringList& statusLog() const { return m_statusLog; }
    // At most this many lines stay in memory and in the view (the oldest go first).
    static constexpr int kStatusLogLimit = 100000;
    void setStatusLogLimit(int lines);
    // A line for stderr only: the reason behind a status-log line, for the journal of a service.
    static void reportLine(const QString& text);

    // Every modal box of the program goes through here. Where no person can see a screen (the offscreen
    // or minimal platform) the text goes to the status log and standard error, and the box counts as
    // answered with OK, so a headless gateway never waits for a click.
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

private:
    void AppMessage(const TMsg& Msg, bool& Handled);
    void LockSerialSettings(bool Locked);
    void SetTelnetState(bool Connected);

    void wireHandlers();
    void setTelnetConnected(bool connected);
    void routeTerminalInput();
    void setSessionControls(bool inSession);
    void endTelnetAttempt();
    void abandonTelnetAttempt();
    SshTerminal sshTerminal() const;
    void connectRefused(const QString& boxCaption, const QString& text);
    void runSystemCommand(std::uintptr_t command);
    void toggleHidden();
    bool keyBoardTaken() const;
    TelnetFilterSettings filterSettings() const;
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
    GatewaySettings settingsFromControls() const;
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
    int m_statusLogLimit = kStatusLogLimit;
    qint64 m_droppedLogLines = 0;
    bool m_closing = false;
    bool m_stopping = false;           // a stop signal is being carried out
    bool m_secondStopNoted = false;
    bool m_startLoaded = false;        // start-up's load of the settings succeeded
    int m_exitStatus = 0;
};

extern TForm1* Form1;
