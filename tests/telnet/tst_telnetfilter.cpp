// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The telnet stream filter against hand-written host streams: what the terminal keeps, and
// every reply, message and its order, byte for byte.

#include "TelnetEncode.h"
#include "TelnetFilter.h"

#include <QTest>

#include <initializer_list>
#include <vector>

// Runs byte streams through TelnetStreamFilter and compares the bytes left in the buffer, and the
// list of sink calls, with tables of expected results. The *Cases() functions build the tables,
// addRows() turns them into Qt Test rows, and feed() puts one block through the filter while a
// Recorder collects the sink calls. The same four tables serve twice: whole in one block, then cut
// in two at each position. A filter carries unfinished commands from block to block, so a test
// makes a new one wherever streams must not meet. The metatype declaration lets the settings
// travel in a test column.
Q_DECLARE_METATYPE(TelnetFilterSettings)

namespace {

// Blocks handed to feed() may not be longer than this, and several rows size their input from it
// to reach the limit exactly.
constexpr int kBlock = TelnetStreamFilter::kBlockSize;

// Builds a stream from numbers one byte at a time, so zeros inside it survive, which a string
// literal passed as a C string would lose.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Decimal byte values: telnet streams are mostly unprintable, and a failed comparison must
// show which byte went wrong.
QString show(const QByteArray& data)
{
    // The cast to an unsigned byte makes 255 print as 255; where char is signed it would come out
    // as -1.
    QStringList parts;
    for (char ch : data)
        parts << QString::number(static_cast<std::uint8_t>(ch));
    return parts.join(' ');
}

// Makes a deep copy, so a recorded event does not depend on the filter's memory once the sink has
// returned.
QByteArray fromSpan(std::span<const std::uint8_t> data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// These three format an expected event exactly as Recorder writes a real one. The prefix tells the
// sinks apart: the same bytes sent through the other reply sink would fail the comparison. For
// example, text(bytes({255, 251, 24})) gives "setText 255 251 24".
QString text(const QByteArray& reply) { return "setText " + show(reply); }
QString sub(const QByteArray& reply) { return "sSend " + show(reply); }
QString msg(const QString& message) { return "message " + message; }

// The message expected when the byte after a payload's closing 255 is not 240, and also when a
// payload reaches its size limit without an end.
const QString kNoSe = msg("SB send, but no SE found");
QString unknown(int code) { return msg("Error: unknown escape code: " + QString::number(code)); }

// Every sink call in one list, so the order between replies and messages is checked too.
struct Recorder {
    // Grows over all blocks fed with this recorder; nothing clears it between calls.
    QStringList events;

    // The lambdas hold a pointer to this recorder, so it must outlive the sinks it returns.
    TelnetFilterSinks sinks()
    {
        // The order must match the members of TelnetFilterSinks. The first two lambdas have the
        // same signature, so swapping them would still compile and would only show as wrong
        // prefixes in the events.
        return {
            [this](std::span<const std::uint8_t> d) { events << text(fromSpan(d)); },
            [this](std::span<const std::uint8_t> d) { events << sub(fromSpan(d)); },
            [this](const std::string& m) { events << msg(QString::fromStdString(m)); },
        };
    }
};

// Filters one block the way the session's receive handler does: a fresh buffer of one block
// plus the terminating byte. Fills `kept` with what the terminal would get.
void feed(TelnetStreamFilter& filter, const QByteArray& block, const TelnetFilterSettings& settings,
          Recorder& recorder, QByteArray& kept)
{
    // A failed check here returns from feed() alone, not from the test. A caller that goes on to
    // use `kept` therefore asks QTest::currentTestFailed() first.
    QVERIFY(block.size() <= kBlock);
    // The 0xA5 filling proves that the zero checked below was written by the filter; in a zeroed
    // buffer that check could pass by chance.
    std::vector<std::uint8_t> buf(kBlock + 1, 0xA5);
    std::copy(block.begin(), block.end(), buf.begin());
    int len = static_cast<int>(block.size());
    // The length goes in as the bytes received and comes back as the bytes kept, with the data
    // compacted in the same buffer.
    filter.filter(buf.data(), len, settings, recorder.sinks());
    QVERIFY2(len >= 0 && len <= block.size(), qPrintable(QString::number(len)));
    // With a full block of plain data this index is kBlock, which is why the buffer has one byte
    // more.
    QCOMPARE(buf[static_cast<std::size_t>(len)], std::uint8_t{0});
    kept = QByteArray(reinterpret_cast<const char*>(buf.data()), len);
}

// The rows rely on these defaults: TermOpt and EchoOpt on, NAWSOpt off, a five-byte terminal type
// and a baud rate of 9600. A changed default shows up as failures across the tables.
TelnetFilterSettings defaults() { return {}; }

// Starts from the defaults and lets the callable change single fields, so a row names only what
// differs.
template <typename Change>
TelnetFilterSettings with(Change change)
{
    TelnetFilterSettings s;
    change(s);
    return s;
}

// The sizes are text because the settings hold text; that is what lets rows pass blanks, signs and
// words that are not numbers.
TelnetFilterSettings naws(std::string width = "80", std::string height = "24")
{
    return with([&](TelnetFilterSettings& s) {
        s.nawsOpt = true;
        s.width = width;
        s.height = height;
    });
}

// The high bytes are fixed at 0, so this describes a report only for the low bytes the filter is
// expected to send. A 255 in w or h is deliberately left single.
QByteArray nawsReport(int w, int h) { return bytes({255, 250, 31, 0, w, 0, h, 255, 240}); }

// One input with its whole outcome: `kept` is what stays in the buffer, `events` the exact
// sequence of sink calls. An empty list asserts that nothing was sent or told.
struct Case {
    QString name;
    TelnetFilterSettings settings;
    QByteArray input;
    QByteArray kept;
    QStringList events;
};
using Cases = std::vector<Case>;

// A DO (253) is answered with WILL (251) or WONT (252), a WILL (251) with DO (253) or DONT (254),
// and the option byte is repeated. TSPEED (32) is accepted whatever the options say. An accepted
// NAWS (31) yields two events, the WILL first and then the size report. The option byte is taken
// as it comes: in 255 253 255 65 the second 255 is the option, not a new command, so 65 is data.
Cases negotiationCases()
{
    const auto termOff = with([](TelnetFilterSettings& s) { s.termOpt = false; });
    const auto echoOff = with([](TelnetFilterSettings& s) { s.echoOpt = false; });
    const auto allOff = with([](TelnetFilterSettings& s) { s.termOpt = s.echoOpt = s.nawsOpt = false; });
    return {
        {"DO TTYPE, TermOpt on", defaults(), bytes({255, 253, 24}), {}, {text(bytes({255, 251, 24}))}},
        {"DO TTYPE, TermOpt off", termOff, bytes({255, 253, 24}), {}, {text(bytes({255, 252, 24}))}},
        {"DO NAWS, NAWSOpt off", defaults(), bytes({255, 253, 31}), {}, {text(bytes({255, 252, 31}))}},
        {"DO NAWS, NAWSOpt on", naws(), bytes({255, 253, 31}), {},
         {text(bytes({255, 251, 31})), sub(nawsReport(80, 24))}},
        {"DO TSPEED, every option off", allOff, bytes({255, 253, 32}), {}, {text(bytes({255, 251, 32}))}},
        {"DO 0 answers with a zero byte", defaults(), bytes({255, 253, 0}), {}, {text(bytes({255, 252, 0}))}},
        {"DO ECHO is refused", defaults(), bytes({255, 253, 1}), {}, {text(bytes({255, 252, 1}))}},
        {"DO SGA is refused", defaults(), bytes({255, 253, 3}), {}, {text(bytes({255, 252, 3}))}},
        {"DO 255 takes 255 as the option", defaults(), bytes({255, 253, 255, 65}), "A",
         {text(bytes({255, 252, 255}))}},
        {"DONT TTYPE, TermOpt on", defaults(), bytes({255, 254, 24}), {}, {text(bytes({255, 252, 24}))}},
        {"DONT TSPEED", defaults(), bytes({255, 254, 32}), {}, {text(bytes({255, 252, 32}))}},
        {"WILL ECHO, EchoOpt on", defaults(), bytes({255, 251, 1}), {}, {text(bytes({255, 253, 1}))}},
        {"WILL ECHO, EchoOpt off", echoOff, bytes({255, 251, 1}), {}, {text(bytes({255, 254, 1}))}},
        {"WILL SGA is refused", defaults(), bytes({255, 251, 3}), {}, {text(bytes({255, 254, 3}))}},
        {"WILL TTYPE is refused", defaults(), bytes({255, 251, 24}), {}, {text(bytes({255, 254, 24}))}},
        {"WONT ECHO", defaults(), bytes({255, 252, 1}), {}, {text(bytes({255, 254, 1}))}},
        {"WONT 0", defaults(), bytes({255, 252, 0}), {}, {text(bytes({255, 254, 0}))}},
        {"a repeated request is answered again", defaults(), bytes({255, 253, 24, 255, 253, 24}), {},
         {text(bytes({255, 251, 24})), text(bytes({255, 251, 24}))}},
        {"requests between data, answered in order", naws(),
         bytes({65, 255, 253, 31, 66, 255, 251, 1, 67, 255, 253, 24}), "ABC",
         {text(bytes({255, 251, 31})), sub(nawsReport(80, 24)), text(bytes({255, 253, 1})),
          text(bytes({255, 251, 24}))}},
    };
}

// A reply is due only for a two-byte payload of option 24 or 32 followed by 1, and it has the form
// 255 250 option 0 value 255 240. In the missing-SE row, 255 250 24 1 255 65 66, the payload 24 1
// ends at the 255, 65 stands where 240 belongs and is swallowed with a message, the request is
// still answered, and 66 is kept.
Cases subnegotiationCases()
{
    // With no terminal type the reply is still sent, with nothing between the 0 and the closing
    // 255 240.
    const auto emptyType = with([](TelnetFilterSettings& s) { s.termType.clear(); });
    const auto termOff = with([](TelnetFilterSettings& s) { s.termOpt = false; });
    const auto fastLine = with([](TelnetFilterSettings& s) { s.baudRate = "115200"; });
    return {
        {"TTYPE SEND", defaults(), bytes({255, 250, 24, 1, 255, 240}), {},
         {sub(bytes({255, 250, 24, 0, 86, 84, 49, 48, 48, 255, 240}))}},
        {"TTYPE SEND, empty TermType", emptyType, bytes({255, 250, 24, 1, 255, 240}), {},
         {sub(bytes({255, 250, 24, 0, 255, 240}))}},
        {"TTYPE SEND is answered with TermOpt off", termOff, bytes({255, 250, 24, 1, 255, 240}), {},
         {sub(bytes({255, 250, 24, 0, 86, 84, 49, 48, 48, 255, 240}))}},
        {"TSPEED SEND", defaults(), bytes({255, 250, 32, 1, 255, 240}), {},
         {sub(bytes({255, 250, 32, 0}) + "9600,9600" + bytes({255, 240}))}},
        {"TSPEED SEND, 115200", fastLine, bytes({255, 250, 32, 1, 255, 240}), {},
         {sub(bytes({255, 250, 32, 0}) + "115200,115200" + bytes({255, 240}))}},
        {"NAWS from the host gets no reply", defaults(), bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}), {}, {}},
        {"TTYPE IS from the host gets no reply", defaults(),
         bytes({255, 250, 24, 0, 65, 255, 240}), {}, {}},
        {"a payload longer than a request gets no reply", defaults(), bytes({255, 250, 24, 1, 0, 255, 240}), {}, {}},
        {"an option alone gets no reply", defaults(), bytes({255, 250, 24, 255, 240}), {}, {}},
        {"the first payload byte is taken even when it is 255", defaults(),
         bytes({255, 250, 255, 1, 255, 240, 65}), "A", {}},
        {"data around a subnegotiation is kept", defaults(), bytes({65, 255, 250, 32, 1, 255, 240, 66}), "AB",
         {sub(bytes({255, 250, 32, 0}) + "9600,9600" + bytes({255, 240}))}},
        {"missing SE: told, answered, the byte after IAC dropped", defaults(),
         bytes({255, 250, 24, 1, 255, 65, 66}), "B",
         {kNoSe, sub(bytes({255, 250, 24, 0, 86, 84, 49, 48, 48, 255, 240}))}},
        // The payload ends at the first 255; the escaped 255 is taken as the SE, the 9 is data,
        // and 255 240 is then a stray two-byte command, so 65 stays data.
        {"a doubled 255 inside the payload", defaults(),
         bytes({255, 250, 24, 7, 255, 255, 9, 255, 240, 65, 66}), bytes({9, 65, 66}), {kNoSe, unknown(240)}},
    };
}

