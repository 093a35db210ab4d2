#include "CommPortDriver.h"

TCommPortDriver::TCommPortDriver(QObject* parent) : QObject(parent)
{
    for (int i = 0; i < 4; ++i)
        m_devices[i] = defaultComDevice(i);
}
TCommPortDriver::~TCommPortDriver() = default;
void TCommPortDriver::setComDevice(int index, const QString& device)
{
    if (index >= 0 && index < 4)
        m_devices[index] = device;
}
QString TCommPortDriver::comDevice(int index) const { return index >= 0 && index < 4 ? m_devices[index] : QString(); }
QString TCommPortDriver::defaultComDevice(int index)
{
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(index + 1);
#else
    return QStringLiteral("/dev/ttyS%1").arg(index);
#endif
}
QString TCommPortDriver::publishedPtyPath() const { return {}; }
bool TCommPortDriver::OpenPort() { return false; }
void TCommPortDriver::ClosePort() {}
bool TCommPortDriver::Connected() const { return false; }
int TCommPortDriver::WriteData(const void*, int) { return 0; }
