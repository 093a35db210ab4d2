// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// TForm1's handlers: each keeps the window's side (captions, control states, cursors and status-log
// lines) and hands the work to the serial link, the telnet or ssh session, or hidden mode.
#include "Main.h"

#include "HelpWindow.h"
#include "EventReport.h"
#include "HiddenMode.h"
#include "Metrics.h"
#include "KeyTranslation.h"
#include "Product.h"
#include "SerialLink.h"
#include "SessionRecorder.h"
#include "SessionSummary.h"
#include "SettingsStore.h"
#include "SshSession.h"
#include "TelnetSession.h"
#include "ui_Form1.h"

#include <QScopeGuard>
#include <QScrollBar>

#include <algorithm>

// ---- Serial link -------------------------------------------------------------------------------

QString TForm1::portName() const
{
    // No item is selected after an out-of-range ComPort or a load that stopped before it: no text
    // may then read "Serial connection to  closed.".
    const QString name = m_ui->sCOMport->currentText();
    return name.isEmpty() ? QStringLiteral("(no COM port selected)") : name;
}

void TForm1::setSerStatus(const QString& text)
{
    m_ui->SerStatus->setText(text);
    m_ui->SerStatus->adjustSize();
}

void TForm1::LockSerialSettings(bool Locked)
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_ui->sCOMport, m_ui->BaudRate, m_ui->DataBits,
                                                            m_ui->Parity, m_ui->Handshake, m_ui->StopBits,
                                                            m_ui->WelcomeMessage})
        control->setEnabled(!Locked);
}

void TForm1::ConnectSerialClick()
{
    const LineChoice choice = lineChoice();
    const QString port = portName();
    if (!m_link->open(choice)) {
        // Without a window a device that is not there yet (a USB adapter not plugged in) is waited
        // for; with one, the operator sees the failure and tries again.
        if (m_headlessMode && CommPortDriver1->lastOpenFailure() == TCommPortDriver::OpenFailure::Missing) {
            waitForDeviceAtStart();
            return;
        }
        addLogLine(QStringLiteral("Serial connection to ") + port + QStringLiteral(" failed."));
        const QString reason = CommPortDriver1->lastError();
        reportLine(QStringLiteral("serial link: ") + (reason.isEmpty() ? m_link->failure() : reason));
        return;
    }
    linkOpened();
}

void TForm1::linkOpened()
{
    m_waitingAtStart = false;
    const QString port = portName();
    LockSerialSettings(true);
    m_ui->ConnectSerial->setEnabled(false);
    m_ui->DisconnectSerial->setEnabled(true);
    m_ui->ConnectIP->setEnabled(true);
    setSerStatus(QStringLiteral("Connected to ") + port);
    addLogLine(QStringLiteral("Serial connection established to ") + port);
    showPtyPath();
    greetTerminal();
    m_hiddenMode->serialLinkChanged(true);
    serviceLinkChanged();
}

// What the terminal sees when the link opens, and again when its device comes back.
void TForm1::greetTerminal()
{
    const QString welcome = welcomeText();
    const QString shortHost = Sockets1->LocalHostName().section(QLatin1Char('.'), 0, 0);   // up to the first dot
    m_link->greet(welcome, shortHost, portName());
}

void TForm1::waitForDeviceAtStart()
{
    m_waitingAtStart = true;
    CommPortDriver1->WaitForDevice();
    const QString device = CommPortDriver1->devicePath();
    setSerStatus(QStringLiteral("Waiting for ") + device);
    addEventLine(portName() + QStringLiteral(": waiting for ") + device, EventKind::DeviceWaiting);
    serviceLinkChanged();
}

