// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The terminal character set converter against hand-written streams: what the terminal gets
// from the host's UTF-8, what the host gets from the terminal's bytes, and the ZMODEM switch.
// Every stream is also fed split in two at every offset; the bytes must not change.

#include "TerminalCharset.h"

#include <QSysInfo>
#include <QTest>

#include <map>
#include <vector>

namespace {

// Keeps printable ASCII and turns any other byte into \x and two hex digits. The backslash is
// escaped too, as \x5c, so text that merely looks like an escape cannot be taken for the byte:
// 0xE9 followed by "c" reads \xe9c. Both sides of a comparison go through here, which makes a
// failed row readable.
QString show(const QByteArray& data)
{
    QString out;
    for (char ch : data) {
        // Where char is signed, 0xE9 would be -23 and print as a long negative number in hex; as
        // an unsigned byte it is 233 and fits the two digits.
        const auto b = static_cast<std::uint8_t>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\')
            out += QChar(b);
        else
            out += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return out;
}

// A view into the array's own buffer, not a copy, so the array must outlive it. A temporary made
// from a literal lives to the end of the full expression, which is why the tests wrap such a call
// in bytesOf() within the same statement.
std::span<const std::uint8_t> spanOf(const QByteArray& data)
{
    return {reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())};
}

// Takes a deep copy. The converter may answer with the input block itself or with bytes in the
// scratch buffer, and the next call can overwrite the latter.
QByteArray bytesOf(std::span<const std::uint8_t> data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// The converter for a name the test relies on. A name that cannot be used ends the whole run
// through qFatal(), so callers dereference the result without a check; names() calls fromName()
// itself because it expects failures.
std::unique_ptr<TerminalCharset> make(const QString& name)
{
    CharsetMade made = TerminalCharset::fromName(name.toStdString());
    if (!made.charset)
        qFatal("%s: %s", qPrintable(name), made.failure.c_str());
    // The move is needed: charset is a member of a local, so it is not moved implicitly on return,
    // and a unique_ptr cannot be copied.
    return std::move(made.charset);
}

// The direction of a conversion. It travels through the QtTest data table as an int and is cast
// back in conversions().
enum class Way { ToTerminal, ToHost };

// The name this system gives a set where it differs: the Windows code pages hold no EBCDIC-US,
// their EBCDIC of the same kind is IBM037.
QString systemName(const QString& name)
{
    // Just this one name is mapped, and the comparison is exact. names_data() uses the result both
    // as the name to try and inside the expected failure text, so the two agree on either system.
    if (QSysInfo::kernelType() == QLatin1String("winnt") && name == QLatin1String("EBCDIC-US"))
        return QStringLiteral("IBM037");
    return name;
}

// Feeds the blocks in order and, toward the terminal, ends with plain(): the bytes the terminal
// has once the host's data is over.
QByteArray convert(const TerminalCharset& cs, CharsetState& state, Way way, const QList<QByteArray>& blocks)
{
    QByteArray out;
    // One scratch buffer serves all the blocks, as it would on a relay. That works because each
    // result is copied into out before the next block is converted.
    std::vector<std::uint8_t> scratch;
    for (const QByteArray& block : blocks)
        out += bytesOf(way == Way::ToTerminal ? cs.toTerminal(state, spanOf(block), scratch)
                                              : cs.toHost(state, spanOf(block), scratch));
    // The tail closes what the stream left open: a lone box-drawing run gets its ESC ( B here,
    // while the unfinished E2 94 of "ab\xe2\x94" adds nothing and the result stays "ab". The way
    // to the host has no such closing step.
    if (way == Way::ToTerminal) {
        const std::string_view tail = cs.plain(state);
        out += QByteArray(tail.data(), static_cast<qsizetype>(tail.size()));
    }
    return out;
}

// ESC ( 0 designates DEC Special Graphics as G0 and ESC ( B brings ASCII back.
const QByteArray kToGraphics = "\x1b(0";
const QByteArray kToAscii = "\x1b(B";
// One run of line drawing as the VT100 and VT220 rows expect it. Two horizontal lines are
// graphics("qq"), a single pair of shifts around both, so a converter that shifted for every
// character would fail the rows.
QByteArray graphics(const QByteArray& dec) { return kToGraphics + dec + kToAscii; }

// A ZMODEM session's framing as lrzsz writes it: the hex headers ZRQINIT and ZFIN, "OO" at the end.
const QByteArray kZrqinit = "**\x18" "B00000000000000\r\x8a\x11";
// The literal is broken after \x18 because a hex escape takes in all the hex digits that follow,
// and "B08" would be three more of them.
const QByteArray kZfin = "**\x18" "B0800000000022d\r\x8a";
// Binary data with the bytes a conversion would change: 8-bit, invalid UTF-8, a lone ZDLE pair.
const QByteArray kBinary = QByteArray("\xe9\xff\xc3\x28\x80\x18\x58\xe2\x94\x00\x9b", 11);

// One conversion. For the terminal, output includes what plain() adds at the end. A QByteArray
// made from a bare literal stops at the first NUL, so rows that contain one give the length as
// well.
struct Row {
    const char* name;
    const char* charset;
    Way way;
    QByteArray input;
    QByteArray output;
};

const std::vector<Row>& rows()
{
    // The malformed UTF-8 rows fix how many replacements come out: one for the longest piece that
    // could still have begun a character, then one for each byte that can begin none. E2 94 before
    // "z" is a good start cut short and gives one "?". ED may not be followed by A0, so ED A0 80
    // gives three, and F4 90 80 80 gives four for the same reason. A well-formed character that
    // the set lacks, such as the four-byte emoji, gives one.
    static const std::vector<Row> table = {
        // Host to terminal, a set of the system's converter.
        {"Latin-1 letters", "ISO-8859-1", Way::ToTerminal, "caf\xc3\xa9 na\xc3\xafve \xc3\x9c" "ber", "caf\xe9 na\xefve \xdc" "ber"},
        {"the euro in Latin-9", "ISO-8859-15", Way::ToTerminal, "10 \xe2\x82\xac", "10 \xa4"},
        {"an emoji is one replacement", "ISO-8859-1", Way::ToTerminal, "a\xf0\x9f\x98\x80z \xc3\xa9", "a?z \xe9"},
        {"escape sequences pass", "ISO-8859-1", Way::ToTerminal, "\x1b[1;31m\xc3\xa9\x1b[0m\x1b]0;t\x07", "\x1b[1;31m\xe9\x1b[0m\x1b]0;t\x07"},
        {"controls and NUL pass", "ISO-8859-1", Way::ToTerminal, QByteArray("\r\n\x00\x7f\t", 5), QByteArray("\r\n\x00\x7f\t", 5)},
        {"C1 controls as bytes", "ISO-8859-1", Way::ToTerminal, "\xc2\x9b" "2J", "\x9b" "2J"},
        {"a stray byte", "ISO-8859-1", Way::ToTerminal, "a\xffz", "a?z"},
        {"a sequence cut short by ASCII", "ISO-8859-1", Way::ToTerminal, "a\xe2\x94z", "a?z"},
        {"a sequence cut short by a lead", "ISO-8859-1", Way::ToTerminal, "\xe2\xc3\xa9", "?\xe9"},
        {"an overlong form", "ISO-8859-1", Way::ToTerminal, "\xc0\xaf", "??"},
        {"a surrogate", "ISO-8859-1", Way::ToTerminal, "\xed\xa0\x80", "???"},
        {"beyond U+10FFFF", "ISO-8859-1", Way::ToTerminal, "\xf4\x90\x80\x80", "????"},
        {"an unfinished character at the end", "ISO-8859-1", Way::ToTerminal, "ab\xe2\x94", "ab"},
        {"no line drawing in Latin-1", "ISO-8859-1", Way::ToTerminal, "\xe2\x94\x8c\xe2\x94\x80", "??"},
        {"CP437 boxes, double ones its own", "CP437", Way::ToTerminal,
         "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97", "\xda\xc4\xbf\xc9\xcd\xbb"},
        {"CP437 heavy and rounded as light", "CP437", Way::ToTerminal,
         "\xe2\x94\x8f\xe2\x94\x81\xe2\x95\xae", "\xda\xc4\xbf"},
        {"KOI8-R", "KOI8-R", Way::ToTerminal, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xf0\xd2\xc9\xd7\xc5\xd4"},
        {"CP866", "CP866", Way::ToTerminal, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\x8f\xe0\xa8\xa2\xa5\xe2"},
        {"KOI8-U's own letters", "KOI8-U", Way::ToTerminal, "\xd1\x97\xd1\x94\xd2\x91", "\xa7\xa4\xad"},
        {"CP852", "CP852", Way::ToTerminal, "\xc5\x82\xc5\xba", "\x88\xab"},
        {"WINDOWS-1252: the euro, and a hole is no character", "WINDOWS-1252", Way::ToTerminal, "\xe2\x82\xac\xc2\x81", "\x80?"},

        // Host to terminal, the DEC sets.
        {"a line through the graphics set", "VT100", Way::ToTerminal, "a\xe2\x94\x80\xe2\x94\x80" "b", "a" + graphics("qq") + "b"},
        {"a run open at the end is closed", "VT100", Way::ToTerminal, "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90", graphics("lqk")},
        {"blanks stay in the run", "VT100", Way::ToTerminal, "\xe2\x94\x82  \xe2\x94\x82", graphics("x  x")},
        {"text between lines", "VT100", Way::ToTerminal, "\xe2\x94\x82 ok \xe2\x94\x82", kToGraphics + "x " + kToAscii + "ok " + graphics("x")},
        {"an escape ends the run", "VT100", Way::ToTerminal, "\xe2\x94\x80\x1b[H\xe2\x94\x80", graphics("q") + "\x1b[H" + graphics("q")},
        {"a line end ends the run", "VT100", Way::ToTerminal, "\xe2\x94\x80\r\n", graphics("q") + "\r\n"},
        {"double and heavy lines as single", "VT100", Way::ToTerminal,
         "\xe2\x95\x94\xe2\x95\x90\xe2\x95\xa6\xe2\x94\x8f\xe2\x94\x81\xe2\x95\x8b\xe2\x95\xb0", graphics("lqwlqnm")},
        {"shades and symbols", "VT100", Way::ToTerminal,
         "\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93\xc2\xb0\xc2\xb1\xc2\xb7\xe2\x89\xa4\xe2\x89\xa5\xcf\x80\xe2\x89\xa0\xc2\xa3\xe2\x97\x86",
         graphics("aaafg~yz{|}`")},
        {"a letter VT100 lacks", "VT100", Way::ToTerminal, "caf\xc3\xa9", "caf?"},
        {"a replacement ends the run", "VT100", Way::ToTerminal, "\xe2\x94\x80\xc3\xa9", graphics("q") + "?"},
        {"a no-break space", "VT100", Way::ToTerminal, "a\xc2\xa0" "b", "a b"},
        {"VT220: Multinational letters", "VT220", Way::ToTerminal, "\xc3\xa9\xc5\x92\xc3\xbf", "\xe9\xd7\xfd"},
        {"VT220: its own pound, degree and plus-minus", "VT220", Way::ToTerminal, "\xc2\xa3\xc2\xb0\xc2\xb1", "\xa3\xb0\xb1"},
        {"VT220: what Multinational lacks", "VT220", Way::ToTerminal, "\xc3\x97\xc3\xbe", "??"},
        {"VT220: line drawing", "VT220", Way::ToTerminal, "\xe2\x94\x94\xe2\x94\x98", graphics("mj")},

        // Terminal to host.
        {"Latin-1 keys", "ISO-8859-1", Way::ToHost, "caf\xe9 \xdc", "caf\xc3\xa9 \xc3\x9c"},
        {"7-bit and controls unchanged", "ISO-8859-1", Way::ToHost, QByteArray("ls\r\x03\x1b[A\x00", 8), QByteArray("ls\r\x03\x1b[A\x00", 8)},
        {"C1 controls unchanged", "ISO-8859-1", Way::ToHost, "\x9b" "A", "\x9b" "A"},
        {"CP437 line drawing", "CP437", Way::ToHost, "\xc4\x82", "\xe2\x94\x80\xc3\xa9"},
        {"KOI8-R keys", "KOI8-R", Way::ToHost, "\xf0\xd2", "\xd0\x9f\xd1\x80"},
        {"WINDOWS-1252 keys: the euro; a hole unchanged", "WINDOWS-1252", Way::ToHost, "\x80\x81", "\xe2\x82\xac\x81"},
        {"US-ASCII: a high byte is no character", "US-ASCII", Way::ToHost, "a\xe9", "a\xe9"},
        {"VT220 keys", "VT220", Way::ToHost, "\xd7\xe9", "\xc5\x92\xc3\xa9"},
        {"VT220 reserved byte unchanged", "VT220", Way::ToHost, "\xa4", "\xa4"},

        // ZMODEM: a start in the stream passes everything after it unchanged until the end.
        {"host: a transfer passes, text after OO is converted", "ISO-8859-1", Way::ToTerminal,
         "rz\r" + kZrqinit + kBinary + kZfin + "OO" + "\xc3\xa9", "rz\r" + kZrqinit + kBinary + kZfin + "OO" + "\xe9"},
        {"host: OO without a ZFIN is data", "ISO-8859-1", Way::ToTerminal, kZrqinit + "OO\xc3\xa9", kZrqinit + "OO\xc3\xa9"},
        {"host: a run of CAN aborts", "ISO-8859-1", Way::ToTerminal,
         kZrqinit + kBinary + "\x18\x18\x18\x18\x18\x08\x08\xc3\xa9", kZrqinit + kBinary + "\x18\x18\x18\x18\x18\x08\x08\xe9"},
        {"host: no start without the two stars", "ISO-8859-1", Way::ToTerminal, "*\x18" "B0\xc3\xa9", "*\x18" "B0\xe9"},
        {"host: the run ends before the header", "VT100", Way::ToTerminal,
         "\xe2\x94\x80" + kZrqinit + "\xe2\x94\x80", graphics("q") + kZrqinit + "\xe2\x94\x80"},
        {"terminal: a transfer passes", "ISO-8859-1", Way::ToHost, kZrqinit + kBinary, kZrqinit + kBinary},
        {"terminal: text after the CAN run is converted", "ISO-8859-1", Way::ToHost,
         kZrqinit + kBinary + QByteArray(8, '\x18') + "\xe9", kZrqinit + kBinary + QByteArray(8, '\x18') + "\xc3\xa9"},
    };
    return table;
}

// A VT100 as far as a box drawing needs it: a screen of cells, cursor addressing and line ends,
// the G0/G1 designations (ESC ( and ESC ) with B or 0), SO and SI. Every other escape or
// control sequence is read and skipped. The screen is Unicode: the DEC graphics bytes are taken
// back to the characters they show.
class Vt100 {
public:
    static constexpr int kWidth = 80, kHeight = 24;

    // Each row starts as 80 blanks because print() overwrites cells in place and never appends;
    // untouched cells then compare as spaces.
    Vt100() { m_screen.fill(QString(kWidth, QLatin1Char(' '))); }

    // The parser's state lives in the members, so an escape sequence may be cut between two calls.
    // The message box test depends on this with its blocks of input.
    void feed(const QByteArray& bytes)
    {
        for (char ch : bytes)
            step(static_cast<std::uint8_t>(ch));
    }

    // Rows count from 0 here but from 1 in cursor addressing: what was drawn after ESC [ 5 ; 10 H
    // begins at line(4), column 9.
    QString line(int row) const { return m_screen[row]; }
    // SO and SI choose between G0 and G1, and the designation of the chosen one decides. A set
    // designated as graphics but not shifted in does not count.
    bool graphicsActive() const { return m_g[m_shifted ? 1 : 0]; }

private:
    static QChar decGraphics(std::uint8_t b)
    {
        static const std::map<std::uint8_t, char16_t> kShapes = {
            {'`', u'◆'}, {'a', u'▒'}, {'f', u'°'}, {'g', u'±'}, {'j', u'┘'}, {'k', u'┐'}, {'l', u'┌'},
            {'m', u'└'}, {'n', u'┼'}, {'q', u'─'}, {'t', u'├'}, {'u', u'┤'}, {'v', u'┴'}, {'w', u'┬'},
            {'x', u'│'}, {'y', u'≤'}, {'z', u'≥'}, {'{', u'π'}, {'|', u'≠'}, {'}', u'£'}, {'~', u'·'},
        };
        const auto it = kShapes.find(b);
        // A byte without a shape is shown as itself. Blanks inside a run therefore stay blanks,
        // and ordinary text sent while graphics are still on comes out partly as line pieces,
        // which the picture comparison catches.
        return it != kShapes.end() ? QChar(it->second) : QChar(b);
    }

    // Takes one byte through the state machine. Each sequence ends by returning to Ground, and
    // bytes are printed in that state alone.
    void step(std::uint8_t b)
    {
        switch (m_state) {
        // CR moves just the column and LF just the row, so a line end needs both. LF on the last
        // row stays there, as this screen does not scroll. Controls without a branch, BEL for one,
        // are dropped.
        case State::Ground:
            if (b == 0x1b)
                m_state = State::Escape;
            else if (b == '\r')
                m_col = 0;
            else if (b == '\n')
                m_row = std::min(m_row + 1, kHeight - 1);
            else if (b == 0x0e)
                m_shifted = true;
            else if (b == 0x0f)
                m_shifted = false;
            else if (b >= 0x20 && b < 0x7f)
                print(graphicsActive() ? decGraphics(b) : QChar(b));
            else if (b >= 0x80)
                QFAIL(qPrintable(QStringLiteral("an 8-bit byte 0x%1 reached a 7-bit terminal").arg(b, 0, 16)));
            break;
        case State::Escape:
            if (b == '[') {
                // The parameters of the sequence before are still stored, so they must go before
                // new ones are collected.
                m_state = State::Csi;
                m_params.clear();
            } else if (b == '(' || b == ')') {
                // Remembers which set is meant, since the byte that says what goes into it comes
                // next and may be in another block.
                m_designate = b == '(' ? 0 : 1;
                m_state = State::Designate;
            } else {
                m_state = State::Ground;
            }
            break;
        case State::Designate:
            // Any designator other than "0" counts as not graphics, so ESC ( B switches line
            // drawing off.
            m_g[m_designate] = b == '0';
            m_state = State::Ground;
            break;
        case State::Csi:
            // A byte from 0x40 to 0x7E ends the sequence; all before it is kept as parameters. In
            // ESC [ 1 ; 3 7 ; 4 4 m the "m" is the end, and the colours are then discarded.
            if (b >= 0x40 && b <= 0x7e) {
                if (b == 'H') {
                    const QList<QByteArray> p = m_params.split(';');
                    // value() gives an empty entry for a missing parameter and toInt() makes that
                    // 0, which max() lifts to 1, so a bare ESC [ H goes to row 0, column 0. "24;1"
                    // gives row 23, column 0. The clamp keeps a position beyond the screen from
                    // indexing outside it.
                    m_row = std::clamp(std::max(p.value(0).toInt(), 1) - 1, 0, kHeight - 1);
                    m_col = std::clamp(std::max(p.value(1).toInt(), 1) - 1, 0, kWidth - 1);
                }
                // Sequences other than H have no effect, not even ESC [ 2 J; the drawing starts on
                // a blank screen, so nothing is lost by that.
                m_state = State::Ground;
            } else {
                m_params += char(b);
            }
            break;
        }
    }

    void print(QChar c)
    {
        // There is no wrapping: at column 80 further characters are dropped until CR or cursor
        // addressing moves the column back.
        if (m_col < kWidth)
            m_screen[m_row][m_col++] = c;
    }

    enum class State { Ground, Escape, Designate, Csi };
    State m_state = State::Ground;
    std::array<QString, kHeight> m_screen;
    int m_row = 0, m_col = 0;
    bool m_g[2] = {false, false};   // G0, G1: DEC Special Graphics designated
    // Index into m_g, valid between the parenthesis and the designator that follows it.
    int m_designate = 0;
    bool m_shifted = false;         // SO: G1 in GL
    QByteArray m_params;
};

// A message box as dialog draws one in a UTF-8 locale: cursor addressing before each line,
// colours, light lines for the frame and the button row's separator, a shadow of blocks.
QByteArray messageBoxScreen()
{
    // 18 cells of line between two corners make a frame 20 cells wide, columns 10 to 29. The texts
    // between the sides are 18 characters long too, so the shadow falls in column 30.
    QByteArray horizontal;
    for (int i = 0; i < 18; ++i)
        horizontal += "\xe2\x94\x80";
    const QByteArray side = "\xe2\x94\x82";
    const QByteArray shade = "\xe2\x96\x92";
    QByteArray s = "\x1b[0m\x1b[2J";
    s += "\x1b[5;10H\x1b[1;37;44m\xe2\x94\x8c" + horizontal + "\xe2\x94\x90";
    s += "\x1b[6;10H" + side + " Caf\xc3\xa9 ferm\xc3\xa9       " + side + shade;
    s += "\x1b[7;10H" + side + "                  " + side + shade;
    s += "\x1b[8;10H\xe2\x94\x9c" + horizontal + "\xe2\x94\xa4" + shade;
    s += "\x1b[9;10H" + side + "      < OK >      " + side + shade;
    s += "\x1b[10;10H\xe2\x94\x94" + horizontal + "\xe2\x94\x98" + shade;
    // The bottom shadow is one column further right than the frame: 20 cells from column 11 to
    // column 30.
    s += "\x1b[11;11H";
    for (int i = 0; i < 20; ++i)
        s += shade;
    s += "\x1b[0m\x1b[24;1Hdone";
    return s;
}

} // namespace

// QtTest runs the private slots, and a slot ending in _data fills the table for its namesake,
// which then runs once per row. Every conversion test makes its own CharsetState, so no transfer
// or half character carries over from one to another.
class TestCharset : public QObject {
    Q_OBJECT

private slots:
    void conversions_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<int>("way");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        for (const Row& r : rows())
            QTest::newRow(r.name) << QString::fromLatin1(r.charset) << int(r.way) << r.input << r.output;
    }

    // The stream whole, then split at every offset: the same bytes each time.
    void conversions()
    {
        QFETCH(QString, charset);
        QFETCH(int, way);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        const auto cs = make(charset);

        // What a stream leaves behind, such as a cut character, an open graphics run or a
        // transfer, is in this state and not in the converter, which one test can therefore use
        // for many streams.
        CharsetState whole;
        QCOMPARE(show(convert(*cs, whole, Way(way), {input})), show(output));
        // Both ends are included, so an input of n bytes is split in n + 1 ways, and the first and
        // last splits hand the converter an empty block.
        for (qsizetype cut = 0; cut <= input.size(); ++cut) {
            // A fresh state for each cut. Rows that end inside a ZMODEM transfer would otherwise
            // leave it switched on, and the next round would pass everything unconverted.
            CharsetState state;
            const QByteArray got = convert(*cs, state, Way(way), {input.left(cut), input.mid(cut)});
            QVERIFY2(got == output, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(show(got))));
        }
    }

    // A character split over two blocks comes out with the second, not as two replacements.
    void characterOverTwoBlocks()
    {
        const auto cs = make("ISO-8859-1");
        CharsetState state;
        std::vector<std::uint8_t> scratch;
        // C3 is the first byte of a two-byte character, so it must be held in the state and not
        // show in this result at all. A9 completes it in the next call, and the pair comes out as
        // the single byte E9.
        QCOMPARE(show(bytesOf(cs->toTerminal(state, spanOf("ab\xc3"), scratch))), show("ab"));
        QCOMPARE(show(bytesOf(cs->toTerminal(state, spanOf("\xa9" "c"), scratch))), show("\xe9" "c"));
    }

    // The frame of a message box reaches a VT100 as the same picture, through whatever shifts;
    // after it the terminal is in ASCII again for the text that follows.
    void messageBoxOnVt100()
    {
        const auto cs = make("VT100");
        CharsetState state;
        const QByteArray screen = messageBoxScreen();
        Vt100 terminal;
        std::vector<std::uint8_t> scratch;
        // mid() gives a shorter block at the end of the stream, so the length need not be a
        // multiple of 7.
        for (qsizetype at = 0; at < screen.size(); at += 7)   // blocks that cut characters too
            terminal.feed(bytesOf(cs->toTerminal(state, spanOf(screen.mid(at, 7)), scratch)));
        const std::string_view tail = cs->plain(state);
        terminal.feed(QByteArray(tail.data(), qsizetype(tail.size())));
        // QFAIL in the terminal's step() returns from that function alone, and feeding goes on.
        // Without this check the test would continue to the comparisons after an 8-bit byte had
        // already failed it.
        if (QTest::currentTestFailed())
            return;
        // VT100 has no accented letters, so each becomes "?". It still fills exactly one cell,
        // which keeps the right side of the frame in line. The top row has no shadow, and the last
        // one begins with the blank under the frame's left edge.
        const QStringList expected = {
            QString::fromUtf8("┌──────────────────┐"),
            QString::fromUtf8("│ Caf? ferm?       │▒"),
            QString::fromUtf8("│                  │▒"),
            QString::fromUtf8("├──────────────────┤▒"),
            QString::fromUtf8("│      < OK >      │▒"),
            QString::fromUtf8("└──────────────────┘▒"),
            QString::fromUtf8(" ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒"),
        };
        // The frame was drawn from row 5, column 10, counted from 1, hence index 4 and offset 9.
        // The seventh line is the shadow at index 10.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(terminal.line(4 + i).mid(9, expected[i].size()), expected[i]);
        // With graphics still on, the "n" would have appeared as a crossing of lines.
        QCOMPARE(terminal.line(23).left(4), QStringLiteral("done"));
        QVERIFY(!terminal.graphicsActive());
    }

    // A ZMODEM start seen either way switches both ways off until the transfer ends.
    void transferSwitchesBothWays()
    {
        const auto cs = make("ISO-8859-1");
        CharsetState state;
        std::vector<std::uint8_t> scratch;
        // The start is seen on the way to the host here, yet the next line but one expects the
        // other direction to be off as well: the two share the flag in the state.
        QCOMPARE(show(bytesOf(cs->toHost(state, spanOf(kZrqinit), scratch))), show(kZrqinit));
        QVERIFY(state.transfer);
        QCOMPARE(show(bytesOf(cs->toTerminal(state, spanOf(kBinary), scratch))), show(kBinary));
        QCOMPARE(show(bytesOf(cs->toHost(state, spanOf(kBinary), scratch))), show(kBinary));
        // The receiver's ZFIN from the host, the sender's "OO" from the terminal.
        (void)cs->toTerminal(state, spanOf(kZfin), scratch);
        // The end is put together from both directions, ZFIN from one and "OO" from the other.
        // Conversion resumes within the same block, so the E9 right behind "OO" already becomes C3
        // A9.
        QCOMPARE(show(bytesOf(cs->toHost(state, spanOf("OO\xe9"), scratch))), show("OO\xc3\xa9"));
        QVERIFY(!state.transfer);
        QCOMPARE(show(bytesOf(cs->toTerminal(state, spanOf("\xc3\xa9"), scratch))), show("\xe9"));
    }

    // Plain ASCII comes back as the very block given: no copy on the relay's hot path.
    void asciiIsNotCopied()
    {
        const auto cs = make("VT220");
        CharsetState state;
        std::vector<std::uint8_t> scratch;
        const QByteArray text = "login: \x1b[7mroot\x1b[0m\r\n";
        // Compares addresses, not contents: an equal copy in scratch would fail. The text has to
        // be a named variable, since two temporaries would have different buffers.
        QCOMPARE(cs->toTerminal(state, spanOf(text), scratch).data(), spanOf(text).data());
        QCOMPARE(cs->toHost(state, spanOf(text), scratch).data(), spanOf(text).data());
    }

    void names_data()
    {
        // Usable and failure are separate columns because a name may yield no converter and still
        // be no error; such a row expects false together with no text.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("failure");
        QTest::newRow("VT100") << "VT100" << true << QString();
        QTest::newRow("vt220, any case") << "vt220" << true << QString();
        QTest::newRow("ISO-8859-15") << "ISO-8859-15" << true << QString();
        QTest::newRow("CP850") << "CP850" << true << QString();
        QTest::newRow("aliases, any case") << "latin1" << true << QString();
        QTest::newRow("IBM437") << "ibm437" << true << QString();
        QTest::newRow("windows-1251") << "windows-1251" << true << QString();
        QTest::newRow("MACINTOSH") << "MACINTOSH" << true << QString();
        QTest::newRow("empty: no conversion") << "" << false << QString();
        QTest::newRow("unknown") << "KLINGON-1" << false
                                 << "TerminalCharset 'KLINGON-1' is not a character set this system knows";
        QTest::newRow("several bytes a character") << "UTF-8" << false
                                                   << "TerminalCharset 'UTF-8' is not a set of single bytes that keeps ASCII as it is";
        QTest::newRow("two bytes for some characters") << "SHIFT_JIS" << false
                                                       << "TerminalCharset 'SHIFT_JIS' is not a set of single bytes that keeps ASCII as it is";
        const QString ebcdic = systemName("EBCDIC-US");
        QTest::newRow("not ASCII at its base") << ebcdic << false
                                               << "TerminalCharset '" + ebcdic + "' is not a set of single bytes that keeps ASCII as it is";
        // A suffix after two slashes is an option to iconv, not part of a name. It is refused with
        // a text of its own, even though the set before it is usable.
        QTest::newRow("iconv flags") << "ISO-8859-1//TRANSLIT" << false
                                     << "TerminalCharset 'ISO-8859-1//TRANSLIT' is not a character set name";
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, usable);
        QFETCH(QString, failure);
        const CharsetMade made = TerminalCharset::fromName(name.toStdString());
        QCOMPARE(bool(made.charset), usable);
        QCOMPARE(QString::fromStdString(made.failure), failure);
        // The check by name alone must agree with the attempt to make a converter, down to the
        // wording. No problem is an empty optional, turned into an empty string here so that it
        // compares equal to an empty failure.
        QCOMPARE(charset::nameProblem(name.toStdString()).value_or(std::string()), failure.toStdString());
    }
};

// The tests need no event loop, so this main() creates no application object.
QTEST_APPLESS_MAIN(TestCharset)
#include "tst_charset.moc"
