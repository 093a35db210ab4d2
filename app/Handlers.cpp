// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// TForm1's handlers: each keeps the window's side (captions, control states, cursors and status-log
// lines) and hands the work to the serial link, the telnet or ssh session, or hidden mode.
#include "Main.h"

#include "HelpWindow.h"
#include "HiddenMode.h"
#include "KeyTranslation.h"
#include "Product.h"
#include "SerialLink.h"
#include "SettingsStore.h"
#include "SshSession.h"
#include "TelnetSession.h"
#include "ui_Form1.h"

#include <QScrollBar>

#include <algorithm>

// ---- Serial link -------------------------------------------------------------------------------

QString TForm1::portName() const
{
    return m_ui->sCOMport->currentText();
}

void TForm1::setSerStatus(const QString& text)
{
    m_ui->SerStatus->setText(text);
    m_ui->SerStatus->adjustSize();
}

void TForm1::LockSerialSettings(bool Locked)
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_ui->sCOMport, m_ui->BaudRate, m_ui->DataBits,
                                                            m_ui->Parity, m_ui->Handshake, m_ui->WelcomeMessage})
        control->setEnabled(!Locked);
}

void TForm1::ConnectSerialClick()
{
    const LineChoice choice{m_ui->sCOMport->currentIndex(), m_ui->BaudRate->currentIndex(),
                            m_ui->DataBits->currentIndex(), m_ui->Parity->currentIndex(),
                            m_ui->Handshake->currentIndex()};
    const QString port = portName();
    if (!m_link->open(choice)) {
        addLogLine(QStringLiteral("Serial connection to ") + port + QStringLiteral(" failed."));
        const QString reason = CommPortDriver1->lastError();
        reportLine(QStringLiteral("serial link: ") + (reason.isEmpty() ? m_link->failure() : reason));
        return;
    }
    LockSerialSettings(true);
    m_ui->ConnectSerial->setEnabled(false);
    m_ui->DisconnectSerial->setEnabled(true);
    m_ui->ConnectIP->setEnabled(true);
    setSerStatus(QStringLiteral("Connected to ") + port);
    addLogLine(QStringLiteral("Serial connection established to ") + port);
    showPtyPath();

    const QString welcome = welcomeText();
    const QString shortHost = Sockets1->LocalHostName().section(QLatin1Char('.'), 0, 0);   // up to the first dot
    m_link->greet(welcome, shortHost, port);
    m_hiddenMode->serialLinkChanged(true);
}

// A pseudo-terminal COM device lives at a path the operator needs to hand to a terminal program.
void TForm1::showPtyPath()
{
    const QString path = CommPortDriver1->publishedPtyPath();
    if (path.isEmpty()) {
        m_ui->sCOMport->setToolTip(QString());
        return;
    }
    m_ui->sCOMport->setToolTip(portName() + QStringLiteral(" is the pseudo-terminal ") + path);
    addLogLine(portName() + QStringLiteral(" terminal device: ") + path);
}

void TForm1::DisconnectSerialClick()
{
    m_link->sayClosing();
    // An ssh session that is still asking ends too: with the link closed nobody can answer, and
    // whoever opens it next must not find their typing taken as someone else's answer.
    if (FTelnetConnected || m_ssh->isTakingTerminalInput())
        DisconnectIPClick();
    else if (Sockets1->socketValue() >= 0)
        abandonTelnetAttempt();   // a connect still pending must not come up behind a closed link
    m_link->close();
    addLogLine(QStringLiteral("Serial connection to ") + portName() + QStringLiteral(" closed."));
    setSerStatus(QStringLiteral("Not connected"));
    m_ui->sCOMport->setToolTip(QString());
    LockSerialSettings(false);
    m_ui->ConnectSerial->setEnabled(true);
    m_ui->DisconnectSerial->setEnabled(false);
    m_ui->ConnectIP->setEnabled(false);
    m_ui->DisconnectIP->setEnabled(false);
    m_hiddenMode->serialLinkChanged(false);
}