// The device went away (a USB adapter pulled out): a session ends with its host and says nothing
// to a terminal that is not there; the component watches the path meanwhile.
void TForm1::serialDeviceLost(const QString& reason)
{
    const QString device = CommPortDriver1->devicePath();
    addEventLine(QStringLiteral("%1: device %2 lost (%3)").arg(portName(), device, reason), EventKind::DeviceLost);
    if (m_sessionKind)
        sessionEnded(*m_sessionKind, SessionEnd::LinkLost);
    m_telnet->linkLost();
    m_ssh->linkLost();
    if (FCommandLine)
        ClearBuffer(FCommandLine.get(), product::kCommandLineSize);
    // A /dev/pts path is not waited for (its number will name someone else's pty): the operator
    // closes the link.
    setSerStatus((CommPortDriver1->WaitingForDevice() ? QStringLiteral("Waiting for ") : QStringLiteral("Lost ")) + device);
    m_metrics->deviceLost();
    serviceLinkChanged();
}

// Back at the same path and open again with the same settings and claims: greeted as at the open.
void TForm1::serialDeviceBack()
{
    addEventLine(QStringLiteral("%1: device %2 back").arg(portName(), CommPortDriver1->devicePath()), EventKind::DeviceBack);
    m_metrics->deviceBack();
    if (m_waitingAtStart) {
        linkOpened();
        return;
    }
    setSerStatus(QStringLiteral("Connected to ") + portName());
    greetTerminal();
    serviceLinkChanged();
}

// Back, but held by another program or not permitted: said once, and waited for on.
void TForm1::serialDeviceRefused(const QString& reason)
{
    addEventLine(portName() + QStringLiteral(": waiting for ") + reason, EventKind::DeviceWaiting);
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
    // A session that takes the terminal's bytes ends with the link; so does an ssh session that is
    // still asking: with the link closed nobody can answer, and whoever opens it next must not find
    // their typing taken as someone else's answer.
    if (inputSession())
        DisconnectIPClick();
    else if (m_telnet->state() == SessionState::Connecting) {
        m_telnet->abandon();   // a connect still pending must not come up behind a closed link
        setTelStatus(productText(product::kNotConnected));
    }
    m_link->close();
    serialOutputDrained();   // what was queued is written or dropped now: nothing holds a host any more
    addLogLine(QStringLiteral("Serial connection to ") + portName() + QStringLiteral(" closed."));
    setSerStatus(QStringLiteral("Not connected"));
    m_ui->sCOMport->setToolTip(QString());
    LockSerialSettings(false);
    m_ui->ConnectSerial->setEnabled(true);
    m_ui->DisconnectSerial->setEnabled(false);
    m_ui->ConnectIP->setEnabled(false);
    m_ui->DisconnectIP->setEnabled(false);
    m_hiddenMode->serialLinkChanged(false);
    serviceLinkChanged();
}

// While a block is handled the serial component delivers no later one (it would overtake this
// one): a box opened from here waits for the handler to return (showModal), so the terminal is
// read on while the box is up.
void TForm1::CommPortDriver1ReceiveData(const char* DataPtr, int DataSize)
{
    ++m_serialHandlers;
    const auto done = qScopeGuard([this] { --m_serialHandlers; });
    m_link->dispatch(std::span(reinterpret_cast<const std::uint8_t*>(DataPtr), std::size_t(DataSize)));
}

// ---- Sessions: where the terminal's bytes go, and where a session starts and ends -------------

// The session that takes the terminal's bytes now: the telnet session while it is up
// (FTelnetConnected), the ssh session while it asks or is up (the two never overlap); none while
// the command line has them.
Session* TForm1::inputSession() const
{
    for (Session* session : std::initializer_list<Session*>{m_telnet.get(), m_ssh.get()})
        if (session->isTakingTerminalInput())
            return session;
    return nullptr;
}

// The one route decision: run whenever a session starts or stops taking the terminal's bytes.
void TForm1::routeTerminalInput()
{
    if (Session* session = inputSession())
        m_link->setHostRoute([this, session](std::span<const std::uint8_t> bytes) {
            if (session == m_ssh.get() && m_ssh->isPending()) {
                pendingSshInput(bytes);
                return;
            }
            if (m_sessionKind) {   // the session's own data, not an answer to one of its questions
                m_sessionBytesOut += bytes.size();
                m_recorder->typed(bytes.size());
            }
            session->fromTerminal(bytes);
        });
    else
        m_link->setHostRoute({});
}