// Outside a subnegotiation, 255 and a code make a two-byte command. Codes 241 to 249 vanish
// without a word, while the unknown ones are dropped with a message, and the byte behind is looked
// at afresh. So 255 7 255 255 gives the message for 7 and then one data byte 255.
Cases commandCases()
{
    Cases cases = {
        {"data without 255 is unchanged", defaults(), "login: \r\n\x1b[7m", "login: \r\n\x1b[7m", {}},
        {"CR NUL stays CR NUL", defaults(), bytes({13, 0, 65}), bytes({13, 0, 65}), {}},
        {"IAC IAC is one data byte 255", defaults(), bytes({65, 66, 255, 255, 67}), bytes({65, 66, 255, 67}), {}},
        {"IAC IAC at both ends", defaults(), bytes({255, 255, 65, 255, 255}), bytes({255, 65, 255}), {}},
        {"unknown code 0, the next byte is data", defaults(), bytes({255, 0, 65}), "A", {unknown(0)}},
        {"unknown code 239", defaults(), bytes({255, 239, 65, 66}), "AB", {unknown(239)}},
        {"SE outside a subnegotiation", defaults(), bytes({255, 240, 65}), "A", {unknown(240)}},
        {"after an unknown code an IAC starts a command again", defaults(), bytes({255, 7, 255, 255}),
         bytes({255}), {unknown(7)}},
        {"a block that ends with IAC NOP", defaults(), bytes({65, 255, 241}), "A", {}},
    };
    // Indexed by code - 241, so the names must stay in code order: 241 is NOP, 249 is GA. They
    // only label the rows.
    const char* const names[] = {"NOP", "DM", "BRK", "IP", "AO", "AYT", "EC", "EL", "GA"};
    for (int code = 241; code <= 249; ++code)
        cases.push_back({QStringLiteral("IAC %1 is dropped silently").arg(names[code - 241]), defaults(),
                         bytes({255, code, 65, 66}), "AB", {}});
    return cases;
}