void TForm1::CommPortDriver1ReceiveData(const char* DataPtr, int DataSize)
{
    m_link->dispatch(std::span(reinterpret_cast<const std::uint8_t*>(DataPtr), std::size_t(DataSize)));
}

// ---- Telnet session ----------------------------------------------------------------------------

// The one flag that decides where terminal input goes, and the route that follows it.
void TForm1::setTelnetConnected(bool connected)
{
    FTelnetConnected = connected;
    routeTerminalInput();
}

// The terminal's bytes go to the telnet host while FTelnetConnected, to the ssh session while it
// takes them (the two never overlap), and otherwise to the command line.
void TForm1::routeTerminalInput()
{
    if (FTelnetConnected)
        m_link->setHostRoute([this](std::span<const std::uint8_t> bytes) { m_telnet->relayToHost(bytes); });
    else if (m_ssh->isTakingTerminalInput())
        m_link->setHostRoute([this](std::span<const std::uint8_t> bytes) { sshTerminalInput(bytes); });
    else
        m_link->setHostRoute({});
}

// While an ssh attempt waits for its host the command line is the terminal's, as during a telnet
// connect (an open or ssh line typed takes the attempt's place), and Ctrl-C cancels the attempt.
void TForm1::sshTerminalInput(std::span<const std::uint8_t> bytes)
{
    if (!m_ssh->isPending()) {
        m_ssh->fromTerminal(bytes);   // its question's answer, or the channel's data
        return;
    }
    const auto ctrlC = std::find(bytes.begin(), bytes.end(), std::uint8_t(3));
    const auto typed = std::size_t(ctrlC - bytes.begin());
    m_link->setHostRoute({});
    m_link->dispatch(bytes.first(typed));   // may end a line that opens another session
    if (typed < bytes.size() && m_ssh->isPending())
        m_ssh->cancel();
    routeTerminalInput();
    if (typed + 1 < bytes.size())
        m_link->dispatch(bytes.subspan(typed + 1));
}

void TForm1::setTelStatus(const QString& text)
{
    m_ui->TelStatus->setText(text);
    m_ui->TelStatus->adjustSize();
}

void TForm1::setWaitCursor(bool waiting)
{
    for (QWidget* widget : std::initializer_list<QWidget*>{m_ui->GroupBox3, m_ui->TabSheet2}) {
        if (waiting)
            widget->setCursor(Qt::WaitCursor);
        else
            widget->unsetCursor();
    }
}

void TForm1::ConnectIPClick()
{
    const QString host = m_ui->IPaddr->currentText();
    if (!HostIsResolvable(host)) {
        const QString notResolved = productText(product::kHostNotResolved);
        m_link->write("\r\n" + notResolved.toLatin1());
        addLogLine(notResolved);
        m_link->write(product::kPrompt);
        return;
    }
    m_ssh->abandon();   // a telnet attempt takes the place of an ssh one, as of an earlier telnet one
    Sockets1->IPAddr = host;
    Sockets1->Port = m_ui->Port->text();
    const QString trying = productText(product::kTryingTo) + Sockets1->IPAddr + QStringLiteral("...");
    m_link->write("\r\n" + trying.toLatin1() + "\r\n");
    addLogLine(trying);
    setTelStatus(productText(product::kTryingCaption));
    setWaitCursor(true);
    m_telnet->end();   // a fragment of an earlier session must not leak into this one
    Sockets1->SConnect();
}

// The socket component refused the attempt (no port, no host, a port it cannot convert) with its
// own box and no event: the terminal is told why and gets the prompt, as for a refused connection.
void TForm1::connectRefused(const QString& boxCaption, const QString& text)
{
    showModal(boxCaption, text, QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel);
    m_link->write("\r\n" + text.toLatin1());
    m_link->write(product::kPrompt);
    setTelStatus(productText(product::kNotConnected));
    setWaitCursor(false);
}

void TForm1::DisconnectIPClick()
{
    if (m_ssh->isActive()) {
        m_ssh->disconnect();   // the closing text and the prompt, as below
        return;
    }
    Sockets1->Disconnect();
    Sockets1SessionClosed(this, Sockets1->socketValue());
}

