// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Metrics.h"

#include "PosixFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Binary: the text format's line ends are LF alone, and the CRT would make them CR LF.
constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
#else
// O_EXCL makes the open fail with EEXIST when the name is taken, which write() needs to notice a
// clash and draw another name. O_CLOEXEC keeps the descriptor out of programs the process starts.
constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
#endif

// The finished temporary file takes the target's place in one step, so a reader sees the old file
// or the new one. Empty when it did, else the reason.
QString replaceWith(const QByteArray& tempName, const QByteArray& target)
{
#ifdef Q_OS_WIN
    // rename() refuses an existing target there; MoveFileEx replaces it.
    const std::wstring from = QFile::decodeName(tempName).toStdWString();
    const std::wstring to = QFile::decodeName(target).toStdWString();
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    // Read before FormatMessageW, which sets the thread's error value itself when it fails.
    const DWORD error = ::GetLastError();
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer, hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as
    // %1 as they are, since no arguments are passed for them.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() takes off so that the reason fits into
    // a one-line error. Without a message the number stands in, and text is still null.
    QString reason = length ? QString::fromWCharArray(text, int(length)).trimmed()
                            : QStringLiteral("Windows error %1").arg(error);
    ::LocalFree(text);
    return reason;
#else
    if (::rename(tempName.constData(), target.constData()) == 0)
        return {};
    return osErrorText(errno);
#endif
}

// The umask of a service (UMask=0027) would keep the collector out. On Windows the file has the
// access rights its folder hands down.
bool readableByAll(int fd)
{
#ifdef Q_OS_WIN
    Q_UNUSED(fd);
    return true;
#else
    // The mode given to open() is cut by the umask, but fchmod's is not: 0644 under a umask of
    // 0027 would give 0640. It is done on the temporary file, so the target's name never stands
    // for a file with the narrower rights.
    return ::fchmod(fd, 0644) == 0;
#endif
}

// A label value: backslash, double quote and line feed escaped, as the text format asks.
QByteArray escaped(const QString& value)
{
    QByteArray out;
    // Going byte by byte is right for UTF-8, because bytes of a multi-byte character are all above
    // 0x7F and cannot equal one of the three escaped characters. One pass also means that added
    // backslashes are not escaped again: a"b becomes a\"b.
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

using Labels = std::vector<std::pair<const char*, QString>>;

// Builds the text in call order. family() has to come before the samples of its name, and the
// samples of one family must follow each other, because the text format wants them as one group.
class Text {
public:
    explicit Text(const QString& line) : m_line(line) {}

    void family(const char* name, const char* type, const char* help)
    {
        m_out += QByteArray("# HELP ") + name + ' ' + help + '\n';
        m_out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
    }
    // Labels are taken by value because the line's label is put in front of them here. With the
    // line COM1 and one label the result reads name{line="COM1",protocol="ssh"} 3; with no labels
    // at all the braces are left out, as in name 3.
    void sample(const char* name, Labels labels, const QByteArray& value)
    {
        if (!m_line.isEmpty())
            labels.insert(labels.begin(), {"line", m_line});
        m_out += name;
        if (!labels.empty()) {
            m_out += '{';
            for (std::size_t i = 0; i < labels.size(); ++i)
                m_out += (i ? "," : "") + QByteArray(labels[i].first) + "=\"" + escaped(labels[i].second) + '"';
            m_out += '}';
        }
        m_out += ' ' + value + '\n';
    }
    // Moves the text out, so it is the last call on the object.
    QByteArray take() { return std::move(m_out); }

private:
    QString m_line;
    QByteArray m_out;
};

QByteArray number(quint64 value)
{
    return QByteArray::number(value);
}

} // namespace

QByteArray formatMetrics(const MetricsCounts& c)
{
    Text t(c.line);
    // Both protocols are there at 0 before the first session, since a counter that first appears
    // at 1 shows Prometheus no increase. The counts kept so far then replace the zeros, and any
    // other protocol gets a series of its own.
    std::map<QString, quint64> started{{QStringLiteral("ssh"), 0}, {QStringLiteral("telnet"), 0}};
    for (const auto& [protocol, count] : c.started)
        started[protocol] = count;
    t.family("kolvane_sessions_started_total", "counter", "Sessions started, by protocol.");
    for (const auto& [protocol, count] : started)
        t.sample("kolvane_sessions_started_total", {{"protocol", protocol}}, number(count));
    t.family("kolvane_sessions_ended_total", "counter", "Sessions ended, by protocol and result.");
    // No zeros are put in here: until a first session ends, the family has its HELP and TYPE lines
    // and no samples.
    for (const auto& [key, count] : c.ended)
        t.sample("kolvane_sessions_ended_total", {{"protocol", key.first}, {"result", key.second}}, number(count));
    t.family("kolvane_session_bytes_total", "counter", "Bytes of the sessions that ended, from the host and to it.");
    t.sample("kolvane_session_bytes_total", {{"direction", QStringLiteral("from_host")}}, number(c.bytesFromHost));
    t.sample("kolvane_session_bytes_total", {{"direction", QStringLiteral("to_host")}}, number(c.bytesToHost));
    t.family("kolvane_device_losses_total", "counter", "Times the serial device went away.");
    t.sample("kolvane_device_losses_total", {}, number(c.deviceLosses));
    t.family("kolvane_device_reopens_total", "counter", "Times the serial device came back and was opened again.");
    t.sample("kolvane_device_reopens_total", {}, number(c.deviceReopens));
    t.family("kolvane_line_up", "gauge", "1 while the serial link is open with its device present.");
    t.sample("kolvane_line_up", {}, c.lineUp ? "1" : "0");
    t.family("kolvane_session_up", "gauge", "1 while a telnet or ssh session is up.");
    t.sample("kolvane_session_up", {}, c.sessionUp ? "1" : "0");
    t.family("kolvane_last_session_end_timestamp_seconds", "gauge", "When the last session ended, in seconds since the epoch.");
    // Left out until a session has ended, as a 0 would read as an end in 1970. Fixed notation with
    // three decimals keeps the milliseconds: 1700000000123 becomes 1700000000.123, where the
    // default six significant digits would round it to 1.7e+09.
    if (c.lastSessionEndMs)
        t.sample("kolvane_last_session_end_timestamp_seconds", {},
                 QByteArray::number(double(*c.lastSessionEndMs) / 1000.0, 'f', 3));
    return t.take();
}