// The report carries the low byte of each number under a high byte of 0: 300 - 256 = 44, -300 +
// 512 = 212, and 4294967596 is 2^32 + 300, so again 44. The long run of nines is one below a
// multiple of 256, so its low byte is 255, as is that of the largest 64-bit value. If either text
// is no number, the WILL has already gone out, a message quotes the text and no report follows.
Cases windowSizeCases()
{
    const QString will = text(bytes({255, 251, 31}));
    // The data bytes 65 and 66 on either side show that the command leaves nothing behind and that
    // filtering goes on after it, even when the size is bad.
    const QByteArray request = bytes({65, 255, 253, 31, 66});
    auto invalid = [](const char* t) { return msg(QStringLiteral("'%1' is not a valid integer value").arg(t)); };
    return {
        {"width 300 is cut to its low byte", naws("300"), request, "AB", {will, sub(nawsReport(44, 24))}},
        {"width 255 is sent as is, not doubled", naws("255"), request, "AB", {will, sub(nawsReport(255, 24))}},
        {"height 0", naws("80", "0"), request, "AB", {will, sub(nawsReport(80, 0))}},
        {"blanks and a plus sign", naws(" 132 ", "\t+50 "), request, "AB", {will, sub(nawsReport(132, 50))}},
        {"negative width", naws("-300"), request, "AB", {will, sub(nawsReport(212, 24))}},
        {"a number beyond 32 bits", naws("4294967596", "99999999999999999999999"), request, "AB",
         {will, sub(nawsReport(44, 255))}},
        {"width not a number", naws("abc"), request, "AB", {will, invalid("abc")}},
        {"height empty", naws("80", ""), request, "AB", {will, invalid("")}},
        {"width with a trailing letter", naws("12x"), request, "AB", {will, invalid("12x")}},
        {"a blank inside", naws("1 2"), request, "AB", {will, invalid("1 2")}},
        {"a sign alone", naws("-"), request, "AB", {will, invalid("-")}},
        {"the block goes on after a bad size", naws("wide"), bytes({255, 253, 31, 255, 253, 24, 67}), "C",
         {will, invalid("wide"), text(bytes({255, 251, 24}))}},
    };
}