void TForm1::Sockets1SessionConnected(int)
{
    setWaitCursor(false);
    const QString connected = productText(product::kConnectedTo) + Sockets1->IPAddr;
    addLogLine(connected);
    setTelStatus(connected);
    m_telnet->begin(filterSettings());
    SetTelnetState(true);
}

void TForm1::SetTelnetState(bool Connected)
{
    setTelnetConnected(Connected);
    setSessionControls(Connected);
}

// The telnet page's controls while a session (telnet or ssh) is up, or not.
void TForm1::setSessionControls(bool inSession)
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_ui->TermOpt, m_ui->EchoOpt, m_ui->NAWSOpt, m_ui->TermType,
                                                            m_ui->w, m_ui->h, m_ui->IPaddr, m_ui->Port, m_ui->ConnectIP})
        control->setEnabled(!inSession);
    m_ui->DisconnectIP->setEnabled(inSession);
}

void TForm1::Sockets1DataAvailable(int Socket)
{
    m_telnet->receiveFromHost(Socket);
}

// What the filter answers with: the controls are locked while the session is up.
TelnetFilterSettings TForm1::filterSettings() const
{
    TelnetFilterSettings settings;
    settings.termOpt = m_ui->TermOpt->isChecked();
    settings.echoOpt = m_ui->EchoOpt->isChecked();
    settings.nawsOpt = m_ui->NAWSOpt->isChecked();
    settings.termType = m_ui->TermType->currentText().toStdString();
    settings.width = m_ui->w->text().toStdString();
    settings.height = m_ui->h->text().toStdString();
    settings.baudRate = m_ui->BaudRate->currentText().toStdString();
    return settings;
}

void TForm1::Sockets1SessionClosed(QObject*, int)
{
    m_link->write(std::string_view("\r\nTelnet session closed..."));
    addLogLine(QStringLiteral("Telnet session closed...\r"));
    setTelStatus(productText(product::kNotConnected));
    SetTelnetState(false);
    if (FCommandLine)
        ClearBuffer(FCommandLine.get(), product::kCommandLineSize);
    m_telnet->end();
    if (m_ui->ClearScr->isChecked())
        m_link->write(product::kClearScreen);
    m_link->write(product::kPrompt);
}

void TForm1::Sockets1ErrorOccurred(int, int, const QString& Msg)
{
    m_link->write("\r\n" + Msg.toLatin1());
    addLogLine(Msg);
    setTelStatus(productText(product::kNotConnected));
    setTelnetConnected(false);
    setWaitCursor(false);
}

// ---- Ssh session -------------------------------------------------------------------------------

// The pty the host is asked for, from the telnet page: the same type and size the telnet filter
// answers with, and the command line's echo for the answers typed at the session's questions.
SshTerminal TForm1::sshTerminal() const
{
    const auto size = [](const QLineEdit* field, int fallback) {
        bool ok = false;
        const int value = field->text().trimmed().toInt(&ok);
        return ok && value > 0 ? value : fallback;
    };
    SshTerminal terminal;
    terminal.termType = m_ui->TermType->currentText();
    terminal.cols = size(m_ui->w, 80);
    terminal.rows = size(m_ui->h, 24);
    terminal.clearScreenOnClose = m_ui->ClearScr->isChecked();
    terminal.echoAnswers = m_ui->EchoOpt->isChecked();
    return terminal;
}

void TForm1::openSshSession(const SshTarget& target)
{
    m_ssh->setKeyDirectory(settingsDirectory());   // beside the settings file, --config included
    m_ssh->setHandshakePatience(std::chrono::seconds(Sockets1->Timeout));
    m_ssh->open(target, sshTerminal());
    if (!m_ssh->isActive())
        return;   // the host did not resolve, and the terminal has been told so
    // It takes the place of a telnet attempt still pending, or of a dropped telnet session, as a
    // second open would.
    endTelnetAttempt();
    setWaitCursor(true);
}

void TForm1::endTelnetAttempt()
{
    Sockets1->Disconnect();   // silent: the component reports nothing more of that socket
    m_telnet->end();
    if (!FTelnetConnected && m_ui->DisconnectIP->isEnabled())
        setSessionControls(false);   // a dropped telnet session held them
}

