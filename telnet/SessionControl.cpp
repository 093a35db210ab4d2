// The telnet session: connecting to the host the terminal (or the operator) asked for, the
// host-to-terminal path through the stream filter, and the three ways a session ends.
#include "Main.h"

#include "NameService.h"
#include "ui_Form1.h"

#include <QGuiApplication>

#include <array>
#include <cstring>

namespace {

const QByteArray kPrompt = QByteArrayLiteral("\r\n\r\nTELNET >");
const QByteArray kClearScreen = QByteArrayLiteral("\033[2J\033[H");

} // namespace

bool HostIsResolvable(const QString& Host)
{
    // The name services see at most the first 255 characters, as the connect itself does.
    std::array<char, 257> buffer {};
    const QByteArray bytes = Host.left(255).toLatin1();
    std::memcpy(buffer.data(), bytes.constData(), std::size_t(bytes.size()));
    if (nameservice::parseDottedAddress(buffer.data()))
        return true;
    return nameservice::resolvesByName(buffer.data());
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
        writeTerminal(QByteArrayLiteral("\r\nCould not convert hostaddress"));
        addLogLine(QStringLiteral("Could not convert hostaddress"));
        writeTerminal(kPrompt);
        return;
    }
    Sockets1->IPAddr = host;
    Sockets1->Port = m_ui->Port->text();
    const QString trying = QStringLiteral("Trying to connect to ") + Sockets1->IPAddr + QStringLiteral("...");
    writeTerminal("\r\n" + trying.toLatin1() + "\r\n");
    addLogLine(trying);
    m_ui->TelStatus->setText(QStringLiteral("Trying to connect..."));
    m_ui->TelStatus->adjustSize();
    setWaitCursor(true);
    m_filter.reset();   // a fragment of an earlier session must not leak into this one
    Sockets1->SConnect();
}

void TForm1::DisconnectIPClick()
{
    Sockets1->Disconnect();
    Sockets1SessionClosed(this, Sockets1->socketValue());
}

void TForm1::Sockets1SessionConnected(int)
{
    setWaitCursor(false);
    const QString connected = QStringLiteral("Connected to ") + Sockets1->IPAddr;
    addLogLine(connected);
    m_ui->TelStatus->setText(connected);
    m_ui->TelStatus->adjustSize();
    SetTelnetState(true);
}

void TForm1::SetTelnetState(bool Connected)
{
    FTelnetConnected = Connected;
    for (QWidget* control : std::initializer_list<QWidget*>{m_ui->TermOpt, m_ui->EchoOpt, m_ui->NAWSOpt, m_ui->TermType,
                                                            m_ui->w, m_ui->h, m_ui->IPaddr, m_ui->Port, m_ui->ConnectIP})
        control->setEnabled(!Connected);
    m_ui->DisconnectIP->setEnabled(Connected);
}

void TForm1::Sockets1DataAvailable(int Socket)
{
    // 8192 bytes and room for the zero the filter writes behind what it keeps.
    std::array<std::uint8_t, TelnetStreamFilter::kBlockSize + 1> buffer {};
    int size = TelnetStreamFilter::kBlockSize;
    int n = Sockets1->SReceive(Socket, buffer.data(), size);
    FilterTelnetInput(buffer.data(), n);
    CommPortDriver1->WriteData(buffer.data(), n);
}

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

void TForm1::FilterTelnetInput(std::uint8_t* Buf, int& Len)
{
    TelnetFilterSinks sinks;
    sinks.setText = [this](std::span<const std::uint8_t> reply) {
        Sockets1->SetText(QByteArray(reinterpret_cast<const char*>(reply.data()), qsizetype(reply.size())));
    };
    sinks.sSend = [this](std::span<const std::uint8_t> reply) {
        int length = int(reply.size());
        Sockets1->SSend(Sockets1->socketValue(), reply.data(), length);
    };
    // While the operator reads a protocol message no further host data is taken: a later block must
    // not overtake this one on its way to the terminal, and a hostile host cannot stack boxes.
    sinks.message = [this](const std::string& text) {
        if (m_protocolMessagesOpen++ == 0)
            Sockets1->setReceivePaused(true);
        showModal(QGuiApplication::applicationDisplayName(), QString::fromLatin1(text));
        if (--m_protocolMessagesOpen == 0)
            Sockets1->setReceivePaused(false);
    };
    m_filter.filter(Buf, Len, filterSettings(), sinks);
}

void TForm1::Sockets1SessionClosed(QObject*, int)
{
    writeTerminal(QByteArrayLiteral("\r\nTelnet session closed..."));
    addLogLine(QStringLiteral("Telnet session closed...\r"));
    m_ui->TelStatus->setText(QStringLiteral("Not connected"));
    m_ui->TelStatus->adjustSize();
    SetTelnetState(false);
    if (FCommandLine)
        ClearBuffer(FCommandLine.get(), kCommandLineSize);
    m_filter.reset();
    if (m_ui->ClearScr->isChecked())
        writeTerminal(kClearScreen);
    writeTerminal(kPrompt);
}

void TForm1::Sockets1ErrorOccurred(int, int, const QString& Msg)
{
    writeTerminal("\r\n" + Msg.toLatin1());
    addLogLine(Msg);
    m_ui->TelStatus->setText(QStringLiteral("Not connected"));
    m_ui->TelStatus->adjustSize();
    FTelnetConnected = false;
    setWaitCursor(false);
}
