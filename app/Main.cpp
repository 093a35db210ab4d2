// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Main.h"

#include "AboutPicture.h"
#include "CharsetTable.h"
#include "EventReport.h"
#include "HelpWindow.h"
#include "HiddenMode.h"
#include "LineSettingLists.h"
#include "LineSettings.h"
#include "LogFile.h"
#include "Metrics.h"
#include "Product.h"
#include "SerialLink.h"
#include "ServiceNotify.h"
#include "ServiceStatus.h"
#include "SettingsStore.h"
#include "SessionRecorder.h"
#include "SshSession.h"
#include "SystemMenu.h"
#include "TelnetSession.h"
#include "ui_Form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QSettings>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <tuple>

TForm1* Form1 = nullptr;

namespace {

// The window was laid out for an 8-point sans serif; take the closest one this system has.
QFont windowFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    return font;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::TForm1>())
{
    Form1 = this;
    setFont(windowFont());
    m_ui->setupUi(this);
    fillLineSettingLists(m_ui->BaudRate, m_ui->DataBits, m_ui->Parity, m_ui->Handshake, m_ui->StopBits);
    m_ui->StopBits->setCurrentIndex(0);   // one stop bit, as the line always had
    setFixedSize(384, 307);
    // A fixed-size window: its title bar offers minimize and close, and no maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    move(260, 127);
    setWindowIcon(programIcon());

    // The favorites list's items and the host text are separate: choosing no item keeps
    // setItemText from rewriting what the edit shows.
    m_ui->IPaddr->setCurrentIndex(-1);
    m_ui->IPaddr->setInsertPolicy(QComboBox::NoInsert);
    m_ui->TermType->setInsertPolicy(QComboBox::NoInsert);
    m_ui->TerminalCharset->setInsertPolicy(QComboBox::NoInsert);
    m_ui->UpDown1->setRange(0, 7);
    // Nobody edits the status log, and its document would otherwise keep an undo step for every
    // line added or dropped: a gateway running for months would grow with it however few lines it
    // keeps.
    m_ui->Memo1->setUndoRedoEnabled(false);
    m_ui->Image1->setPixmap(aboutPicture(m_ui->Image1->size()));
    // Labels grow with their captions: this system's font is a little wider than the one the
    // window was laid out for.
    for (QLabel* label : findChildren<QLabel*>())
        if (label != m_ui->Image1)
            label->adjustSize();
    // Check boxes keep their place but may not cut their captions off.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        if (box->sizeHint().width() > box->width())
            box->resize(box->sizeHint().width(), box->height());
    m_statusLog << QString();   // the log's design content: one empty line

    CommPortDriver1 = new TCommPortDriver(this);
    Sockets1 = new TSockets(this);
    Sockets1->MaximumReceiveLength = 8192;
    // The component's refusals end the attempt: the session shows the box, then tells the terminal.
    Sockets1->showMessage = [this](const QString& boxCaption, const QString& text) { m_telnet->refused(boxCaption, text); };

    CommandLineSinks commandLine;
    commandLine.setPort = [this](const std::string& text) { m_ui->Port->setText(QString::fromLatin1(text)); };
    commandLine.setHost = [this](const std::string& text) { m_ui->IPaddr->setEditText(QString::fromLatin1(text)); };
    commandLine.connect = [this] { ConnectIPClick(); };
    commandLine.openSsh = [this](const SshTarget& target) { openSshSession(target); };
    m_link = std::make_unique<SerialLink>(*CommPortDriver1, std::move(commandLine));
    m_link->setEcho(m_ui->EchoOpt->isChecked());
    m_telnet = std::make_unique<TelnetSession>(
        *Sockets1, [this](std::span<const std::uint8_t> bytes) { writeSessionData(*m_telnet, bytes); },
        [this](const QString& text) { showProtocolMessage(text); });
    m_telnet->setTextWriter([this](std::span<const std::uint8_t> bytes) { m_link->write(bytes); });
    m_telnet->setRefusalBox([this](const QString& boxCaption, const QString& text) {
        showModal(boxCaption, text, QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel);
    });
    m_ssh = std::make_unique<SshSession>([this](const QByteArray& bytes) { m_link->write(bytes); });
    m_ssh->setHostDataWriter([this](const QByteArray& bytes) {
        writeSessionData(*m_ssh, std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())));
    });
    m_recorder = new SessionRecorder([](const QString& line) { reportLine(line); }, this);
    m_link->setWriteObserver([this](std::span<const std::uint8_t> bytes) { m_recorder->shown(bytes); });
    m_hiddenMode = std::make_unique<HiddenMode>(this);
    m_service = std::make_unique<ServiceNotifier>();
    m_metrics = std::make_unique<GatewayMetrics>();
    wireHandlers();
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

