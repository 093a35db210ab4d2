// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The journal entry of each event: its fields, its kind from the status log's texts, and when
// stderr counts as the journal.
#include "EventReport.h"

#include <QSet>
#include <QTest>

// Checks how an event's kind and texts become the journal's NAME=value entries, how a status
// line's wording selects a kind, and how a device:inode string is matched against a file's
// identity. Each _data slot fills the rows that QtTest feeds one at a time to the slot of the same
// name, so column names and types must agree with the QFETCH calls there. Kinds travel through the
// tables as int and are cast back to EventKind in the test body. The slots share no state and can
// run in any order.
class TestEventReport : public QObject {
    Q_OBJECT

private slots:
    void entryFields_data();
    void entryFields();
    void messageIdsAreFixedAndDistinct();
    void statusLineKinds_data();
    void statusLineKinds();
    void journalStream_data();
    void journalStream();
};

void TestEventReport::entryFields_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // A row must supply all four, empty or not: entryFields() indexes 0 to 3 without looking at
    // the length.
    QTest::addColumn<QStringList>("fields");   // line, device, host, protocol
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("session start, every field")
        << int(EventKind::SessionStarted) << QStringLiteral("Connected to myhost")
        << QStringList{"COM1", "/dev/ttyUSB0", "myhost", "telnet"}
        << QByteArrayList{"MESSAGE=Connected to myhost", "PRIORITY=5", "MESSAGE_ID=4116ef89071a4a7e9fade3086e67692d",
                          "SYSLOG_IDENTIFIER=kolvane", "KOLVANE_LINE=COM1", "KOLVANE_DEVICE=/dev/ttyUSB0",
                          "KOLVANE_HOST=myhost", "KOLVANE_PROTOCOL=telnet"};
    // Two of the four fields are empty, so six entries are expected where the full row has eight.
    QTest::newRow("loss, no session: empty fields left out, the CR dropped")
        << int(EventKind::DeviceLost) << QStringLiteral("COM2: device /dev/ttyUSB0 lost (Input/output error)\r")
        << QStringList{"COM2", "/dev/ttyUSB0", "", ""}
        << QByteArrayList{"MESSAGE=COM2: device /dev/ttyUSB0 lost (Input/output error)", "PRIORITY=4",
                          "MESSAGE_ID=f6262b491d634d668dad044bc11c73f0", "SYSLOG_IDENTIFIER=kolvane",
                          "KOLVANE_LINE=COM2", "KOLVANE_DEVICE=/dev/ttyUSB0"};
    // The umlaut is one UTF-16 unit going in and the two bytes C3 A4 coming out; a Latin-1
    // conversion would give the single byte E4 and fail here.
    QTest::newRow("failure, UTF-8 text")
        << int(EventKind::Failure) << QStringLiteral("Ger\u00e4t fehlt") << QStringList{"", "", "", ""}
        << QByteArrayList{"MESSAGE=Ger\xc3\xa4t fehlt", "PRIORITY=3", "MESSAGE_ID=a244a8a06f4747bc9ea254fa5a977d7c",
                          "SYSLOG_IDENTIFIER=kolvane"};
    QTest::newRow("anything else is info")
        << int(EventKind::Note) << QStringLiteral("Localhost is box") << QStringList{"COM1", "", "", ""}
        << QByteArrayList{"MESSAGE=Localhost is box", "PRIORITY=6", "MESSAGE_ID=d29db81600c248efa0b4d25445cd12e1",
                          "SYSLOG_IDENTIFIER=kolvane", "KOLVANE_LINE=COM1"};
}

void TestEventReport::entryFields()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, fields);
    QFETCH(QByteArrayList, expected);
    // Filled by position, and the members are all texts, so a changed order in EventFields would
    // still compile; the first row, with four different values, would catch it.
    const EventFields given{fields[0], fields[1], fields[2], fields[3]};
    // Whole lists are compared, so the order of the entries counts as well as their contents.
    QCOMPARE(journalFields(EventKind(kind), text, given), expected);
}

void TestEventReport::messageIdsAreFixedAndDistinct()
{
    QSet<QByteArray> ids, names;
    // Casting 0 to kEventKindCount - 1 reaches each kind only while the enum's values run from
    // zero without gaps.
    for (int k = 0; k < kEventKindCount; ++k) {
        const QByteArray id = eventMessageId(EventKind(k));
        QCOMPARE(id.size(), 32);
        // fromHex() skips what is not a hex digit and toHex() writes lowercase, so only lowercase
        // hex survives the round trip: "4A" would come back as "4a".
        QVERIFY2(QByteArray::fromHex(id).toHex() == id, id.constData());   // lowercase hexadecimal only
        ids.insert(id);
        names.insert(eventKindName(EventKind(k)));
    }
    // A set keeps one copy of equal values, so two kinds sharing an ID would leave it smaller than
    // the count.
    QCOMPARE(ids.size(), kEventKindCount);
    QCOMPARE(names.size(), kEventKindCount);
}

void TestEventReport::statusLineKinds_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    // The status line doubles as the row's name, so a failure quotes the text that was misjudged.
    const auto row = [](const char* line, EventKind kind) { QTest::newRow(line) << QString::fromUtf8(line) << int(kind); };
    row("Serial connection established to COM1", EventKind::LinkOpened);
    row("Serial connection to COM1 failed.", EventKind::LinkFailed);
    row("Serial connection to COM1 closed.", EventKind::LinkClosed);
    row("serial link: /dev/ttyUSB0: Permission denied", EventKind::LinkFailed);
    row("Trying to connect to myhost...", EventKind::SessionTrying);
    row("Connected to myhost", EventKind::SessionStarted);
    row("Telnet session closed...\r", EventKind::SessionEnded);
    row("SSH session closed...", EventKind::SessionEnded);
    row("Could not convert hostaddress", EventKind::SessionFailed);
    row("settings: Baudrate=42 is outside 0..8; the list has no selection", EventKind::SettingsNote);
    row("Localhost is box", EventKind::Note);
    // Begins like the link texts above but has none of their endings, so the common beginning
    // alone must not select a link kind.
    row("Serial connection to COM1", EventKind::Note);
}

void TestEventReport::statusLineKinds()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    // Names are compared instead of numbers so that a failure is readable; this loses nothing
    // while the names are distinct, which messageIdsAreFixedAndDistinct() checks.
    QCOMPARE(eventKindName(kindOfStatusLine(line)), eventKindName(EventKind(kind)));
}

void TestEventReport::journalStream_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("names");
    QTest::newRow("same file") << QByteArray("64769:123456") << true;
    QTest::newRow("another inode") << QByteArray("64769:123457") << false;
    // Inode numbers are unique only within one device, so an equal inode on another device is
    // another file.
    QTest::newRow("another device") << QByteArray("8:123456") << false;
    QTest::newRow("no colon") << QByteArray("64769") << false;
    QTest::newRow("empty device") << QByteArray(":123456") << false;
    QTest::newRow("not a number") << QByteArray("64769:12x456") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestEventReport::journalStream()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, names);
    QCOMPARE(journalStreamNames(value, dev_t(64769), ino_t(123456)), names);
}

QTEST_GUILESS_MAIN(TestEventReport)
#include "tst_eventreport.moc"