// Ends a telnet connect that is still pending, with nothing said to the terminal.
void TForm1::abandonTelnetAttempt()
{
    endTelnetAttempt();
    setTelStatus(productText(product::kNotConnected));
    setWaitCursor(false);
}

void TForm1::sshSessionUp(bool up)
{
    if (up)
        setWaitCursor(false);
    setSessionControls(up);
    if (!up && FCommandLine)
        ClearBuffer(FCommandLine.get(), product::kCommandLineSize);   // as after a telnet session
}

// The session's own flag is the ssh counterpart of FTelnetConnected: while it takes the terminal's
// bytes (its questions, then the channel), the serial link's one dispatch routes both keyboards there.
void TForm1::sshTakesTerminalInput(bool takes)
{
    routeTerminalInput();
    if (!takes)
        setWaitCursor(false);
}

// ---- Buttons, status log view, favorites editor ------------------------------------------------

void TForm1::Button1Click()
{
    close();   // exactly as the close box: runs the orderly shut-down
}

void TForm1::Button2Click()
{
    if (m_help)
        m_help->showContents();
}

void TForm1::Button3Click()
{
    m_link->write(product::kClearScreen);
    m_link->write(product::kPrompt);
}

// Keep the newest status lines in view: after every change the view goes to the end of its text.
void TForm1::Memo1Change()
{
    QScrollBar* bar = m_ui->Memo1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TForm1::UpDown1Click()
{
    // The edit's text goes into the slot shown before the click; the host text in the edit part of
    // the list stays as it is.
    const QString hostText = m_ui->IPaddr->currentText();
    m_ui->IPaddr->setItemText(FFavoriteIndex, m_ui->Favorites->text());
    m_ui->IPaddr->setEditText(hostText);
    const std::int16_t position = std::int16_t(m_ui->UpDown1->position());
    m_ui->Favorites->setText(m_ui->IPaddr->itemText(position));
    FFavoriteIndex = position;
}

// ---- Hidden mode: the hook and the menu's commands ---------------------------------------------

void TForm1::HideWinClick()
{
    m_hiddenMode->postHideCommand();
}

bool TForm1::keyBoardTaken() const
{
    return m_ui->KeyBoard->isChecked() && FHidden;
}

// The character, key and system command tests, in this order. Handled is never set: every message
// goes on to its ordinary dispatch.
void TForm1::AppMessage(const TMsg& Msg, bool& /*Handled*/)
{
    if (Msg.message == HiddenMode::kWmChar && keyBoardTaken()) {
        const auto ch = std::uint8_t(Msg.wParam & 0xff);
        m_link->dispatch(std::span(&ch, 1));   // as the terminal's own bytes go
    }
    if (Msg.message == HiddenMode::kWmKeyDown && keyBoardTaken()
        && (FTelnetConnected || (m_ssh->isTakingTerminalInput() && !m_ssh->isPending()))) {
        const QByteArray sequence = arrowSequence(int(Msg.wParam));
        if (!sequence.isEmpty())
            m_link->dispatch(std::span(reinterpret_cast<const std::uint8_t*>(sequence.constData()),
                                       std::size_t(sequence.size())));
    }
    if (Msg.message == HiddenMode::kWmSysCommand)
        runSystemCommand(Msg.wParam);
}

void TForm1::runSystemCommand(std::uintptr_t command)
{
    switch (command) {
    case HiddenMode::kCmdAbout:
        showModal(productText(product::kCaption), productText(product::kCaption));
        break;
    case HiddenMode::kCmdHideWindow:
        toggleHidden();
        break;
    case HiddenMode::kCmdHelp:
        Button2Click();
        break;
    case HiddenMode::kCmdSerialConnect:
        ConnectSerialClick();
        break;
    default:
        break;
    }
}

void TForm1::toggleHidden()
{
    if (!m_hiddenMode->systemMenu())
        return;   // before start-up installed the menu there is nothing to hide into
    FHidden = !FHidden;
    m_hiddenMode->setHidden(FHidden);
}
