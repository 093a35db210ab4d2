// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The ssh command as typed at the prompt: which lines it takes, and what it makes of them.

#include "SshLine.h"

#include <QTest>

namespace {

// "user|host|connectHost|port" or "error N" or "not ssh": one readable text per outcome.
QString outcome(const std::optional<SshLine>& line)
{
    // The order counts: an empty optional must not be dereferenced, and a refused line is told by
    // its error alone, whatever its other fields hold. "ssh root@[::1]:2222" becomes
    // "root|[::1]|::1|2222": host keeps the brackets, connectHost goes without.
    if (!line)
        return QStringLiteral("not ssh");
    if (line->error != SshLineError::None)
        return QStringLiteral("error %1").arg(int(line->error));
    return QStringLiteral("%1|%2|%3|%4")
        .arg(QString::fromStdString(line->user), QString::fromStdString(line->host),
             QString::fromStdString(line->connectHost))
        .arg(line->port);
}

// The wording must stay the same as in outcome(), because the two texts are compared as strings.
QString error(SshLineError e) { return QStringLiteral("error %1").arg(int(e)); }

} // namespace

// Each row is one typed line, parsed on its own with no session or network. The rows fall into
// three groups: taken, left to the telnet command line, and taken but refused.
class TestSshLine : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        // Bytes, not QString, so that control bytes and bytes above 126 reach the parser
        // unchanged.
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QString>("expected");

        // Taken: the first word is ssh in any case, then a space. User and host keep their case.
        QTest::newRow("host") << QByteArray("ssh myhost") << "|myhost|myhost|22";
        QTest::newRow("SSH, mixed case kept") << QByteArray("SSH Admin@MyHost") << "Admin|MyHost|MyHost|22";
        QTest::newRow("sSh") << QByteArray("sSh h") << "|h|h|22";
        QTest::newRow("port") << QByteArray("ssh h:2222") << "|h|h|2222";
        QTest::newRow("user and port") << QByteArray("ssh u@10.0.0.1:65535") << "u|10.0.0.1|10.0.0.1|65535";
        // A user name may contain '@' but a host may not, so the split gives "a@b" and "h".
        QTest::newRow("the last @ splits") << QByteArray("ssh a@b@h") << "a@b|h|h|22";
        // The host has two forms: the bracketed one as typed, and the bare address to connect to.
        QTest::newRow("bracketed IPv6") << QByteArray("ssh [::1]") << "|[::1]|::1|22";
        QTest::newRow("bracketed IPv6 and port") << QByteArray("ssh root@[::1]:2222") << "root|[::1]|::1|2222";
        // The zone stays part of the address in both forms.
        QTest::newRow("IPv6 with a zone") << QByteArray("ssh [fe80::1%eth0]") << "|[fe80::1%eth0]|fe80::1%eth0|22";
        // The IPv6 forms the address parser takes: full, "::" at either end, a dotted tail.
        QTest::newRow("IPv6, eight groups") << QByteArray("ssh [2001:db8:0:0:0:0:0:1]:2222")
                                            << "|[2001:db8:0:0:0:0:0:1]|2001:db8:0:0:0:0:0:1|2222";
        QTest::newRow("IPv6, all zero") << QByteArray("ssh [::]") << "|[::]|::|22";
        QTest::newRow("IPv6, gap at the end") << QByteArray("ssh [fe80::]") << "|[fe80::]|fe80::|22";
        QTest::newRow("IPv6, dotted tail") << QByteArray("ssh [::ffff:192.0.2.1]") << "|[::ffff:192.0.2.1]|::ffff:192.0.2.1|22";
        QTest::newRow("IPv6, upper-case hex") << QByteArray("ssh [FE80::ABCD]") << "|[FE80::ABCD]|FE80::ABCD|22";
        // Spaces on either side of the target are dropped; text after such a space is another
        // matter, see "a command after the host".
        QTest::newRow("spaces around the target") << QByteArray("ssh   h:23   ") << "|h|h|23";
        QTest::newRow("underscore and dashes") << QByteArray("ssh my_host-1.example") << "|my_host-1.example|my_host-1.example|22";

        // Not taken: these stay with the telnet command line exactly as before.
        QTest::newRow("ssh without a space") << QByteArray("ssh") << "not ssh";
        // The word must end after "ssh", so a longer word with the same start is not taken.
        QTest::newRow("sshd host") << QByteArray("sshd host") << "not ssh";
        QTest::newRow("a space before ssh") << QByteArray(" ssh host") << "not ssh";
        QTest::newRow("ssh later in the line") << QByteArray("open ssh host") << "not ssh";
        // Only a space ends the word; a tab leaves the line to telnet.
        QTest::newRow("tab after ssh") << QByteArray("ssh\thost") << "not ssh";
        QTest::newRow("empty") << QByteArray() << "not ssh";

        // Taken but refused, each with its own reason.
        QTest::newRow("nothing after ssh") << QByteArray("ssh ") << error(SshLineError::NoHost);
        // The space alone makes the line an ssh one, so it is refused here, while a bare "ssh" is
        // passed on.
        QTest::newRow("only spaces") << QByteArray("ssh    ") << error(SshLineError::NoHost);
        // An '@' calls for a user before it. Without any '@' the user is simply empty and no
        // error.
        QTest::newRow("empty user") << QByteArray("ssh @h") << error(SshLineError::EmptyUser);
        QTest::newRow("control byte in user") << QByteArray("ssh a\x01@h") << error(SshLineError::BadUser);
        // This row and the next fix the limit: 255 characters pass, 256 do not.
        QTest::newRow("user of 255 characters") << "ssh " + QByteArray(255, 'u') + "@h" << QString(255, 'u') + "|h|h|22";
        QTest::newRow("user of 256 characters") << "ssh " + QByteArray(256, 'u') + "@h" << error(SshLineError::LongUser);
        // The user is 301 characters long and begins with a control byte; both reasons apply, and
        // the length is the one reported.
        QTest::newRow("too long outranks a bad byte") << "ssh \x01" + QByteArray(300, 'u') + "@h"
                                                      << error(SshLineError::LongUser);
        QTest::newRow("byte above 126 in user") << QByteArray("ssh \xc4@h") << error(SshLineError::BadUser);
        QTest::newRow("empty host") << QByteArray("ssh u@") << error(SshLineError::BadHost);
        // A single colon still splits host from port, so the fault is the empty host and not the
        // port.
        QTest::newRow("empty host before port") << QByteArray("ssh :22") << error(SshLineError::BadHost);
        // A leading dash is refused as a host; it is not read as an option.
        QTest::newRow("host starting with -") << QByteArray("ssh -oProxyCommand=x") << error(SshLineError::BadHost);
        QTest::newRow("empty label") << QByteArray("ssh a..b") << error(SshLineError::BadHost);
        QTest::newRow("slash in host") << QByteArray("ssh a/b") << error(SshLineError::BadHost);
        QTest::newRow("unclosed bracket") << QByteArray("ssh [::1") << error(SshLineError::BadHost);
        QTest::newRow("name in brackets") << QByteArray("ssh [myhost]") << error(SshLineError::BadHost);
        QTest::newRow("text after the bracket") << QByteArray("ssh [::1]x") << error(SshLineError::BadHost);
        // Brackets are for IPv6 alone, so even a valid IPv4 address is refused in them.
        QTest::newRow("bracketed IPv4") << QByteArray("ssh [192.0.2.1]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, nine groups") << QByteArray("ssh [1:2:3:4:5:6:7:8:9]") << error(SshLineError::BadHost);
        // Without "::" there must be exactly eight groups; the row above has one too many, this
        // one lacks one.
        QTest::newRow("IPv6, seven groups") << QByteArray("ssh [1:2:3:4:5:6:7]") << error(SshLineError::BadHost);
        // Seven groups before the gap and one after already make eight, so "::" would stand for
        // nothing.
        QTest::newRow("IPv6, gap for no group") << QByteArray("ssh [1:2:3:4:5:6:7::8]") << error(SshLineError::BadHost);
        // With two gaps nobody could tell how many zero groups each stands for.
        QTest::newRow("IPv6, two gaps") << QByteArray("ssh [1::2::3]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, five hex digits") << QByteArray("ssh [12345::1]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, lone colon at the start") << QByteArray("ssh [:1::2]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, lone colon at the end") << QByteArray("ssh [1::2:]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, dotted tail above 255") << QByteArray("ssh [::ffff:192.0.2.256]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, dotted tail with a leading zero") << QByteArray("ssh [::ffff:192.0.2.01]")
                                                               << error(SshLineError::BadHost);
        // A dotted part fills the last two groups, so no group may follow it.
        QTest::newRow("IPv6, dotted tail not last") << QByteArray("ssh [::1.2.3.4:1]") << error(SshLineError::BadHost);
        QTest::newRow("IPv6, empty zone") << QByteArray("ssh [fe80::1%]") << error(SshLineError::BadHost);
        // Outside brackets it is unclear which colon would begin a port, so the user is told about
        // brackets and not about a bad host.
        QTest::newRow("unbracketed IPv6") << QByteArray("ssh ::1") << error(SshLineError::UnbracketedIpv6);
        // The count of colons decides, even where the text is no address at all.
        QTest::newRow("two colons") << QByteArray("ssh h:1:2") << error(SshLineError::UnbracketedIpv6);
        // A colon promises a port; the default of 22 applies only when the colon is missing too.
        QTest::newRow("empty port") << QByteArray("ssh h:") << error(SshLineError::BadPort);
        QTest::newRow("bracket, empty port") << QByteArray("ssh [::1]:") << error(SshLineError::BadPort);
        QTest::newRow("port 0") << QByteArray("ssh h:0") << error(SshLineError::BadPort);
        // One above the largest port, 65535, which an earlier row accepts.
        QTest::newRow("port 65536") << QByteArray("ssh h:65536") << error(SshLineError::BadPort);
        // The value would be 22, a valid port, yet six digits are refused whatever they add up to.
        QTest::newRow("port with six digits") << QByteArray("ssh h:000022") << error(SshLineError::BadPort);
        QTest::newRow("service name as port") << QByteArray("ssh h:ssh") << error(SshLineError::BadPort);
        // Text after the target is refused, not ignored, so nobody takes it for a command run on
        // the host.
        QTest::newRow("a command after the host") << QByteArray("ssh h ls") << error(SshLineError::ExtraText);
    }

    void parse()
    {
        QFETCH(QByteArray, typed);
        QFETCH(QString, expected);
        // The view is built from pointer and length, so the parser sees exactly the typed bytes
        // and does not depend on a terminating zero.
        QCOMPARE(outcome(parseSshLine(std::string_view(typed.constData(), std::size_t(typed.size())))), expected);
    }

    // Every refusal tells the terminal why on one line of its own.
    void errorTexts()
    {
        // The loop relies on NoHost being the first reason and ExtraText the last, with no gaps
        // between; a reason added after ExtraText would go unchecked.
        for (int e = int(SshLineError::NoHost); e <= int(SshLineError::ExtraText); ++e) {
            const std::string_view text = sshLineErrorText(SshLineError(e));
            // A string_view need not end in a zero, so the failure message is made from a
            // std::string copy.
            QVERIFY2(text.starts_with("ssh: "), std::string(text).c_str());
            QVERIFY(text.find_first_of("\r\n") == std::string_view::npos);
        }
        // None is no refusal and lies outside the loop; its text must be empty.
        QVERIFY(sshLineErrorText(SshLineError::None).empty());
    }
};

// The parser needs no event loop, so no application object is made.
QTEST_APPLESS_MAIN(TestSshLine)
#include "tst_sshline.moc"
