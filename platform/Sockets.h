// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// TSockets: the gateway's one TCP client connection, reported as events on the GUI thread.
//
// Non-blocking sockets (POSIX or Winsock, see SocketApi.h) watched by QSocketNotifier.
// QTcpSocket is not used on purpose: it folds a host's orderly close and a reset into one
// "disconnected", and the gateway must show "Connection reset by peer" for the one and the
// closing texts and prompt for the other.
//
// The connect itself is TcpConnect's (the same for every session kind); every outcome of an
// attempt arrives from the event loop, never from inside SConnect.
// After the host's orderly close or an error the socket is released at once (socketValue() is
// -1), and a socket that was disconnected or replaced delivers no further notification.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "NameService.h"
#include "UniqueSocket.h"

class TcpConnect;

class TSockets : public QObject {
    Q_OBJECT
public:
    explicit TSockets(QObject* parent = nullptr);
    ~TSockets() override;

    QString IPAddr;                    // as typed: dotted IPv4 address, [IPv6 literal] or host name; its first 255 characters are used
    QString Port;                      // tcp service name or decimal number 0..65535, at most 31 characters
    static constexpr int kDefaultTimeout = 30;
    int Timeout = kDefaultTimeout;     // seconds a send may wait for a socket that accepts nothing, and a
                                       // connect to one of several addresses before the next is tried
    int MaximumReceiveLength = 8192;   // kept for the window; receive sizes are the caller's

    // Shows the component's own refusal boxes (caption "WINSOCK ERROR"). The window routes it to
    // its modal message box; by default the text goes to stderr.
    std::function<void(const QString& caption, const QString& text)> showMessage;

    // Starts one attempt; exactly one OnSessionConnected or OnErrorOccurred follows from the event
    // loop. An empty port or host, a port text that is no service and no number, or a host that
    // does not resolve is refused with a box and no event. A new attempt drops the current socket.
    // The host's addresses (IPv4 and IPv6, in the resolver's order) are tried in turn until one
    // connects; each but the last gets Timeout seconds. A failure reports the last address's error.
    void SConnect();
    // The same with the host's addresses already resolved (by the caller, once): the host text is
    // then only shown, not looked up again.
    void SConnect(std::optional<std::vector<nameservice::HostAddress>> resolved);
    // One receive of at most Size bytes: >0 bytes read, 0 the host closed, <0 nothing (no event).
    // A Socket other than the current one, -1 included, gives -1. Made by the OnDataAvailable
    // handler: the host's close or a reset that this receive meets is reported (OnSessionClosed,
    // OnErrorOccurred) right after the handler returns.
    int SReceive(int Socket, void* Buf, int& Size);
    // Takes all Len bytes, zero bytes included; what the kernel cannot take yet is queued and counts
    // as sent. Returns Len; on failure OnErrorOccurred is raised first and the result is negative.
    // A Socket other than the current one, -1 included, sends nothing: Len becomes 0, result 0.
    int SSend(int Socket, const void* Data, int& Len);
    void SetText(const QByteArray& S);       // every byte of S on the current socket
    // Abortive close of the current socket (queued output is dropped); nothing more is reported of it.
    void Disconnect();
    QString LocalHostName() const;           // at most 128 characters

    int socketValue() const;                 // -1 while there is no socket
    // While the window shows a modal message the host's data waits in the kernel, unnoticed.
    void setReceivePaused(bool paused);

    static QString errorDescription(int wsaCode);
    // The same phrase for a system error number (errno; on Windows the WSA code itself), as a
    // failed connect or receive reports it.
    static QString errnoDescription(int systemError);
    // The port number that SConnect would use for this text, or -1 when it cannot be converted.
    static int resolvePort(const QString& portText);

signals:
    void OnSessionConnected(int Socket);
    void OnDataAvailable(int Socket);
    void OnSessionClosed(int Socket);
    void OnErrorOccurred(int Socket, int Error, const QString& Msg);

private:
    struct Connection;

    void refuse(const QString& text);
    void connectFinished(UniqueSocket socket, int systemError);
    void watchConnection();
    void onReadable(quint64 serial);
    void onWritable(quint64 serial);
    qsizetype sendNow(const char* data, qsizetype size);
    bool flushPending();
    bool drainBelowHighWater();
    void fail(int systemError);
    int releaseConnection(bool abortive);
    void applyNotifiers();
    bool isCurrent(quint64 serial) const;

    TcpConnect* m_connect;   // the attempt under way, if any
    std::unique_ptr<Connection> m_conn;   // the connected socket
    quint64 m_nextSerial = 1;
    bool m_receivePaused = false;
};
