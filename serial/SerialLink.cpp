// The serial link: opening and closing the port towards the terminal, greeting it, and dispatching
// what it sends — to the host during a session, to the command line otherwise.
#include "Main.h"

#include "CommandLine.h"
#include "HiddenMode.h"
#include "TelnetEncode.h"
#include "ui_Form1.h"


namespace {

// The settings lists map onto the component's properties by item index; the speed list starts at
// the component's fifth speed (2400 baud).
constexpr int kFirstListedSpeed = TCommPortDriver::br2400;

constexpr TCommPortDriver::TComPortHwHandshaking kHwHandshake[] = {
    TCommPortDriver::hhNONE, TCommPortDriver::hhRTSCTS, TCommPortDriver::hhNONE, TCommPortDriver::hhRTSCTS};
constexpr TCommPortDriver::TComPortSwHandshaking kSwHandshake[] = {
    TCommPortDriver::shNONE, TCommPortDriver::shNONE, TCommPortDriver::shXONXOFF, TCommPortDriver::shXONXOFF};


QByteArray terminalBytes(const QString& text)
{
    return text.toLatin1();
}

// An index outside a list can only come from a stored value out of range: open with the
// component's default for that property rather than an undefined one.
int listIndex(const QComboBox* list, int fallback)
{
    const int index = list->currentIndex();
    return index < 0 ? fallback : index;
}

} // namespace

QString TForm1::portName() const
{
    return m_ui->sCOMport->currentText();
}

void TForm1::writeTerminal(const QByteArray& bytes)
{
    CommPortDriver1->WriteData(bytes.constData(), int(bytes.size()));
}

void TForm1::LockSerialSettings(bool Locked)
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_ui->sCOMport, m_ui->BaudRate, m_ui->DataBits,
                                                            m_ui->Parity, m_ui->Handshake, m_ui->WelcomeMessage})
        control->setEnabled(!Locked);
}

void TForm1::ConnectSerialClick()
{
    CommPortDriver1->ComPort = TCommPortDriver::TComPortNumber(listIndex(m_ui->sCOMport, TCommPortDriver::pnCOM2));
    CommPortDriver1->ComPortSpeed = TCommPortDriver::TComPortBaudRate(
        listIndex(m_ui->BaudRate, TCommPortDriver::br9600 - kFirstListedSpeed) + kFirstListedSpeed);
    CommPortDriver1->ComPortDataBits = TCommPortDriver::TComPortDataBits(listIndex(m_ui->DataBits, TCommPortDriver::db8BITS));
    CommPortDriver1->ComPortParity = TCommPortDriver::TComPortParity(listIndex(m_ui->Parity, TCommPortDriver::ptNONE));
    const int handshake = listIndex(m_ui->Handshake, 0);
    CommPortDriver1->ComPortHwHandshaking = kHwHandshake[handshake];
    CommPortDriver1->ComPortSwHandshaking = kSwHandshake[handshake];

    const QString port = portName();
    if (!CommPortDriver1->OpenPort()) {
        addLogLine(QStringLiteral("Serial connection to ") + port + QStringLiteral(" failed."));
        return;
    }
    LockSerialSettings(true);
    m_ui->ConnectSerial->setEnabled(false);
    m_ui->DisconnectSerial->setEnabled(true);
    m_ui->ConnectIP->setEnabled(true);
    m_ui->SerStatus->setText(QStringLiteral("Connected to ") + port);
    m_ui->SerStatus->adjustSize();
    addLogLine(QStringLiteral("Serial connection established to ") + port);
    showPtyPath();

    const QString welcome = m_ui->WelcomeMessage->toPlainText().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    writeTerminal("\r\n" + terminalBytes(welcome));
    const QString shortHost = Sockets1->LocalHostName().section(QLatin1Char('.'), 0, 0);   // up to the first dot
    writeTerminal("\r\n\r\n(" + terminalBytes(shortHost) + "//./" + terminalBytes(port) + ")\r\n");
    writeTerminal(QByteArrayLiteral("\r\nTELNET >"));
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
    writeTerminal(QByteArrayLiteral("\r\n\r\nSerial connection closed"));
    if (FTelnetConnected)
        DisconnectIPClick();
    CommPortDriver1->ClosePort();
    addLogLine(QStringLiteral("Serial connection to ") + portName() + QStringLiteral(" closed."));
    m_ui->SerStatus->setText(QStringLiteral("Not connected"));
    m_ui->SerStatus->adjustSize();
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
    if (FTelnetConnected) {
        relayToHost(DataPtr, DataSize);
        return;
    }
    for (int i = 0; i < DataSize; ++i)
        HandleCommandChar(static_cast<std::uint8_t>(DataPtr[i]));
}

// Every byte of the block goes to the host, zero bytes included, with a data byte 255 doubled:
// sent alone it would start a telnet command at the host.
void TForm1::relayToHost(const char* data, int size)
{
    std::string encoded;
    appendTelnetData(std::span(reinterpret_cast<const std::uint8_t*>(data), std::size_t(size)), encoded);
    int length = int(encoded.size());
    Sockets1->SSend(Sockets1->socketValue(), encoded.data(), length);
}

void TForm1::HandleCommandChar(std::uint8_t Ch)
{
    if (!FCommandLine)
        return;   // shut-down has released the line
    CommandLineSinks sinks;
    sinks.write = [this](std::span<const std::uint8_t> bytes) {
        CommPortDriver1->WriteData(bytes.data(), int(bytes.size()));
    };
    sinks.setPort = [this](const std::string& text) { m_ui->Port->setText(QString::fromLatin1(text)); };
    sinks.setHost = [this](const std::string& text) { m_ui->IPaddr->setEditText(QString::fromLatin1(text)); };
    sinks.connect = [this] { ConnectIPClick(); };
    handleCommandChar(FCommandLine.get(), Ch, m_ui->EchoOpt->isChecked(), sinks);
}