// What the terminal is, from the telnet page, for the session about to start.
TerminalProfile TForm1::terminalProfile() const
{
    const auto latin1 = [](const QString& text) { return text.toLatin1().toStdString(); };
    const auto size = [](const QLineEdit* field, int fallback) {
        bool ok = false;
        const int value = field->text().trimmed().toInt(&ok);
        return ok && value > 0 ? value : fallback;
    };
    TerminalProfile profile;
    profile.termType = latin1(m_ui->TermType->currentText());
    profile.widthText = latin1(m_ui->w->text());
    profile.heightText = latin1(m_ui->h->text());
    profile.width = size(m_ui->w, 80);
    profile.height = size(m_ui->h, 24);
    profile.speed = latin1(terminalSpeedText());
    profile.termOpt = m_ui->TermOpt->isChecked();
    profile.echoOpt = m_ui->EchoOpt->isChecked();
    profile.nawsOpt = m_ui->NAWSOpt->isChecked();
    profile.clearScreenOnClose = m_ui->ClearScr->isChecked();
    return profile;
}

// Back-pressure instead of loss: a session whose host data fills the line's queue takes no more
// from its host until the line has drained; typed keys keep going the other way meanwhile.
void TForm1::writeSessionData(Session& from, std::span<const std::uint8_t> bytes)
{
    m_sessionBytesIn += bytes.size();
    m_link->writeSessionData(bytes);
    if (m_link->outputFull())
        from.holdHostData(true);
}

void TForm1::serialOutputDrained()
{
    for (Session* session : std::initializer_list<Session*>{m_telnet.get(), m_ssh.get()})
        session->holdHostData(false);
}

// Everything that lives as long as a session hangs here: the conversion to the terminal's
// character set (the questions before an ssh session is up are the gateway's own and stay
// unconverted), the record, the journal's fields, the service status and the metrics.
namespace {
QString text(std::string_view name) { return QString::fromLatin1(name.data(), qsizetype(name.size())); }
} // namespace

void TForm1::sessionStarted(SessionKind kind, const SessionTarget& target)
{
    m_sessionKind = kind;
    m_link->beginSessionCharset(TerminalCharset::fromName(m_terminalCharset.toStdString()).charset);
    const bool ssh = kind == SessionKind::Ssh;
    const QString host = QString::fromLatin1(target.host.data(), qsizetype(target.host.size()));
    QString user = QString::fromStdString(target.user);
    if (ssh && user.isEmpty())
        user = qEnvironmentVariable("USER");
    const TerminalProfile profile = terminalProfile();   // the size the host was told
    m_recorder->start({portName(), text(protocolName(kind)), host, ssh ? user : QString(), profile.width, profile.height});
    m_sessionHost = host;
    m_sessionPort = ssh && target.port == "22" ? QString() : QString::fromLatin1(target.port.data(), qsizetype(target.port.size()));
    m_sessionUser = ssh ? QString::fromStdString(target.user) : QString();
    serviceSessionStarted(text(protocolName(kind)));
}

void TForm1::sessionEnded(SessionKind kind, SessionEnd how)
{
    if (m_sessionKind != kind)
        return;
    m_sessionKind.reset();
    m_link->endSessionCharset();
    if (m_recorder->running())
        reportLine(sessionEndLine(m_recorder->end(text(endDescription(kind, how)))));
    serviceSessionEnded(text(protocolName(kind)), text(endResult(kind, how)));
}

// ---- Telnet session ----------------------------------------------------------------------------

void TForm1::setTelnetConnected(bool connected)
{
    FTelnetConnected = connected;
    routeTerminalInput();
}

