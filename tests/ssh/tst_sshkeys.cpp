// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The host-key store and the gateway's own key, checked against OpenSSH's own tools: what
// ssh-keygen writes, the gateway reads, and the other way round; links are never followed.

#include "ClientKey.h"
#include "KnownHosts.h"
#include "SshServer.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The blob is held decoded, since the lookup and the fingerprint take raw bytes; line() encodes it
// again to "type base64", the part of a known_hosts entry that follows the names.
struct Key {
    QByteArray type;
    QByteArray blob;
    QByteArray line() const { return type + ' ' + blob.toBase64(); }
};

// The public key line splits at its spaces into type, base64 key and comment, and the comment is
// dropped. value() gives an empty field where the line is too short, where an index would run out
// of range.
Key keyAt(const QString& path)
{
    const QList<QByteArray> fields = makeKeyPair(path).split(' ');
    return {fields.value(0), QByteArray::fromBase64(fields.value(1))};
}

// Truncation matters to sharedWithOpenSsh, which writes the same path twice. The file is closed on
// return, so the bytes are there for the next reader. A failed open marks the test failed but
// returns from this helper only.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// One text per result lets the table hold plain strings. The line number is given for Differs
// alone, as in "differs at 3".
QString lookupText(const knownhosts::Lookup& found)
{
    switch (found.result) {
    case knownhosts::Lookup::Result::Unknown:
        return QStringLiteral("unknown");
    case knownhosts::Lookup::Result::Match:
        return QStringLiteral("match");
    case knownhosts::Lookup::Result::Differs:
        return QStringLiteral("differs at %1").arg(found.line);
    }
    // A value outside the three cases gives an empty text, which no row expects.
    return {};
}

} // namespace

// The two keys are made once and only read afterwards. The tests share one directory, so each uses
// file names of its own there.
class TestSshKeys : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    Key m_key;     // the host's key
    Key m_other;   // another key of the same type

