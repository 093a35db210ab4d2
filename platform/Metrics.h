// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's counters in a file for node_exporter's textfile collector (the Prometheus text
// format), so a line can be watched without the gateway listening on any port.
//
// Principles of operation:
// - formatMetrics is pure: counts in, the file's text out.
// - GatewayMetrics keeps the counts, fed by the gateway as sessions start and end and the device
//   goes and comes, and writes the file every 15 s and at the end of every session.
// - The file is replaced whole: a temporary file in the same folder, then a rename, so the collector
//   never reads half a file. It is readable by all (0644): the collector runs as a user of its own.
// - Every series carries line="COMn": the instances of one machine write one file each into the
//   collector's folder, and their series must not collide.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <optional>
#include <utility>

struct MetricsCounts {
    QString line;                                           // "COM1"; no label when empty
    std::map<QString, quint64> started;                     // by protocol
    std::map<std::pair<QString, QString>, quint64> ended;   // by protocol and result
    quint64 bytesFromHost = 0, bytesToHost = 0;             // of the sessions that ended
    quint64 deviceLosses = 0, deviceReopens = 0;
    bool lineUp = false, sessionUp = false;
    std::optional<qint64> lastSessionEndMs;                 // since the epoch; nothing before the first end
};

// The textfile, every family with its HELP and TYPE, telnet and ssh starts counted from zero.
QByteArray formatMetrics(const MetricsCounts& counts);

class GatewayMetrics : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 15000;

    explicit GatewayMetrics(QObject* parent = nullptr);

    // Where the file goes; empty: no file (the default). A path given starts the timer and writes once.
    void setFile(const QString& path);
    QString file() const { return m_path; }
    void setLine(const QString& line);

    // The counts, as the gateway tells them. Protocol "telnet" or "ssh"; result e.g. "closed",
    // "error", "device-lost"; bytesIn came from the host, bytesOut went to it.
    void sessionStarted(const QString& protocol);
    void sessionEnded(const QString& protocol, const QString& result, quint64 bytesIn, quint64 bytesOut);
    void deviceLost();
    void deviceBack();
    void setLineUp(bool up);
    void setSessionUp(bool up);

    const MetricsCounts& counts() const { return m_counts; }
    // Writes the file now. False when it could not be written; lastError() says why.
    bool write();
    QString lastError() const { return m_error; }

signals:
    // The file could not be written, or can be again (an empty text): told once per change.
    void writeProblem(const QString& text);

private:
    MetricsCounts m_counts;
    QString m_path;
    QString m_error;
    QTimer m_timer;
};