// While an ssh attempt waits for its host the command line is the terminal's, as during a telnet
// connect (an open or ssh line typed takes the attempt's place), and Ctrl-C cancels the attempt.
void TForm1::pendingSshInput(std::span<const std::uint8_t> bytes)
{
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
    m_telnetTarget = SessionTarget{m_ui->IPaddr->currentText().toLatin1().toStdString(), {},
                                   m_ui->Port->text().toLatin1().toStdString(), {}};
    m_telnet->open(m_telnetTarget, terminalProfile());
}

// The attempt is under way (its texts are out) or over. A telnet attempt takes the place of an
// ssh one, as of an earlier telnet one.
void TForm1::telnetAttemptPending(bool pending)
{
    if (pending)
        m_ssh->abandon();
    setWaitCursor(pending);
}

void TForm1::DisconnectIPClick()
{
    if (m_ssh->isActive()) {
        m_ssh->end();   // the closing text and the prompt, as for telnet
        return;
    }
    m_telnet->end();   // Disconnect, then what Sockets1SessionClosed does
}

void TForm1::Sockets1SessionConnected(int)
{
    m_telnet->connected();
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
                                                            m_ui->w, m_ui->h, m_ui->IPaddr, m_ui->Port, m_ui->ConnectIP,
                                                            m_ui->TerminalCharset})
        control->setEnabled(!inSession);
    m_ui->DisconnectIP->setEnabled(inSession);
}

// Up: the controls go to the session arrangement. Over (closed, or given up for another session):
// back to idle, and a half-typed line from before the session is gone.
void TForm1::telnetSessionUp(bool up)
{
    SetTelnetState(up);
    if (up)
        sessionStarted(SessionKind::Telnet, m_telnetTarget);
    else if (FCommandLine)
        ClearBuffer(FCommandLine.get(), product::kCommandLineSize);
}

void TForm1::Sockets1DataAvailable(int Socket)
{
    m_telnet->receiveFromHost(Socket);
}

void TForm1::Sockets1SessionClosed(QObject*, int)
{
    m_telnet->closed();
}

void TForm1::Sockets1ErrorOccurred(int, int, const QString& Msg)
{
    m_telnet->errorOccurred(Msg);
}

// ---- Ssh session -------------------------------------------------------------------------------

void TForm1::openSshSession(const SshTarget& target)
{
    m_ssh->setKeyDirectory(settingsDirectory());   // beside the settings file, --config included
    m_ssh->setAddressPatience(std::chrono::seconds(std::max(Sockets1->Timeout, 1)));
    m_ssh->setHandshakePatience(std::chrono::seconds(std::max(Sockets1->Timeout, 1)));
    m_sshTarget = SessionTarget{target.host, target.connectHost, std::to_string(target.port), target.user};
    m_ssh->open(m_sshTarget, terminalProfile());
    if (!m_ssh->isActive())
        return;   // the host did not resolve, and the terminal has been told so
    // It takes the place of a telnet attempt still pending, or of a dropped telnet session, as a
    // second open would.
    m_telnet->abandon();
    setWaitCursor(true);
}

void TForm1::sshSessionUp(bool up)
{
    if (up) {
        setWaitCursor(false);
        sessionStarted(SessionKind::Ssh, m_sshTarget);
    }
    setSessionControls(up);
    if (!up) {
        sessionEnded(SessionKind::Ssh, SessionEnd::Closed);
        if (FCommandLine)
            ClearBuffer(FCommandLine.get(), product::kCommandLineSize);   // as after a telnet session
    }
}

// While the ssh session takes the terminal's bytes (its questions, then the channel), the serial
// link's one dispatch routes both keyboards there.
void TForm1::sshTakesTerminalInput(bool takes)
{
    routeTerminalInput();
    if (!takes) {
        setWaitCursor(false);
        if (m_ssh->state() == SessionState::Dropped)
            sessionEnded(SessionKind::Ssh, SessionEnd::Dropped);
    }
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
    if (Msg.message == HiddenMode::kWmKeyDown && keyBoardTaken() && m_link->routesToHost() && !m_ssh->isPending()) {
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