// Every signal-to-handler connection of the window, in one place.
void TForm1::wireHandlers()
{
    connect(m_ui->ConnectSerial, &QPushButton::clicked, this, [this] { ConnectSerialClick(); });
    connect(m_ui->DisconnectSerial, &QPushButton::clicked, this, [this] { DisconnectSerialClick(); });
    connect(CommPortDriver1, &TCommPortDriver::OnReceiveData, this, &TForm1::CommPortDriver1ReceiveData);
    connect(CommPortDriver1, &TCommPortDriver::OnOutputDrained, this, &TForm1::serialOutputDrained);
    connect(CommPortDriver1, &TCommPortDriver::OnDeviceLost, this, &TForm1::serialDeviceLost);
    connect(CommPortDriver1, &TCommPortDriver::OnDeviceBack, this, &TForm1::serialDeviceBack);
    connect(CommPortDriver1, &TCommPortDriver::OnDeviceRefused, this, &TForm1::serialDeviceRefused);

    connect(m_ui->ConnectIP, &QPushButton::clicked, this, [this] { ConnectIPClick(); });
    connect(m_ui->DisconnectIP, &QPushButton::clicked, this, [this] { DisconnectIPClick(); });
    connect(Sockets1, &TSockets::OnSessionConnected, this, &TForm1::Sockets1SessionConnected);
    connect(Sockets1, &TSockets::OnDataAvailable, this, &TForm1::Sockets1DataAvailable);
    connect(Sockets1, &TSockets::OnSessionClosed, this, [this](int socket) { Sockets1SessionClosed(Sockets1, socket); });
    connect(Sockets1, &TSockets::OnErrorOccurred, this, &TForm1::Sockets1ErrorOccurred);
    connect(m_ui->EchoOpt, &QCheckBox::toggled, this, [this](bool echo) { m_link->setEcho(echo); });
    connect(m_ui->TerminalCharset->lineEdit(), &QLineEdit::editingFinished, this, [this] { TerminalCharsetExit(); });
    connect(m_ui->TerminalCharset, &QComboBox::activated, this, [this] { TerminalCharsetExit(); });

    connect(m_telnet.get(), &TelnetSession::statusLine, this, &TForm1::addLogLine);
    connect(m_telnet.get(), &TelnetSession::telStatus, this, &TForm1::setTelStatus);
    connect(m_telnet.get(), &TelnetSession::attemptPending, this, &TForm1::telnetAttemptPending);
    connect(m_telnet.get(), &TelnetSession::sessionUp, this, &TForm1::telnetSessionUp);
    connect(m_telnet.get(), &TelnetSession::takesTerminalInput, this, &TForm1::setTelnetConnected);
    connect(m_telnet.get(), &TelnetSession::ended, this, [this](SessionEnd how) { sessionEnded(SessionKind::Telnet, how); });
    connect(m_ui->ClearScr, &QCheckBox::toggled, this, [this](bool on) { m_telnet->setClearScreenOnClose(on); });

    connect(m_ssh.get(), &SshSession::statusLine, this, &TForm1::addLogLine);
    connect(m_ssh.get(), &SshSession::telStatus, this, &TForm1::setTelStatus);
    connect(m_ssh.get(), &SshSession::sessionUp, this, &TForm1::sshSessionUp);
    connect(m_ssh.get(), &SshSession::takesTerminalInput, this, &TForm1::sshTakesTerminalInput);
    connect(m_ui->sCOMport, &QComboBox::currentIndexChanged, this, [this] { updateEventContext(); });
    connect(m_metrics.get(), &GatewayMetrics::writeProblem, this, [](const QString& text) {
        reportLine(text.isEmpty() ? QStringLiteral("metrics file: written again") : QStringLiteral("metrics file: ") + text);
    });
    connect(m_ui->ClearScr, &QCheckBox::toggled, m_ssh.get(), &SshSession::setClearScreenOnClose);

    connect(m_ui->Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(m_ui->Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(m_ui->Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(m_ui->Memo1, &QPlainTextEdit::textChanged, this, [this] { Memo1Change(); });
    connect(m_ui->UpDown1, &TUpDown::clicked, this, [this] { UpDown1Click(); });
    connect(m_ui->HideWin, &QPushButton::clicked, this, [this] { HideWinClick(); });
    connect(m_hiddenMode.get(), &HiddenMode::messageTaken, this, &TForm1::AppMessage);
    // A speed the settings gave as a number stands until the operator picks one from the list.
    connect(m_ui->BaudRate, &QComboBox::activated, this, [this] {
        m_baudNumber = 0;
        m_ui->BaudRate->setPlaceholderText(QString());
    });
}

void TForm1::allocateCommandLine()
{
    FCommandLine = std::make_unique<char[]>(product::kCommandLineSize);   // zero-filled: an empty line
    m_link->setCommandLine(FCommandLine.get());
}

void TForm1::releaseCommandLine()
{
    m_link->setCommandLine(nullptr);
    FCommandLine.reset();
}

void TForm1::FormCreate()
{
    m_help = std::make_unique<HelpWindow>();

    addLogLine(QStringLiteral("TERMINAL TELNET v0.9"));
    addLogLine(QStringLiteral("Localhost is ") + Sockets1->LocalHostName());
    addLogLine(QStringLiteral("Running on Mircrosoft ") + SysInfo1.OperatingSystem + QStringLiteral(" build ") + SysInfo1.Build);
    addLogLine(QStringLiteral("Initializing environment variables"));

    if (!logFileBesideExecutable())
        addLogLine(QStringLiteral("Log file is ") + QDir::toNativeSeparators(logFilePath()));

    setTelnetConnected(false);
    FFavoriteIndex = 0;
    allocateCommandLine();

    GatewaySettings settings = settingsFromControls();
    m_settingsFile = std::make_unique<SettingsFile>();
    m_settingsFile->setReadOnly(m_headlessMode);
    const StoreResult loaded = m_settingsFile->load(settings);
    reportStore(loaded);
    applySettingsToControls(settings);
    updateEventContext();   // names the line in the journal and the metrics
    m_metrics->setFile(m_metricsOption.isEmpty() ? m_storedMetricsFile : m_metricsOption);
    m_startLoaded = loaded.ok;
    if (m_headlessMode) {
        m_configProblems = headlessProblems(loaded, settings);
        for (const QString& problem : std::as_const(m_configProblems))
            if (loaded.ok && !loaded.notes.contains(problem))   // the notes are on stderr already
                reportLine(QStringLiteral("settings: ") + problem);
    }
    if (!loaded.ok) {
        // Only the window's exit rewrites a file it could not read whole; headless, it stays as it is.
        const QString copy = m_headlessMode ? QString() : m_settingsFile->keepCopy();
        if (!copy.isEmpty())
            addLogLine(QStringLiteral("Settings file kept as ") + copy);
        showStepError(loaded.message);
        return;
    }

    m_ui->OS->setText(QStringLiteral("Microsoft ") + SysInfo1.OperatingSystem);
    m_ui->OS->adjustSize();
    m_ui->LocalIP->setText(QStringLiteral("Local host: ") + Sockets1->LocalHostName());
    m_ui->LocalIP->adjustSize();
    m_ui->Favorites->setText(m_ui->IPaddr->itemText(0));

    m_hiddenMode->install();

    if (FHidden) {
        FHidden = false;
        m_hiddenMode->postHideCommand();
    }

    // Headless, settings that are not fit open nothing: the start ends with a configuration error.
    if (m_ui->SerStartUp->isChecked() && m_configProblems.isEmpty())
        ConnectSerialClick();
}

bool TForm1::FormClose()
{
    DisconnectSerialClick();

    releaseCommandLine();

    // A failed step leaves the window open and the gateway running, so it gets an empty command line
    // again; a later close then runs the whole sequence once more.
    const auto abandon = [this](const QString& message) {
        showStepError(message);
        allocateCommandLine();
        return false;
    };

    // Headless the settings file is the administrator's: what a session changed ends with the run.
    if (!m_headlessMode) {
        if (!m_settingsFile)   // a close before start-up ran
            m_settingsFile = std::make_unique<SettingsFile>();
        const StoreResult saved = m_settingsFile->save(settingsFromControls());
        reportStore(saved);
        if (!saved.ok)
            return abandon(saved.message);
        if (saved.notOverwritten)
            addLogLine(saved.message);   // the user's edit wins over what the window holds
    }
    if (m_ui->SaveLog->isChecked()) {
        const StoreResult written = writeLogFile(logFilePath(), logFileLines());
        reportStore(written);
        if (!written.ok)
            return abandon(written.message);
    }
    if (m_help)
        m_help->quit();
    return true;
}

bool TForm1::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    // Posted, as the menu posts its message: the hook sees it once the loop comes to it.
    if (const std::optional<int> command = systemmenu::chosenCommand(eventType, message); command && m_hiddenMode)
        m_hiddenMode->postSystemCommand(*command);
    return QWidget::nativeEvent(eventType, message, result);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // A signal or a second click while a box of this close is open must not start another one.
    if (m_closing) {
        event->ignore();
        return;
    }
    m_closing = true;
    m_service->stopping();
    const bool closed = FormClose();
    m_closing = false;
    if (!closed && !m_stopping) {
        event->ignore();   // the Exit button: the window stays, the gateway runs on
        return;
    }
    if (!closed) {
        reportLine(QStringLiteral("a shut-down step failed; the gateway ends all the same (exit status 1)"));
        m_exitStatus = 1;
    }
    event->accept();
    m_closed = true;
    (void)m_metrics->write();   // the line down, as the gateway leaves it
    m_hiddenMode->shutDown();
    QCoreApplication::exit(m_exitStatus);
}

void TForm1::stopRequested()
{
    if (m_closed)
        return;   // the shut-down has run and the process is on its way out
    if (m_stopping) {
        if (!m_secondStopNoted)
            reportLine(QStringLiteral("a further stop request during the shut-down is ignored"));
        m_secondStopNoted = true;
        return;
    }
    m_stopping = true;
    close();
}

void TForm1::checkHeadlessStart()
{
    if (!m_configProblems.isEmpty()) {
        endHeadless(kExitConfigError,
                    QStringLiteral("settings file %1: %2 %3 to fix; ending with exit status %4 (a configuration error)")
                        .arg(QDir::toNativeSeparators(settingsFilePath()))
                        .arg(m_configProblems.size())
                        .arg(m_configProblems.size() == 1 ? QStringLiteral("problem") : QStringLiteral("problems"))
                        .arg(kExitConfigError));
        return;
    }
    if (CommPortDriver1->Connected() || CommPortDriver1->WaitingForDevice())
        return;
    endHeadless(1, QStringLiteral("the serial link did not open at start-up; ending with exit status 1"));
}

void TForm1::endHeadless(int exitStatus, const QString& why)
{
    reportLine(why);
    m_exitStatus = exitStatus;
    m_stopping = true;
    // From the event loop: an exit asked for before it runs would be lost.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void TForm1::setHeadlessMode(bool headless)
{
    m_headlessMode = headless;
    if (!headless)
        return;
    // Where a session ends, reloaded line settings may re-open the line: after the handler is done.
    connect(Sockets1, &TSockets::OnSessionClosed, this, [this] { reopenLinkIfPending(); }, Qt::QueuedConnection);
    connect(Sockets1, &TSockets::OnErrorOccurred, this, [this] { reopenLinkIfPending(); }, Qt::QueuedConnection);
    connect(m_ssh.get(), &SshSession::sessionUp, this, [this] { reopenLinkIfPending(); }, Qt::QueuedConnection);
    connect(m_ssh.get(), &SshSession::takesTerminalInput, this, [this] { reopenLinkIfPending(); }, Qt::QueuedConnection);
}

// A telnet attempt pending or a session up (telnet or ssh, dropped ones included).
bool TForm1::sessionInProgress() const
{
    return FTelnetConnected || Sockets1->socketValue() >= 0 || m_ssh->isActive();
}

void TForm1::reloadSettings()
{
    if (m_closing || m_stopping)
        return;
    const QString path = QDir::toNativeSeparators(m_settingsFile ? m_settingsFile->path() : settingsFilePath());
    SettingsFile file(m_settingsFile ? m_settingsFile->path() : settingsFilePath());
    file.setReadOnly(true);
    GatewaySettings next = settingsFromControls();
    const StoreResult loaded = file.load(next);
    for (const QString& unknown : loaded.unknownKeys)
        reportLine(QStringLiteral("settings: ") + unknown);
    const QStringList problems = headlessProblems(loaded, next);
    if (!problems.isEmpty()) {
        addLogLine(QStringLiteral("Settings file %1 not reloaded (%2 to fix); the settings in use stay")
                       .arg(path, problems.size() == 1 ? QStringLiteral("1 problem") : QStringLiteral("%1 problems").arg(problems.size())));
        for (const QString& problem : problems)
            reportLine(QStringLiteral("settings: ") + problem);
        return;
    }
    // The line's own settings wait while the link is open: the closing and opening texts and the
    // status log name the port that is actually open or opening.
    GatewaySettings now = next;
    // A device waited for counts as open: a reload that names another one waits for that instead.
    const bool lineChanged = (CommPortDriver1->Connected() || CommPortDriver1->WaitingForDevice())
        && !sameLine(now, settingsFromControls());
    m_pendingLine.reset();   // the file as it is now replaces what an earlier reload left waiting
    if (lineChanged) {
        m_pendingLine = std::make_unique<GatewaySettings>(next);
        takeLineSettings(settingsFromControls(), now);
    }
    applySettingsToControls(now);
    addLogLine(QStringLiteral("Settings reloaded from ") + path);
    if (!lineChanged)
        return;
    if (sessionInProgress())
        addLogLine(QStringLiteral("The new line settings apply when the session ends"));
    reopenLinkIfPending();
}

void TForm1::reopenLinkIfPending()
{
    if (!m_pendingLine || sessionInProgress() || m_closing || m_stopping)
        return;
    const std::unique_ptr<GatewaySettings> line = std::move(m_pendingLine);
    DisconnectSerialClick();
    GatewaySettings now = settingsFromControls();
    takeLineSettings(*line, now);
    applySettingsToControls(now);
    ConnectSerialClick();
    if (!CommPortDriver1->Connected() && !CommPortDriver1->WaitingForDevice())
        endHeadless(1, QStringLiteral("the serial link did not open with the reloaded settings; ending with exit status 1"));
}

// The settings that need the line re-opened: the port, its device and the line parameters.
bool TForm1::sameLine(const GatewaySettings& a, const GatewaySettings& b)
{
    const auto line = [](const GatewaySettings& s) {
        return std::tuple(s.comPort, s.baudrate, s.baudNumber, s.dataBits, s.parity, s.handShake, s.stopBits, s.comDevices);
    };
    return line(a) == line(b);
}

void TForm1::takeLineSettings(const GatewaySettings& from, GatewaySettings& to)
{
    to.comPort = from.comPort;
    to.baudrate = from.baudrate;
    to.baudNumber = from.baudNumber;
    to.dataBits = from.dataBits;
    to.parity = from.parity;
    to.handShake = from.handShake;
    to.stopBits = from.stopBits;
    to.comDevices = from.comDevices;
}

void TForm1::tellServiceReady()
{
    if (m_stopping)
        return;   // a headless start that failed: the manager sees the exit, never a ready gateway
    tellServiceStatus();
    m_service->ready();
}

// ---- The service side: STATUS=, the journal's fields, the metrics ------------------------------

// The line and device every journal entry names: the chosen COM port and the device it opens.
void TForm1::updateEventContext()
{
    EventFields fields = eventreport::context();
    const int index = m_ui->sCOMport->currentIndex();
    fields.line = portName();
    fields.device = index >= 0 ? CommPortDriver1->comDevice(index) : QString();
    eventreport::setContext(fields);
    m_metrics->setLine(fields.line);
}

void TForm1::serviceLinkChanged()
{
    m_metrics->setLineUp(CommPortDriver1->Connected() && !CommPortDriver1->DeviceLost());
    tellServiceStatus();
}

void TForm1::serviceSessionStarted(const QString& protocol)
{
    m_sessionProtocol = protocol;
    m_sessionBytesIn = m_sessionBytesOut = 0;
    EventFields fields = eventreport::context();
    fields.host = m_sessionHost;
    fields.protocol = protocol;
    eventreport::setContext(fields);
    m_metrics->sessionStarted(protocol);
    m_metrics->setSessionUp(true);
    tellServiceStatus();
}

// Nothing when no session of that protocol is up (a connect that failed, a second end).
void TForm1::serviceSessionEnded(const QString& protocol, const QString& result)
{
    if (m_sessionProtocol != protocol)
        return;
    m_sessionProtocol.clear();
    m_metrics->setSessionUp(false);
    m_metrics->sessionEnded(protocol, result, m_sessionBytesIn, m_sessionBytesOut);
    EventFields fields = eventreport::context();
    fields.host.clear();
    fields.protocol.clear();
    eventreport::setContext(fields);
    tellServiceStatus();
}

void TForm1::tellServiceStatus()
{
    const EventFields& context = eventreport::context();
    LineStatus status;
    status.line = context.line.toStdString();
    const QString pty = CommPortDriver1->publishedPtyPath();
    status.device = (pty.isEmpty() ? context.device : pty).toStdString();
    if (CommPortDriver1->WaitingForDevice()) {
        status.phase = LinePhase::WaitingForDevice;
        status.device = CommPortDriver1->devicePath().toStdString();
    } else if (!CommPortDriver1->Connected() || CommPortDriver1->DeviceLost())
        status.phase = LinePhase::Closed;
    else if (m_sessionProtocol == QLatin1String("telnet"))
        status.phase = LinePhase::TelnetSession;
    else if (m_sessionProtocol == QLatin1String("ssh"))
        status.phase = LinePhase::SshSession;
    else
        status.phase = LinePhase::AtPrompt;
    status.host = m_sessionHost.toStdString();
    status.port = m_sessionPort.toStdString();
    status.user = m_sessionUser.toStdString();
    m_service->status(QString::fromStdString(serviceStatusText(status)));
}

void TForm1::setPaths(const QString& configFile, const QString& logFile)
{
    setSettingsFilePath(configFile);
    setLogFilePath(logFile);
}

void TForm1::showStepError(const QString& message)
{
    showModal(productText(product::kCaption), message + QLatin1Char('.'), QMessageBox::Critical, QMessageBox::Ok);
}

// The reasons behind a store's result, for stderr: the values that took a default, the file and
// the OS error of a failure.
void TForm1::reportStore(const StoreResult& result)
{
    for (const QString& note : result.notes)
        reportLine(QStringLiteral("settings: ") + note);
    for (const QString& unknown : result.unknownKeys)
        reportLine(QStringLiteral("settings: ") + unknown);
    if (!result.detail.isEmpty())
        reportLine(result.detail);
}

void TForm1::showProtocolMessage(const QString& text)
{
    showModal(productText(product::kCaption), text);
}

void TForm1::TerminalCharsetExit()
{
    const QString name = m_ui->TerminalCharset->currentText().trimmed();
    if (const std::optional<std::string> problem = charset::nameProblem(name.toStdString())) {
        addLogLine(QString::fromStdString(*problem) + QStringLiteral("; it stays ")
                   + (m_terminalCharset.isEmpty() ? QStringLiteral("empty") : "'" + m_terminalCharset + "'"));
        m_ui->TerminalCharset->setEditText(m_terminalCharset);
        return;
    }
    m_terminalCharset = name;
    m_ui->TerminalCharset->setEditText(name);
}

void TForm1::addLogLine(const QString& line)
{
    appendToLog(line);
    reportLine(line);
}

void TForm1::addEventLine(const QString& line, EventKind kind)
{
    appendToLog(line);
    reportEvent(line, kind);
}

void TForm1::appendToLog(const QString& line)
{
    m_statusLog << line;
    // A line that ends in CR is shown without it; the list and the log file keep it.
    const QString shown = line.endsWith(QLatin1Char('\r')) ? line.chopped(1) : line;
    if (m_ui->Memo1->document()->isEmpty()) {
        // The view's first line is the empty design line: the first entry goes in a block behind
        // it. appendPlainText would fill that line instead.
        QTextCursor end(m_ui->Memo1->document());
        end.movePosition(QTextCursor::End);
        end.insertBlock();
        end.insertText(shown);
    } else {
        m_ui->Memo1->appendPlainText(shown);   // constant cost, however long the log
    }
    if (m_statusLog.size() > m_statusLogLimit)
        dropOldestLogLine();
}

// A gateway that runs for months must not grow without end: past the limit the oldest line goes,
// and the first line of the view says how many went.
void TForm1::dropOldestLogLine()
{
    // The first line to go is the empty design line, whose place in the view the note then takes;
    // after it, each oldest line goes from behind the note.
    m_statusLog.removeFirst();
    QTextCursor cursor(m_ui->Memo1->document());
    if (m_droppedLogLines++ > 0) {
        cursor.movePosition(QTextCursor::NextBlock);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.movePosition(QTextCursor::Start);
    }
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(droppedLinesNote());
}

QString TForm1::droppedLinesNote() const
{
    return QStringLiteral("(%1 earlier status log lines dropped)").arg(m_droppedLogLines);
}

QStringList TForm1::logFileLines() const
{
    if (m_droppedLogLines == 0)
        return m_statusLog;
    return QStringList{droppedLinesNote()} + m_statusLog;
}

void TForm1::setStatusLogLimit(int lines)
{
    m_statusLogLimit = std::max(lines, 2);
}

// The journal of a service holds what the window shows: each status-log line, one line on stderr.
// Under systemd each line is a journal entry of its own kind (EventReport.h).
void TForm1::reportLine(const QString& text)
{
    eventreport::report(kindOfStatusLine(text), text);
}

void TForm1::reportEvent(const QString& text, EventKind kind)
{
    eventreport::report(kind, text);
}

bool TForm1::isHeadless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

QMessageBox::StandardButton TForm1::showModal(const QString& boxCaption, const QString& text,
                                              QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)
{
    if (isHeadless()) {
        appendToLog(text);   // the box's text in the log, and on stderr with its caption
        reportLine(boxCaption + QStringLiteral(": ") + text);
        return QMessageBox::Ok;
    }
    if (m_serialHandlers > 0) {
        QMetaObject::invokeMethod(
            this, [this, boxCaption, text, icon, buttons] { showModal(boxCaption, text, icon, buttons); },
            Qt::QueuedConnection);
        return QMessageBox::Ok;
    }
    QMessageBox box(icon, boxCaption, text, buttons, isVisible() ? this : nullptr);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QByteArray TForm1::commandLine() const
{
    return FCommandLine ? QByteArray(FCommandLine.get()) : QByteArray();
}

// The welcome message with the terminal's line ends, as the link sends it and the store keeps it.
QString TForm1::welcomeText() const
{
    return m_ui->WelcomeMessage->storedText();
}

std::array<QString, product::kComPortCount> TForm1::comDevices() const
{
    std::array<QString, product::kComPortCount> devices;
    for (int i = 0; i < product::kComPortCount; ++i)
        devices[i] = CommPortDriver1->comDevice(i);
    return devices;
}

GatewaySettings TForm1::settingsFromControls() const
{
    GatewaySettings s;
    s.comPort = m_ui->sCOMport->currentIndex();
    s.baudrate = m_ui->BaudRate->currentIndex();
    s.dataBits = m_ui->DataBits->currentIndex();
    s.parity = m_ui->Parity->currentIndex();
    s.handShake = m_ui->Handshake->currentIndex();
    s.port = m_ui->Port->text();
    s.termType = m_ui->TermType->currentText();
    s.welcomeMsg = welcomeText();
    s.keyBoard = m_ui->KeyBoard->isChecked();
    s.clearScreen = m_ui->ClearScr->isChecked();
    s.saveLog = m_ui->SaveLog->isChecked();
    s.serialAtStartup = m_ui->SerStartUp->isChecked();
    s.ipAddress = m_ui->IPaddr->currentText();
    s.hideWindow = FHidden;
    for (int n = 0; n < 8; ++n)
        s.favorites[n] = m_ui->IPaddr->itemText(n);
    s.comDevices = comDevices();
    s.delIsBackspace = m_delIsBackspace;
    s.baudNumber = m_baudNumber;
    const std::optional<int> stopBits = linesettings::item(linesettings::kStopBits, m_ui->StopBits->currentIndex());
    s.stopBits = stopBits.value_or(1);
    s.termOpt = m_ui->TermOpt->isChecked();
    s.echoOpt = m_ui->EchoOpt->isChecked();
    s.nawsOpt = m_ui->NAWSOpt->isChecked();
    s.width = m_ui->w->text();
    s.height = m_ui->h->text();
    s.metricsFile = m_storedMetricsFile;
    s.terminalCharset = m_terminalCharset;
    s.recordDir = m_recordDir;
    s.recordFormat = m_recordFormat;
    s.recordLimitMiB = m_recordLimitMiB;
    return s;
}

LineChoice TForm1::lineChoice() const
{
    LineChoice choice{m_ui->sCOMport->currentIndex(), m_ui->BaudRate->currentIndex(), m_ui->DataBits->currentIndex(),
                      m_ui->Parity->currentIndex(), m_ui->Handshake->currentIndex()};
    choice.baud = m_baudNumber;
    choice.stopBits = linesettings::item(linesettings::kStopBits, m_ui->StopBits->currentIndex()).value_or(1);
    return choice;
}

// What a host asking for the terminal speed is told: the list item's text, or the speed the
// settings gave as a number.
QString TForm1::terminalSpeedText() const
{
    return m_baudNumber > 0 ? QString::number(m_baudNumber) : m_ui->BaudRate->currentText();
}

void TForm1::applySettingsToControls(const GatewaySettings& s)
{
    m_ui->sCOMport->setCurrentIndex(s.comPort);
    m_ui->BaudRate->setCurrentIndex(s.baudrate);
    m_ui->DataBits->setCurrentIndex(s.dataBits);
    m_ui->Parity->setCurrentIndex(s.parity);
    m_ui->Handshake->setCurrentIndex(s.handShake);
    m_ui->Port->setText(s.port);
    m_ui->TermType->setEditText(s.termType);
    QString welcome = s.welcomeMsg;
    m_ui->WelcomeMessage->setPlainText(welcome.replace(QLatin1String("\r\n"), QLatin1String("\n")));
    m_ui->KeyBoard->setChecked(s.keyBoard);
    m_ui->ClearScr->setChecked(s.clearScreen);
    m_ui->SaveLog->setChecked(s.saveLog);
    m_ui->SerStartUp->setChecked(s.serialAtStartup);
    for (int n = 0; n < 8; ++n)
        m_ui->IPaddr->setItemText(n, s.favorites[n]);
    m_ui->IPaddr->setCurrentIndex(-1);
    m_ui->IPaddr->setEditText(s.ipAddress);
    FHidden = s.hideWindow;
    for (int i = 0; i < int(s.comDevices.size()); ++i)
        CommPortDriver1->setComDevice(i, s.comDevices[i]);
    m_delIsBackspace = s.delIsBackspace;
    m_storedMetricsFile = s.metricsFile;
    m_link->setDelIsBackspace(s.delIsBackspace.value_or(false));
    // A speed by number that no item shows is named where the list's text would stand.
    m_baudNumber = s.baudNumber;
    m_ui->BaudRate->setPlaceholderText(s.baudNumber > 0 && s.baudrate < 0 ? QString::number(s.baudNumber) : QString());
    const auto stopBits = std::find(linesettings::kStopBits.begin(), linesettings::kStopBits.end(), s.stopBits);
    m_ui->StopBits->setCurrentIndex(stopBits == linesettings::kStopBits.end() ? 0 : int(stopBits - linesettings::kStopBits.begin()));
    m_ui->TermOpt->setChecked(s.termOpt);
    m_ui->EchoOpt->setChecked(s.echoOpt);
    m_ui->NAWSOpt->setChecked(s.nawsOpt);
    m_ui->w->setText(s.width);
    m_ui->h->setText(s.height);
    m_terminalCharset = s.terminalCharset;
    m_ui->TerminalCharset->setEditText(s.terminalCharset);
    m_recordDir = s.recordDir;
    m_recordFormat = s.recordFormat;
    m_recordLimitMiB = s.recordLimitMiB;
    RecordSettings records;
    records.dir = m_recordDirOption.isEmpty() ? s.recordDir.value_or(QString()) : m_recordDirOption;
    records.format = s.recordFormat == QStringLiteral("text") ? RecordFormat::Text : RecordFormat::Cast;
    records.limitMiB = s.recordLimitMiB.value_or(records.limitMiB);
    m_recorder->setSettings(records);
}
