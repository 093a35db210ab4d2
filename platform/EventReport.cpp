// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "EventReport.h"

#include "Product.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION   // the gateway's own fields only, no CODE_FILE of this file
#include <systemd/sd-journal.h>
#endif

namespace {

// One row of what the entry builder and the small lookups need to know about a kind. The views
// point at string literals, so they stay valid for the whole run.
struct KindFacts {
    EventKind kind;
    int priority;
    std::string_view name;
    std::string_view messageId;   // made once with a random generator; never change one
};

// One row per kind, in the enum's order.
constexpr std::array<KindFacts, kEventKindCount> kKinds{{
    {EventKind::Note, 6, "note", "d29db81600c248efa0b4d25445cd12e1"},
    {EventKind::Failure, 3, "failure", "a244a8a06f4747bc9ea254fa5a977d7c"},
    {EventKind::LinkOpened, 6, "link-opened", "a4ab8222135343c482235fde77cadc8e"},
    {EventKind::LinkFailed, 3, "link-failed", "ed522fa8ee4e4137a94c1b62681ccad4"},
    {EventKind::LinkClosed, 6, "link-closed", "7fca65f7c1e04620b018a8bd28322542"},
    {EventKind::SessionTrying, 6, "session-trying", "c627e2c2f3834787a6e91b9bd59232a0"},
    {EventKind::SessionStarted, 5, "session-started", "4116ef89071a4a7e9fade3086e67692d"},
    {EventKind::SessionEnded, 5, "session-ended", "a31b24bc18b343838a5839928fcecc4a"},
    {EventKind::SessionFailed, 3, "session-failed", "03b7825b5a4142ab9525b2f9cfedab01"},
    {EventKind::DeviceLost, 4, "device-lost", "f6262b491d634d668dad044bc11c73f0"},
    {EventKind::DeviceWaiting, 6, "device-waiting", "406f503601fd458fb06e45069e3f34eb"},
    {EventKind::DeviceBack, 6, "device-back", "b77a8e2442a244f392da21db7cf77ef3"},
    {EventKind::SettingsNote, 6, "settings-note", "8881a5a2a482441e9156699616142f5b"},
}};

// factsOf() uses the enum's value as the row number, so row i has to hold kind i. Were the row for
// LinkClosed (4) left out, row 4 would hold SessionTrying (5) and the build would stop. The count
// is taken from SettingsNote, so a new kind goes before it in the enum.
constexpr bool kindsInOrder()
{
    for (int i = 0; i < kEventKindCount; ++i)
        if (int(kKinds[std::size_t(i)].kind) != i)
            return false;
    return true;
}
static_assert(kindsInOrder(), "kKinds must list every EventKind in the enum's order");

const KindFacts& factsOf(EventKind kind)
{
    const int i = int(kind);
    // A value outside the enum, such as 13 cast to EventKind, gets the row of Note instead of
    // reading past the table.
    return kKinds[std::size_t(i >= 0 && i < kEventKindCount ? i : 0)];
}

// Drops one CR at most, and only as the very last character: a text that ends in CR LF stays as it
// is.
QString withoutCr(const QString& text)
{
    return text.endsWith(QLatin1Char('\r')) ? text.chopped(1) : text;
}

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// Built at the first call, so it is ready even for a caller that runs during static
// initialisation. No lock guards it: setContext() must not run while another thread reports.
EventFields& contextFields()
{
    static EventFields fields;
    return fields;
}

#ifdef Q_OS_WIN
// Windows has no journal: every event is the plain line on stderr.
bool decideJournal()
{
    return false;
}

bool sendToJournal(const QList<QByteArray>&)
{
    return false;
}
#else
// The variable alone is no proof: a child process inherits it even when its stderr was redirected
// elsewhere. So the device and inode it names are compared with those of the open descriptor.
bool decideJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream.isEmpty() || ::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return journalStreamNames(stream, st.st_dev, st.st_ino);
}

// The vector only points into the byte arrays, so `fields` must live until the send returns. The
// cast is there because iov_base is not const; the bytes are only read. False makes report() write
// the plain line.
bool sendToJournal(const QList<QByteArray>& fields)
{
    std::vector<iovec> vector;
    vector.reserve(std::size_t(fields.size()));
    for (const QByteArray& field : fields)
        vector.push_back({const_cast<char*>(field.constData()), std::size_t(field.size())});
    return sd_journal_sendv(vector.data(), int(vector.size())) >= 0;
}
#endif

} // namespace

int eventPriority(EventKind kind)
{
    return factsOf(kind).priority;
}

QByteArray eventMessageId(EventKind kind)
{
    const std::string_view id = factsOf(kind).messageId;
    return QByteArray(id.data(), qsizetype(id.size()));
}

QByteArray eventKindName(EventKind kind)
{
    const std::string_view name = factsOf(kind).name;
    return QByteArray(name.data(), qsizetype(name.size()));
}