GatewayMetrics::GatewayMetrics(QObject* parent) : QObject(parent)
{
    m_timer.setInterval(kIntervalMs);
    // The result can be dropped because write() reports a failure through writeProblem.
    connect(&m_timer, &QTimer::timeout, this, [this] { (void)write(); });
}

void GatewayMetrics::setFile(const QString& path)
{
    m_path = path;
    if (m_path.isEmpty()) {
        m_timer.stop();
        return;
    }
    // Starting a timer that already runs begins its interval anew, so after a change of path the
    // next timed write is a full interval away.
    m_timer.start();
    (void)write();
}

// Only stores the label; the file shows it from the next write on. Set before setFile, it is
// already in the first file.
void GatewayMetrics::setLine(const QString& line)
{
    m_counts.line = line;
}

void GatewayMetrics::sessionStarted(const QString& protocol)
{
    // operator[] creates an unknown protocol at 0, so its first start counts as 1.
    ++m_counts.started[protocol];
}

void GatewayMetrics::sessionEnded(const QString& protocol, const QString& result, quint64 bytesIn, quint64 bytesOut)
{
    ++m_counts.ended[{protocol, result}];
    m_counts.bytesFromHost += bytesIn;
    m_counts.bytesToHost += bytesOut;
    // Set before the write below, so that the file written for this end already carries its time
    // and counts.
    m_counts.lastSessionEndMs = QDateTime::currentMSecsSinceEpoch();
    if (!m_path.isEmpty())
        (void)write();
}

void GatewayMetrics::deviceLost()
{
    // Nothing is written here or in the setters below: the change reaches the file with the next
    // timer tick or session end. A state that comes and goes between two writes shows only in the
    // counters.
    ++m_counts.deviceLosses;
}

void GatewayMetrics::deviceBack()
{
    ++m_counts.deviceReopens;
}

void GatewayMetrics::setLineUp(bool up)
{
    m_counts.lineUp = up;
}

void GatewayMetrics::setSessionUp(bool up)
{
    m_counts.sessionUp = up;
}

bool GatewayMetrics::write()
{
    // No file wanted counts as success and leaves the last error as it was.
    if (m_path.isEmpty())
        return true;
    const QByteArray target = QFile::encodeName(m_path);
    // The temporary file's name starts with a dot: the collector reads only names ending in ".prom".
    const QFileInfo info(m_path);
    QByteArray tempName;
    int created = -1;
    // For a file a.prom the temporary name is .a.prom. plus a random 32-bit number in base 36, at
    // most 1z141z3. It lies in the target's folder because rename() cannot cross file systems.
    // Only a name already taken is worth another try; a missing folder or missing rights would
    // fail for every name.
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        tempName = QFile::encodeName(info.path()) + "/." + QFile::encodeName(info.fileName()) + '.'
                   + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        created = ::open(tempName.constData(), kTempFlags, 0644);
        if (created < 0 && errno != EEXIST)
            break;
    }
    UniqueFd fd(created);
    QString error;
    // Each branch needs the one before it to have succeeded: rights, content, close, then the
    // replacing. The close comes before the rename so that a late write error still leaves the old
    // file in place, and because Windows does not move a file held open this way.
    if (!fd.valid()) {
        error = fileErrorText(m_path, "cannot be written", errno);
    } else if (!readableByAll(fd.get()) || !writeAll(fd.get(), formatMetrics(m_counts)) || fd.close() != 0) {
        // The || chain stops at the first step that fails, so errno is that step's. The text is
        // made before unlink, which may change errno.
        error = fileErrorText(m_path, "cannot be written", errno);
        ::unlink(tempName.constData());
    } else if (const QString reason = replaceWith(tempName, target); !reason.isEmpty()) {
        error = QStringLiteral("%1: cannot be written: %2").arg(m_path, reason);
        ::unlink(tempName.constData());
    }
    // Reports changes only: a full disk gives one signal, not one every 15 s, and the first write
    // that works again gives one with an empty text. m_error is set first, so a slot that asks
    // lastError() gets the new state.
    if (error != m_error) {
        m_error = error;
        emit writeProblem(m_error);
    }
    return m_error.isEmpty();
}