// Holds a function rather than finished cases, so the rows are built only when the test asks for
// them.
struct Table {
    const char* name;
    Cases (*cases)();
};
// A case function listed here is also tested at every split. The one-block tests do not read this
// list; each names its own function.
const Table kTables[] = {
    {"negotiation", negotiationCases},
    {"subnegotiation", subnegotiationCases},
    {"command", commandCases},
    {"window size", windowSizeCases},
};

// The names must match the QFETCH calls, and the order must match the values streamed in
// addRows(), since Qt Test pairs values with columns by position.
void addColumns()
{
    QTest::addColumn<TelnetFilterSettings>("settings");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<QStringList>("events");
}

// The prefix keeps rows from different tables apart when they share one test.
void addRows(const Cases& cases, const QString& prefix = {})
{
    for (const Case& c : cases)
        QTest::newRow(qPrintable(prefix + c.name)) << c.settings << c.input << c.kept << c.events;
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name with
// _data appended, so the two must be renamed together.
class TestTelnetFilter : public QObject {
    Q_OBJECT

private:
    // Shared body of the four one-block tests. It stands outside the slots section, so Qt Test
    // does not run it on its own; QFETCH reads the row of whichever test called it.
    static void checkOneBlock()
    {
        QFETCH(TelnetFilterSettings, settings);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, kept);
        QFETCH(QStringList, events);

        TelnetStreamFilter filter;
        Recorder recorder;
        QByteArray got;
        feed(filter, input, settings, recorder, got);
        // Stops here if feed() failed, because `got` may not have been filled.
        if (QTest::currentTestFailed())
            return;
        // Compared as decimal text, so that a mismatch can be read.
        QCOMPARE(show(got), show(kept));
        QCOMPARE(recorder.events, events);
    }

private slots:
    void replyTable_data() { addColumns(); addRows(negotiationCases()); }
    void replyTable() { checkOneBlock(); }

    void subnegotiation_data() { addColumns(); addRows(subnegotiationCases()); }
    void subnegotiation() { checkOneBlock(); }

    void commands_data() { addColumns(); addRows(commandCases()); }
    void commands() { checkOneBlock(); }

    void windowSize_data() { addColumns(); addRows(windowSizeCases()); }
    void windowSize() { checkOneBlock(); }

    // Commands cut off by the end of a block are finished by the next one; what a block keeps
    // reaches the terminal with that block.
    void carriedFragments_data()
    {
        // The kept bytes are expected block by block, but the events only as one list after the
        // last block, so a row does not say during which block a reply went out.
        QTest::addColumn<QList<QByteArray>>("blocks");
        QTest::addColumn<QList<QByteArray>>("keptPerBlock");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("resetBefore");   // index of the block before which reset() runs, or -1

        // The blocks are filtered with default settings, which is where the terminal type and 9600
        // in these replies come from.
        const QString willTtype = text(bytes({255, 251, 24}));
        const QString ttypeIs = sub(bytes({255, 250, 24, 0, 86, 84, 49, 48, 48, 255, 240}));
        const QString speedIs = sub(bytes({255, 250, 32, 0}) + "9600,9600" + bytes({255, 240}));
        using L = QList<QByteArray>;

        // The 255 at the end of the first block may not reach the terminal yet: it could start a
        // command. Only the 255 opening the second block settles that the pair is one data byte,
        // so it is delivered there.
        QTest::newRow("IAC last, IAC next") << L{bytes({65, 255}), bytes({255, 66})}
                                            << L{"A", bytes({255, 66})} << QStringList{} << -1;
        QTest::newRow("IAC last, DO next") << L{bytes({65, 255}), bytes({253, 24, 66})} << L{"A", "B"}
                                           << QStringList{willTtype} << -1;
        // The 0 is the code of the carried command, neither an end of text nor data, so only 65 is
        // kept.
        QTest::newRow("IAC last, unknown code next") << L{bytes({255}), bytes({0, 65})} << L{"", "A"}
                                                     << QStringList{unknown(0)} << -1;
        QTest::newRow("IAC DO last") << L{bytes({65, 255, 253}), bytes({24, 66})} << L{"A", "B"}
                                     << QStringList{willTtype} << -1;
        QTest::newRow("IAC WILL last") << L{bytes({255, 251}), bytes({1, 65})} << L{"", "A"}
                                       << QStringList{text(bytes({255, 253, 1}))} << -1;
        QTest::newRow("IAC SB last") << L{bytes({255, 250}), bytes({24, 1, 255, 240, 65})} << L{"", "A"}
                                     << QStringList{ttypeIs} << -1;
        QTest::newRow("option last") << L{bytes({255, 250, 24}), bytes({1, 255, 240})} << L{"", ""}
                                     << QStringList{ttypeIs} << -1;
        // The payload is complete, but it might still grow, so it has to wait for the 255 240 of
        // the next block.
        QTest::newRow("whole payload, no IAC yet") << L{bytes({255, 250, 24, 1}), bytes({255, 240})}
                                                   << L{"", ""} << QStringList{ttypeIs} << -1;
        QTest::newRow("closing IAC last") << L{bytes({255, 250, 24, 1, 255}), bytes({240, 65})} << L{"", "A"}
                                          << QStringList{ttypeIs} << -1;
        // The carried 255 has already ended the payload; 65 is then tested as the SE, fails, and
        // is dropped with a message, leaving 66 as data.
        QTest::newRow("closing IAC last, no SE next") << L{bytes({255, 250, 24, 1, 255}), bytes({65, 66})}
                                                      << L{"", "B"} << QStringList{kNoSe, ttypeIs} << -1;
        QTest::newRow("over three blocks") << L{bytes({255, 250, 32}), bytes({1}), bytes({255, 240, 67})}
                                           << L{"", "", "C"} << QStringList{speedIs} << -1;
        // The payload is well formed and merely unknown in its length, so its bytes disappear
        // without reply or message.
        QTest::newRow("a long payload over two blocks")
            << L{bytes({255, 250, 24}) + QByteArray(4000, 'x'), QByteArray(100, 'y') + bytes({255, 240, 65})}
            << L{"", "A"} << QStringList{} << -1;

        // The payload may grow to kMaxSubnegotiation bytes; the byte after that is data again.
        const int over = TelnetStreamFilter::kMaxSubnegotiation - (kBlock - 2);
        // The two bytes 255 250 leave kBlock - 2 payload bytes in the first block, the option byte
        // among them. The second block adds just enough to reach the limit, so "AB" directly
        // behind it must come through as data, after one message and without a reply.
        QTest::newRow("a payload without end is cut off")
            << L{bytes({255, 250}) + QByteArray(kBlock - 2, 'x'), QByteArray(over, 'x') + "AB"}
            << L{"", "AB"} << QStringList{kNoSe} << -1;

        // Without the reset, 24 would complete the DO and be answered; after it, 24 is ordinary
        // data.
        QTest::newRow("reset drops a carried IAC DO") << L{bytes({255, 253}), bytes({24, 65})}
                                                      << L{"", bytes({24, 65})} << QStringList{} << 1;
        // With the open payload forgotten, 255 240 no longer closes anything and counts as an
        // unknown two-byte command.
        QTest::newRow("reset drops a carried subnegotiation") << L{bytes({255, 250, 24, 1}), bytes({255, 240, 65})}
                                                              << L{"", "A"} << QStringList{unknown(240)} << 1;
    }

    void carriedFragments()
    {
        QFETCH(QList<QByteArray>, blocks);
        QFETCH(QList<QByteArray>, keptPerBlock);
        QFETCH(QStringList, events);
        QFETCH(int, resetBefore);

        // One filter for all blocks of the row, since the state it carries between them is what is
        // tested.
        TelnetStreamFilter filter;
        Recorder recorder;
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            // A value of -1 never equals an index, so such rows run without a reset.
            if (i == resetBefore)
                filter.reset();
            QByteArray got;
            feed(filter, blocks[i], defaults(), recorder, got);
            if (QTest::currentTestFailed())
                return;
            // Checked per block: bytes that come out too early or too late would go unnoticed if
            // only the sum were compared.
            QVERIFY2(got == keptPerBlock[i], qPrintable(QStringLiteral("block %1 kept %2, expected %3")
                                                             .arg(i).arg(show(got), show(keptPerBlock[i]))));
        }
        QCOMPARE(recorder.events, events);
    }

    // Any split of a stream into two blocks gives the same terminal bytes and the same replies.
    void everySplit_data()
    {
        // Row names start with the table's name, such as "command: ".
        addColumns();
        for (const Table& table : kTables)
            addRows(table.cases(), QString::fromLatin1(table.name) + ": ");
    }

    void everySplit()
    {
        QFETCH(TelnetFilterSettings, settings);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, kept);
        QFETCH(QStringList, events);

        // Both ends are included, so an input of 3 bytes is cut 4 ways, and the first and last cut
        // feed an empty block, which must change nothing.
        for (qsizetype cut = 0; cut <= input.size(); ++cut) {
            // A new filter and recorder for each cut, or a fragment or event of the last cut would
            // leak into this one.
            TelnetStreamFilter filter;
            Recorder recorder;
            QByteArray first;
            QByteArray second;
            feed(filter, input.left(cut), settings, recorder, first);
            feed(filter, input.mid(cut), settings, recorder, second);
            if (QTest::currentTestFailed())
                return;
            const QString where = QStringLiteral("cut at %1").arg(cut);
            // Only the joined bytes are compared, because which block delivers a byte depends on
            // the cut.
            QVERIFY2(first + second == kept, qPrintable(where + ": kept " + show(first + second)));
            QVERIFY2(recorder.events == events, qPrintable(where + ": " + recorder.events.join(" | ")));
        }
    }

    void blockSizes_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QByteArray>("kept");
        // These rows count the sink calls; they do not compare their contents.
        QTest::addColumn<int>("replies");

        // This local name hides the text() helper for the rest of the function. Its bytes stay
        // below 250, so none can start a command and the block must pass unchanged at full length.
        QByteArray text(kBlock, 'a');
        for (int i = 0; i < kBlock; i += 61)
            text[i] = static_cast<char>(i % 250);   // every value but 250..255, zero included
        QTest::newRow("a full block of data") << text << text << 0;
        // Each pair of 255s becomes one data byte, so half the block is kept and nothing is sent.
        QTest::newRow("a full block of IAC IAC") << QByteArray(kBlock, '\xff') << QByteArray(kBlock / 2, '\xff') << 0;

        QByteArray negotiations;
        // Packs in whole three-byte requests, then two data bytes. That fits feed()'s limit only
        // while kBlock leaves a remainder of 2 when divided by 3. With a size of 8, for instance,
        // there would be two requests, "BC" and (8 - 2) / 3 = 2 replies.
        while (negotiations.size() + 3 <= kBlock)
            negotiations += bytes({255, 253, 24});
        negotiations += bytes({66, 67});
        QTest::newRow("a full block of requests") << negotiations << QByteArray("BC") << (kBlock - 2) / 3;
    }

    void blockSizes()
    {
        QFETCH(QByteArray, block);
        QFETCH(QByteArray, kept);
        QFETCH(int, replies);

        TelnetStreamFilter filter;
        Recorder recorder;
        QByteArray got;
        feed(filter, block, defaults(), recorder, got);
        QVERIFY(got == kept);
        QCOMPARE(recorder.events.size(), replies);
    }

    // Nothing received or a failed receive: nothing kept, nothing sent, and a command carried
    // from the block before is still finished by the next real block.
    void emptyReceive_data()
    {
        // The length as a receive call would report it: 0 for nothing received, -1 for a failure.
        QTest::addColumn<int>("count");
        QTest::newRow("0") << 0;
        QTest::newRow("-1") << -1;
    }

    void emptyReceive()
    {
        QFETCH(int, count);
        TelnetStreamFilter filter;
        Recorder recorder;
        QByteArray got;
        // Leaves a 255 waiting in the filter, which the empty receive below must not disturb.
        feed(filter, bytes({65, 255}), defaults(), recorder, got);

        // Calls the filter directly, because feed() takes the length from its block and so cannot
        // pass -1.
        std::vector<std::uint8_t> buf(kBlock + 1, 0xA5);
        int len = count;
        filter.filter(buf.data(), len, defaults(), recorder.sinks());
        // A length of -1 must come back as 0, and the zero must be written at the front although
        // no data came in.
        QCOMPARE(len, 0);
        QCOMPARE(buf[0], std::uint8_t{0});
        QVERIFY(recorder.events.isEmpty());

        // The waiting 255 joins the first 255 here into one data byte. Had the empty receive
        // dropped it, 255 66 would be read as an unknown command and nothing would be kept.
        feed(filter, bytes({255, 66}), defaults(), recorder, got);
        QCOMPARE(show(got), show(bytes({255, 66})));
    }

    // The sending direction: each 255 in the data is doubled, zeros pass as they are, and what the
    // output already holds stays in front. In the last row 255 255 1 255 grows from four bytes to
    // seven, 255 255 255 255 1 255 255.
    void appendTelnetData_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("nothing") << QByteArray("x") << QByteArray() << QByteArray("x");
        QTest::newRow("text") << QByteArray() << QByteArray("ls -l\r") << QByteArray("ls -l\r");
        QTest::newRow("zero bytes kept") << QByteArray() << bytes({0, 13, 0}) << bytes({0, 13, 0});
        QTest::newRow("one 255") << QByteArray() << bytes({255}) << bytes({255, 255});
        QTest::newRow("255s among data, appended")
            << QByteArray("ab") << bytes({255, 255, 1, 255}) << QByteArray("ab") + bytes({255, 255, 255, 255, 1, 255, 255});
    }

    void appendTelnetData()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, after);

        // The output starts with the earlier text to show that the function appends. The call
        // below needs its leading ::, since inside this class the plain name means the test slot.
        std::string out = before.toStdString();
        ::appendTelnetData(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                     static_cast<std::size_t>(data.size())),
                           out);
        QCOMPARE(show(QByteArray::fromStdString(out)), show(after));
    }
};

// Provides a main() without an application object; the filter is called directly and these tests
// need no event loop.
QTEST_APPLESS_MAIN(TestTelnetFilter)
#include "tst_telnetfilter.moc"