QList<QByteArray> journalFields(EventKind kind, const QString& text, const EventFields& fields)
{
    // A value may hold any byte but a field's name ends at the first '=': sd_journal_sendv sends a
    // value with a newline in the protocol's binary form itself.
    QList<QByteArray> entry{"MESSAGE=" + withoutCr(text).toUtf8(),
                            "PRIORITY=" + QByteArray::number(eventPriority(kind)),
                            "MESSAGE_ID=" + eventMessageId(kind), "SYSLOG_IDENTIFIER=kolvane"};
    // The four fields above go into every entry, even for an empty text; these are added only when
    // they hold something.
    const auto add = [&](const char* name, const QString& value) {
        if (!value.isEmpty())
            entry << QByteArray(name) + '=' + value.toUtf8();
    };
    add("KOLVANE_LINE", fields.line);
    add("KOLVANE_DEVICE", fields.device);
    add("KOLVANE_HOST", fields.host);
    add("KOLVANE_PROTOCOL", fields.protocol);
    return entry;
}

QByteArray plainLine(const QString& text)
{
    // Local encoding, as a terminal expects, while the journal entry is UTF-8.
    return "kolvane: " + withoutCr(text).toLocal8Bit() + '\n';
}

bool journalStreamNames(QByteArrayView journalStream, dev_t device, ino_t inode)
{
    const qsizetype colon = journalStream.indexOf(':');
    // No colon gives -1 and an empty device part gives 0; neither can match. "8:1234" splits into
    // 8 and 1234, while "8:" fails below because an empty number does not parse.
    if (colon <= 0)
        return false;
    bool deviceOk = false, inodeOk = false;
    const qulonglong streamDevice = journalStream.first(colon).toULongLong(&deviceOk, 10);
    const qulonglong streamInode = journalStream.sliced(colon + 1).toULongLong(&inodeOk, 10);
    return deviceOk && inodeOk && streamDevice == qulonglong(device) && streamInode == qulonglong(inode);
}

// Tries the rows from the top and takes the first whose start and end both fit, case included; an
// empty suffix fits any end. "Serial connection to COM1 closed." passes over the row for "
// failed." and gives LinkClosed. Failure and the three device kinds have no row, so whoever
// reports those must name the kind.
EventKind kindOfStatusLine(QStringView text)
{
    struct Pattern {
        QString prefix;
        QString suffix;
        EventKind kind;
    };
    // "Serial connection to ..." is told by its end; "Connected to " serves telnet and ssh alike.
    static const std::array<Pattern, 10> kPatterns{{
        {QStringLiteral("Serial connection established to "), {}, EventKind::LinkOpened},
        {QStringLiteral("Serial connection to "), QStringLiteral(" failed."), EventKind::LinkFailed},
        {QStringLiteral("Serial connection to "), QStringLiteral(" closed."), EventKind::LinkClosed},
        {latin1(product::kTryingTo), {}, EventKind::SessionTrying},
        {latin1(product::kConnectedTo), {}, EventKind::SessionStarted},
        {QStringLiteral("Telnet session closed..."), {}, EventKind::SessionEnded},
        {QStringLiteral("SSH session closed..."), {}, EventKind::SessionEnded},
        {latin1(product::kHostNotResolved), {}, EventKind::SessionFailed},
        {QStringLiteral("serial link: "), {}, EventKind::LinkFailed},
        {QStringLiteral("settings: "), {}, EventKind::SettingsNote},
    }};
    for (const Pattern& pattern : kPatterns)
        if (text.startsWith(pattern.prefix) && text.endsWith(pattern.suffix))
            return pattern.kind;
    return EventKind::Note;
}

namespace eventreport {

// Replaces all four fields at once: to change only the host, copy context(), edit the copy and
// pass it back.
void setContext(const EventFields& fields)
{
    contextFields() = fields;
}

const EventFields& context()
{
    return contextFields();
}

bool toJournal()
{
    // A stderr redirected after the first call goes unnoticed, so any redirection has to come
    // before the first event.
    static const bool journal = decideJournal();
    return journal;
}

void report(EventKind kind, const QString& text, const EventFields& fields)
{
    if (toJournal()) {
        const EventFields& base = contextFields();
        // Empty counts as "not given", so an event cannot blank a field that the context sets.
        const auto pick = [](const QString& own, const QString& common) { return own.isEmpty() ? common : own; };
        // Filled by position, in the order EventFields declares its members. All are QString, so a
        // swapped pair would still compile.
        const EventFields merged{pick(fields.line, base.line), pick(fields.device, base.device),
                                 pick(fields.host, base.host), pick(fields.protocol, base.protocol)};
        if (sendToJournal(journalFields(kind, text, merged)))
            return;
    }
    const QByteArray line = plainLine(text);
    // Reached without a journal or after a failed send; the line carries the text only, not the
    // merged fields.
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace eventreport
