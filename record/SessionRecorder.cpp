// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SessionRecorder.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kMaxNameTries = 100;        // "_2" .. "_100" for sessions started in the same second
constexpr qsizetype kMaxNamePart = 64;
constexpr std::size_t kStartSize = 19;    // "2026-12-25T13-04-05" at the start of every record's name

// A line or host name as a part of a file name: never a path, never hidden, never empty.
QString namePart(const QString& text, const char* fallback)
{
    QString out;
    for (const QChar c : QStringView(text).left(kMaxNamePart)) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                           || u == u'.' || u == u'-' || u == u'_';
        out += plain ? c : QLatin1Char('_');
    }
    if (out.isEmpty())
        return QString::fromLatin1(fallback);
    if (out.startsWith(QLatin1Char('.')))
        out[0] = QLatin1Char('_');
    return out;
}

// Names this recorder gives: "yyyy-MM-ddTHH-mm-ss_" ... ".cast" or ".txt". Only these count
// against the bound, and only these are ever removed.
bool isRecordName(std::string_view n)
{
    static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd_";
    if (n.size() <= kShape.size() + 4)
        return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = n[i] >= '0' && n[i] <= '9';
        if (kShape[i] == 'd' ? !digit : n[i] != kShape[i])
            return false;
    }
    return n.ends_with(".cast") || n.ends_with(".txt");
}

} // namespace

SessionRecorder::SessionRecorder(Report report, QObject* parent) : QObject(parent), m_report(std::move(report))
{
    // Armed by the first byte waiting to be written, not ticking: an idle session costs no wake-ups.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &SessionRecorder::flush);
}

SessionRecorder::~SessionRecorder()
{
    if (m_running)
        (void)end(QStringLiteral("gateway stopped"));
}

void SessionRecorder::setSettings(const RecordSettings& settings)
{
    if (settings.dir != m_settings.dir)
        m_reportedDir.clear();
    m_settings = settings;
}