private slots:
    void initTestCase()
    {
        // A skip here skips the whole class, as every test needs the keys made below.
        if (QStandardPaths::findExecutable("ssh-keygen").isEmpty())
            QSKIP("ssh-keygen is not installed (openssh-client)");
        m_key = keyAt(m_dir.filePath("host"));
        m_other = keyAt(m_dir.filePath("other"));
    }

    void fingerprintAsSshKeygenShowsIt()
    {
        // ssh-keygen -l prints the bits, the fingerprint, the comment and the type, so field 1 is
        // the fingerprint with its "SHA256:" prefix, which sha256Fingerprint must give too.
        const QByteArray shown = runTool("ssh-keygen", {"-l", "-E", "sha256", "-f", m_dir.filePath("host.pub")});
        QCOMPARE(knownhosts::sha256Fingerprint(m_key.blob), QString::fromLatin1(shown.split(' ').value(1)));
    }

    // The host always presents m_key, so a row with %O has a different key on record.
    void lookup_data()
    {
        QTest::addColumn<QByteArray>("contents");   // %K: the host's key, %O: another key
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty file") << QByteArray() << "h" << "unknown";
        QTest::newRow("plain") << QByteArray("h %K\n") << "h" << "match";
        QTest::newRow("case of the name") << QByteArray("MyHost %K\n") << "myhost" << "match";
        QTest::newRow("other host") << QByteArray("g %O\n") << "h" << "unknown";
        QTest::newRow("port form") << QByteArray("[h]:2222 %K\n") << "[h]:2222" << "match";
        // A bare name does not cover other ports. If it did, the other key would give "differs at
        // 1".
        QTest::newRow("port 22 entry is no port entry") << QByteArray("h %O\n") << "[h]:2222" << "unknown";
        QTest::newRow("list and wildcard") << QByteArray("a,*.lan %K\n") << "x.lan" << "match";
        // The name fits *.lan, but the negated pattern takes the whole line out; otherwise %O
        // would make it "differs at 1".
        QTest::newRow("negated") << QByteArray("*.lan,!x.lan %O\n") << "x.lan" << "unknown";
        QTest::newRow("question mark") << QByteArray("h? %K\n") << "h1" << "match";
        QTest::newRow("changed key, comment before") << QByteArray("# note\n\nh %O\n") << "h" << "differs at 3";
        // A differing line must not end the search, since a host may have several keys on record.
        QTest::newRow("a later line with the key matches") << QByteArray("h %O\nh %K\n") << "h" << "match";
        QTest::newRow("revoked") << QByteArray("h %K\n@revoked * %K\n") << "h" << "differs at 2";
        QTest::newRow("cert-authority is no host key") << QByteArray("@cert-authority h %O\n") << "h" << "unknown";
        QTest::newRow("comment after the key, CR LF") << QByteArray("h %K my comment\r\n") << "h" << "match";
        // The first line lacks type and key, the second the key; both are passed over, neither
        // matching nor differing.
        QTest::newRow("damaged line") << QByteArray("h\nh ssh-ed25519\n") << "h" << "unknown";
    }

    void lookup()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // '%' is not a base64 character, so the second replacement cannot hit text the first one
        // put in.
        contents.replace("%K", m_key.line()).replace("%O", m_other.line());
        QCOMPARE(lookupText(knownhosts::lookup(contents, name, m_key.type, m_key.blob)), expected);
    }

    // A file hashed by ssh-keygen -H is read; what the gateway appends, ssh-keygen finds.
    void sharedWithOpenSsh()
    {
        const QString path = m_dir.filePath("known_hosts");
        writeFile(path, "[h]:2222 " + m_key.line() + "\nplain " + m_other.line());   // no final line end
        // -H rewrites the file in place, turning each name into a salted hash that starts with
        // "|1|".
        runTool("ssh-keygen", {"-q", "-H", "-f", path});
        QString error;
        const auto contents = knownhosts::read(path, &error);
        // The prefix proves that the lookup below meets hashed names and not plain ones.
        QVERIFY2(contents && contents->startsWith("|1|"), qPrintable(error));
        QCOMPARE(lookupText(knownhosts::lookup(*contents, "[h]:2222", m_key.type, m_key.blob)), QString("match"));

        // Again without a final line end: append has to start a new line, or its entry would
        // become the tail of the "plain" line and -F would not find it.
        writeFile(path, "plain " + m_other.line());
        QVERIFY(knownhosts::append(path, knownhosts::entry(knownhosts::hostName("::1", 2200), m_key.type, m_key.blob), &error));
        // ssh-keygen -F exits with 0 when it finds the name; -1 cannot be taken for that.
        int found = -1;
        runTool("ssh-keygen", {"-F", "[::1]:2200", "-f", path}, &found);
        QCOMPARE(found, 0);
        runTool("ssh-keygen", {"-F", "plain", "-f", path}, &found);
        QCOMPARE(found, 0);
    }

    void linksAreNotFollowed()
    {
        const QString target = m_dir.filePath("elsewhere");
        // The target is a good file, so only the link can make the read fail.
        writeFile(target, "x " + m_key.line() + "\n");
        const QString link = m_dir.filePath("linked_known_hosts");
        QVERIFY(QFile::link(target, link));
        QString error;
        QVERIFY(!knownhosts::read(link, &error));
        QVERIFY(!knownhosts::append(link, "y " + m_key.line() + "\n", &error));
        QVERIFY(!error.isEmpty());

        // The gateway's key: a link where it would be made is refused, and nothing is written.
        const QString keyLink = m_dir.filePath("id_link");
        // The link dangles: a plain existence test would call the path free, and a create that
        // follows links would make "not_there".
        QVERIFY(QFile::link(m_dir.filePath("not_there"), keyLink));
        const ClientKey refused = loadOrCreateClientKey(keyLink, "c");
        QVERIFY(!refused.key);
        QVERIFY(!refused.error.isEmpty());
        QVERIFY(!QFile::exists(m_dir.filePath("not_there")));
    }

    // The steps build on one file: made, loaded again, then refused once its mode is loosened.
    void clientKeyMadeOnceThenLoaded()
    {
        const QString path = m_dir.filePath("id_ed25519");
        const ClientKey made = loadOrCreateClientKey(path, "kolvane@test");
        QVERIFY2(made.key && made.created, qPrintable(made.error));
        struct stat info {};
        // lstat looks at the path itself, and the mask keeps the set-id and sticky bits, so the
        // mode must be exactly 0600.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QVERIFY(made.publicLine.startsWith("ssh-ed25519 ") && made.publicLine.endsWith(" kolvane@test"));
        // OpenSSH derives the same public key from the file.
        const QByteArray derived = runTool("ssh-keygen", {"-y", "-f", path}).trimmed();
        // Only type and key are compared, as the comment is not part of the key.
        QCOMPARE(derived.split(' ').mid(0, 2), made.publicLine.split(' ').mid(0, 2));

        const ClientKey loaded = loadOrCreateClientKey(path, "kolvane@test");
        QVERIFY(loaded.key && !loaded.created);
        QCOMPARE(loaded.publicLine, made.publicLine);

        // A key others may read is not used (and not replaced).
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        const ClientKey open = loadOrCreateClientKey(path, "kolvane@test");
        QVERIFY(!open.key && !open.created && !open.error.isEmpty());
        // A fresh key put in its place with mode 0600 would make ssh-keygen print a line here.
        QCOMPARE(runTool("ssh-keygen", {"-y", "-f", path}).isEmpty(), true);   // ssh-keygen refuses it too
    }
};

QTEST_GUILESS_MAIN(TestSshKeys)
#include "tst_sshkeys.moc"
