#pragma once
// TForm1: the gateway's one window and its controller.
//
// The window owns the serial port component, the socket component, every control, and the four
// fields of gateway state. Every other piece of the gateway is a handler of this class:
//   app/Main.cpp            start-up, shut-down, the status log and the one modal-box function
//   serial/SerialLink.cpp   opening and closing the serial link, dispatching what the terminal sends
//   telnet/SessionControl.cpp  the telnet session and the host-to-terminal path
//   ui/ControlWindow.cpp    the buttons, the status log view and the favorites editor
//   ui/HiddenMode.cpp       hiding the window, the second keyboard and the taskbar menu
// Everything runs on the GUI thread; handlers run one at a time from the event loop.
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

#include "CommPortDriver.h"
#include "Sockets.h"
#include "SysInfo.h"
#include "TelnetFilter.h"

namespace Ui { class TForm1; }
class HelpWindow;
class HiddenMode;
struct GatewaySettings;

// Empties a zero-terminated character buffer: zero-fills its text and the terminating zero, and never
// a byte past `capacity`, even when the buffer holds no zero at all.
void ClearBuffer(char* P, std::size_t capacity);

// True when the host text is a dotted IPv4 address or a name the resolver finds.
bool HostIsResolvable(const QString& Host);

class TForm1 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCommandLineSize = 4096;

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

    // Every modal box of the program goes through here. Where no person can see a screen (the offscreen
    // or minimal platform) the text goes to the status log and standard error, and the box counts as
    // answered with OK, so a headless gateway never waits for a click.
    QMessageBox::StandardButton showModal(const QString& caption, const QString& text,
                                          QMessageBox::Icon icon = QMessageBox::Information,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static bool isHeadless();

    // Read-only views of the gateway state, for the hidden-mode logic and for tests.
    bool telnetConnected() const { return FTelnetConnected; }
    bool hidden() const { return FHidden; }
    QByteArray commandLine() const;
    int favoriteIndex() const { return FFavoriteIndex; }
    HiddenMode* hiddenMode() const { return m_hiddenMode.get(); }
    HelpWindow* helpWindow() const { return m_help.get(); }

    // The COM device map (settings ComDevice1..4), applied to the serial component.
    std::array<QString, 4> comDevices() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class HiddenMode;

    void wireHandlers();
    void LockSerialSettings(bool Locked);
    void SetTelnetState(bool Connected);
    void HandleCommandChar(std::uint8_t Ch);
    void FilterTelnetInput(std::uint8_t* Buf, int& Len);
    TelnetFilterSettings filterSettings() const;
    void showStepError(const QString& message);
    void relayToHost(const char* data, int size);
    void writeTerminal(const QByteArray& bytes);
    QString portName() const;
    void setWaitCursor(bool waiting);
    void showPtyPath();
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
    TelnetStreamFilter m_filter;        // carries a command split across two receives
    QStringList m_statusLog;
    int m_protocolMessagesOpen = 0;     // host reading pauses while the filter's message is open
    bool m_closing = false;
};

extern TForm1* Form1;