void SessionRecorder::report(const QString& line)
{
    if (m_report) {
        m_report(line);
        return;
    }
    std::fprintf(stderr, "kolvane: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString SessionRecorder::recordPath() const
{
    return m_fileName.isEmpty() ? QString() : m_dirPath + QLatin1Char('/') + m_fileName;
}

void SessionRecorder::start(const RecordedSession& session)
{
    if (m_running)
        (void)end(QStringLiteral("replaced by a new session"));
    m_running = true;
    m_session = session;
    m_format = m_settings.format;
    m_bytesShown = m_bytesTyped = 0;
    m_clock.start();
    m_fileName.clear();
    if (!m_settings.dir.isEmpty())
        openRecord();
}

void SessionRecorder::openRecord()
{
    m_dirPath = m_settings.dir;
    while (m_dirPath.size() > 1 && m_dirPath.endsWith(QLatin1Char('/')))
        m_dirPath.chop(1);
    const auto unusable = [&](int error) {
        if (m_reportedDir != m_settings.dir)
            report(fileErrorText(m_dirPath, "the record folder cannot be used", error)
                   + QStringLiteral("; sessions run without a record"));
        m_reportedDir = m_settings.dir;
    };
    if (!m_folder.open(m_dirPath))
        return unusable(errno);

    // The name: start time, line, host; the next free one when a session of the same second (or
    // anything planted there) holds it.
    const QString base = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")) + QLatin1Char('_')
                         + namePart(m_session.line, "line") + QLatin1Char('_') + namePart(m_session.host, "host");
    const QString suffix = m_format == RecordFormat::Cast ? QStringLiteral(".cast") : QStringLiteral(".txt");
    int error = 0;
    for (int n = 1; n <= kMaxNameTries && !m_file.valid(); ++n) {
        const QString name = base + (n == 1 ? QString() : QStringLiteral("_%1").arg(n)) + suffix;
        m_file = m_folder.createFile(name);
        error = errno;
        if (m_file.valid())
            m_fileName = name;
        else if (error != EEXIST)
            break;
    }
    if (!m_file.valid()) {
        m_folder.close();
        return unusable(error);
    }
    m_reportedDir.clear();                // the folder works again: a later failure is news

    // The folder's other records, oldest first, for the bound.
    m_olderTotal = 0;
    m_older = m_folder.files([this](std::string_view name) {
        return isRecordName(name) && QFile::decodeName(QByteArray(name.data(), qsizetype(name.size()))) != m_fileName;
    });
    for (const FolderEntry& entry : m_older)
        m_olderTotal += entry.size;
    std::sort(m_older.begin(), m_older.end(), [](const FolderEntry& a, const FolderEntry& b) {
        const std::string_view startA = std::string_view(a.name).substr(0, kStartSize);
        const std::string_view startB = std::string_view(b.name).substr(0, kStartSize);
        return startA != startB ? startA < startB : a.modifiedNs < b.modifiedNs;
    });

    m_limit = std::uint64_t(std::max(m_settings.limitMiB, 1)) * kMiB;
    m_written = m_allocated = 0;
    m_canAllocate = blocksWorthReserving(m_file.get());
    m_full = false;
    m_buffer.clear();
    m_castCarry = {};
    m_textState = {};
    m_stampSecond = -1;
    if (m_format == RecordFormat::Cast) {
        QString title = m_session.line + QLatin1Char(' ') + m_session.protocol + QLatin1Char(' ');
        title += m_session.user.isEmpty() ? m_session.host : m_session.user + QLatin1Char('@') + m_session.host;
        appendCastHeader(m_buffer, {m_session.width, m_session.height, QDateTime::currentSecsSinceEpoch(),
                                    title.toStdString()});
    }
    keepWithinLimit();
    m_flushTimer.start();
}

void SessionRecorder::shown(std::span<const std::uint8_t> bytes)
{
    if (!m_running)
        return;
    m_bytesShown += qint64(bytes.size());
    if (!m_file.valid() || m_full || bytes.empty())
        return;
    const std::size_t before = m_buffer.size();
    if (m_format == RecordFormat::Cast) {
        appendCastEvent(m_buffer, double(m_clock.nsecsElapsed()) / 1e9, bytes, m_castCarry);
    } else {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now / 1000 != m_stampSecond) {   // the date and time part changes once a second
            m_stampSecond = now / 1000;
            const std::time_t seconds = std::time_t(m_stampSecond);
            const std::tm local = localTimeOf(seconds);
            std::strftime(m_stamp, sizeof m_stamp, "%Y-%m-%d %H:%M:%S.000", &local);
        }
        const int ms = int(now % 1000);
        m_stamp[20] = char('0' + ms / 100);
        m_stamp[21] = char('0' + ms / 10 % 10);
        m_stamp[22] = char('0' + ms % 10);
        appendTextLines(m_buffer, m_textState, bytes, std::string_view(m_stamp, TextLineState::kStampSize));
    }
    if (m_written + m_buffer.size() > m_limit) {
        // This record alone would pass the bound: it ends here, whole, and the session goes on.
        m_buffer.resize(before);
        m_full = true;
        report(QStringLiteral("%1: the record reached RecordLimitMiB (%2 MiB); the rest of the session is not recorded")
                   .arg(recordPath())
                   .arg(m_limit / kMiB));
        flush();
        return;
    }
    if (m_buffer.size() >= kBufferLimit) {
        const std::uint64_t boundary = (m_written + m_buffer.size()) / kWriteAlignment * kWriteAlignment;
        writeOut(std::size_t(boundary - m_written));
    }
    if (!m_buffer.empty() && !m_flushTimer.isActive())
        m_flushTimer.start();
}

void SessionRecorder::typed(std::size_t count)
{
    if (m_running)
        m_bytesTyped += qint64(count);
}

void SessionRecorder::flush()
{
    writeOut(m_buffer.size());
}

// Writes the first `size` bytes of the buffer; the timer stays armed while any are left.
void SessionRecorder::writeOut(std::size_t size)
{
    if (!m_file.valid() || size == 0)
        return;
    allocateFor(size);
    if (!writeAll(m_file.get(), QByteArrayView(m_buffer.data(), qsizetype(size))))
        return dropRecord(errno);
    m_written += size;
    m_buffer.erase(0, size);
    if (m_buffer.empty())
        m_flushTimer.stop();
    keepWithinLimit();
}

void SessionRecorder::allocateFor(std::size_t size)
{
    if (!m_canAllocate || m_written + size <= m_allocated)
        return;
    // Not past the bound, which this record alone may not pass either.
    const std::uint64_t needed = m_written + size;
    const std::uint64_t upTo = std::max(needed, std::min(m_allocated + kAllocateAhead, m_limit));
    if (!reserveFileBlocks(m_file.get(), m_allocated, upTo - m_allocated)) {
        m_canAllocate = false;            // not supported there, or the disk is full: plain writes tell
        return;
    }
    m_allocated = upTo;
}

// The blocks taken ahead of the file's end go back to the file system.
void SessionRecorder::releaseUnused()
{
    // A failure leaves the blocks taken until the file is removed: no harm to the record itself.
    if (!releaseBlocksPastEnd(m_file.get(), m_allocated))
        m_canAllocate = false;
    m_allocated = 0;
}

void SessionRecorder::keepWithinLimit()
{
    const std::uint64_t current = m_written + m_buffer.size();
    while (!m_older.empty() && m_olderTotal + current > m_limit) {
        // A link planted under a record's name is removed itself, never what it points to.
        m_folder.remove(m_older.front().name);
        m_olderTotal -= m_older.front().size;
        m_older.erase(m_older.begin());
    }
}

void SessionRecorder::dropRecord(int error)
{
    report(fileErrorText(recordPath(), "cannot be written", error) + QStringLiteral("; the session goes on without a record"));
    m_buffer.clear();
    releaseUnused();
    m_file.reset();
    m_folder.close();
    m_flushTimer.stop();
}

void SessionRecorder::closeRecord()
{
    if (!m_file.valid())
        return;
    if (!m_full) {
        const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
        if (m_format == RecordFormat::Cast)
            finishCastEvents(m_buffer, seconds, m_castCarry);
        else
            finishTextLines(m_buffer, m_textState);
    }
    flush();
    if (m_file.valid())
        releaseUnused();
    if (m_file.valid() && m_file.close() != 0)
        report(fileErrorText(recordPath(), "cannot be written", errno) + QStringLiteral("; the record may be incomplete"));
    m_folder.close();
    m_flushTimer.stop();
}

SessionSummary SessionRecorder::end(const QString& how)
{
    if (!m_running)
        return {};
    closeRecord();
    m_running = false;
    SessionSummary summary;
    summary.line = m_session.line;
    summary.protocol = m_session.protocol;
    summary.host = m_session.host;
    summary.user = m_session.user;
    summary.bytesShown = m_bytesShown;
    summary.bytesTyped = m_bytesTyped;
    summary.durationMs = m_clock.elapsed();
    summary.how = how;
    summary.recordFile = m_fileName;
    return summary;
}
