#pragma once
// Serial port component: placeholder until the driver lands.
#include <QObject>
#include <QString>

class TCommPortDriver : public QObject {
    Q_OBJECT
public:
    enum TComPortNumber { pnCOM1, pnCOM2, pnCOM3, pnCOM4 };
    enum TComPortBaudRate { br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400, br56000, br57600, br115200 };
    enum TComPortDataBits { db5BITS, db6BITS, db7BITS, db8BITS };
    enum TComPortParity { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
    enum TComPortStopBits { sb1BITS, sb1HALFBITS, sb2BITS };
    enum TComPortHwHandshaking { hhNONE, hhRTSCTS };
    enum TComPortSwHandshaking { shNONE, shXONXOFF };
    static constexpr int kInBufSize = 2048;

    explicit TCommPortDriver(QObject* parent = nullptr);
    ~TCommPortDriver() override;

    TComPortNumber ComPort = pnCOM2;
    TComPortBaudRate ComPortSpeed = br9600;
    TComPortDataBits ComPortDataBits = db8BITS;
    TComPortParity ComPortParity = ptNONE;
    TComPortStopBits ComPortStopBits = sb1BITS;
    TComPortHwHandshaking ComPortHwHandshaking = hhNONE;
    TComPortSwHandshaking ComPortSwHandshaking = shNONE;
    int OutputTimeout = 4000;
    bool EnableDTROnOpen = true;

    void setComDevice(int index, const QString& device);
    QString comDevice(int index) const;
    static QString defaultComDevice(int index);
    QString publishedPtyPath() const;
    bool OpenPort();
    void ClosePort();
    bool Connected() const;
    int WriteData(const void* DataPtr, int DataSize);

signals:
    void OnReceiveData(const char* DataPtr, int DataSize);

private:
    QString m_devices[4];
};
