// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "KnownHosts.h"

#include "PosixFile.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A fleet's known_hosts (hundreds of thousands of hosts, hashed, several keys each) stays far
// below it; the bound is on what one attempt reads into memory.
constexpr qint64 kMaxFileBytes = qint64(64) << 20;

// OpenSSH's host pattern: '*' any run, '?' one character, case-insensitive.
bool globMatch(const char* pattern, const char* name)
{
    for (;;) {
        if (*pattern == '\0')
            return *name == '\0';
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            if (*pattern == '\0')
                return true;
            for (; *name; ++name)
                if (globMatch(pattern, name))
                    return true;
            return false;
        }
        if (*name == '\0')
            return false;
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        if (*pattern != '?' && lower(*pattern) != lower(*name))
            return false;
        ++pattern;
        ++name;
    }
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt, both base64.
bool hashedMatch(const QByteArray& pattern, const QByteArray& name)
{
    const QList<QByteArray> parts = pattern.split('|');
    if (parts.size() != 4 || parts[1] != "1")
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2]);
    const QByteArray hash = QByteArray::fromBase64(parts[3]);
    return !salt.isEmpty() && QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1) == hash;
}

// A comma-separated pattern list matches when a pattern matches and no negated one does.
bool hostsFieldMatches(const QByteArray& field, const QByteArray& name)
{
    if (field.startsWith("|"))
        return hashedMatch(field, name);
    bool matched = false;
    for (const QByteArray& pattern : field.split(',')) {
        if (pattern.startsWith('!')) {
            if (globMatch(pattern.constData() + 1, name.constData()))
                return false;
        } else if (!pattern.isEmpty() && globMatch(pattern.constData(), name.constData())) {
            matched = true;
        }
    }
    return matched;
}

QList<QByteArray> fields(const QByteArray& line)
{
    QList<QByteArray> out;
    for (const QByteArray& part : line.simplified().split(' '))
        if (!part.isEmpty())
            out << part;
    return out;
}

// Calls take(entry) for each host-key line of the file that names the host, in file order.
// Lines are looked at in place; only those for the host are taken apart.
template <typename Take>
void forEachEntryFor(const QByteArray& contents, const QByteArray& name, Take take)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    int lineNumber = 0;
    for (qsizetype start = 0; start < contents.size();) {
        qsizetype end = contents.indexOf('\n', start);
        if (end < 0)
            end = contents.size();
        ++lineNumber;
        const QByteArrayView line(contents.constData() + start, end - start);
        start = end + 1;
        qsizetype at = 0;
        while (at < line.size() && isBlank(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#')
            continue;
        QList<QByteArray> f = fields(line.sliced(at).toByteArray());
        bool revoked = false;
        if (f.front().startsWith('@')) {
            if (f.front() != "@revoked")
                continue;   // @cert-authority: host certificates are not used here
            revoked = true;
            f.removeFirst();
        }
        if (f.size() < 3 || !hostsFieldMatches(f[0], name))
            continue;
        take(knownhosts::StoredKey{lineNumber, revoked, f[1], f[2]});
    }
}

} // namespace

namespace knownhosts {

QString hostName(const QString& host, std::uint16_t port)
{
    return port == 22 ? host : QStringLiteral("[%1]:%2").arg(host).arg(port);
}

QString sha256Fingerprint(const QByteArray& keyBlob)
{
    const QByteArray digest = QCryptographicHash::hash(keyBlob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest.toBase64(QByteArray::OmitTrailingEquals));
}

QList<StoredKey> storedKeys(const QByteArray& contents, const QString& hostName)
{
    QList<StoredKey> keys;
    forEachEntryFor(contents, hostName.toUtf8(), [&](const StoredKey& key) { keys << key; });
    return keys;
}

Lookup lookup(const QList<StoredKey>& keys, const QByteArray& keyType, const QByteArray& keyBlob)
{
    Lookup differs;
    Lookup revokedEntry;
    bool matched = false;
    // Every line is looked at: a @revoked line anywhere outweighs a matching one.
    for (const StoredKey& e : keys) {
        const bool sameKey = e.keyType == keyType && QByteArray::fromBase64(e.keyBase64) == keyBlob;
        if (e.revoked) {
            if (sameKey && revokedEntry.result == Lookup::Result::Unknown)
                revokedEntry = {Lookup::Result::Differs, e.line, e.keyType};
        } else if (sameKey) {
            matched = true;
        } else if (differs.result == Lookup::Result::Unknown) {
            differs = {Lookup::Result::Differs, e.line, e.keyType};
        }
    }
    if (revokedEntry.result != Lookup::Result::Unknown)
        return revokedEntry;
    if (matched)
        return {Lookup::Result::Match, 0, {}};
    return differs;
}

Lookup lookup(const QByteArray& contents, const QString& hostName, const QByteArray& keyType,
              const QByteArray& keyBlob)
{
    return lookup(storedKeys(contents, hostName), keyType, keyBlob);
}

QList<QByteArray> keyTypes(const QList<StoredKey>& keys)
{
    QList<QByteArray> types;
    for (const StoredKey& key : keys)
        if (!key.revoked && !types.contains(key.keyType))
            types << key.keyType;
    return types;
}

QByteArray entry(const QString& hostName, const QByteArray& keyType, const QByteArray& keyBlob)
{
    return hostName.toUtf8() + ' ' + keyType + ' ' + keyBlob.toBase64() + '\n';
}

std::optional<QByteArray> read(const QString& path, QString* error)
{
    const QByteArray file = path.toLocal8Bit();
    const UniqueFd fd(::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return QByteArray();
        *error = fileErrorText(path, "cannot be read", errno);
        return std::nullopt;
    }
    // Opened without blocking and read only when a regular file: a FIFO or a device there must
    // not hold the gateway.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        *error = fileErrorText(path, "cannot be read", errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + QStringLiteral(": not a regular file");
        return std::nullopt;
    }
    QByteArray contents;
    if (info.st_size <= kMaxFileBytes) {
        contents.reserve(qsizetype(info.st_size) + 1);
        if (!readAllBounded(fd.get(), contents, kMaxFileBytes)) {
            *error = fileErrorText(path, "cannot be read", errno);
            return std::nullopt;
        }
        if (contents.size() <= kMaxFileBytes)
            return contents;
    }
    // Also a file that grew past the bound while it was read.
    *error = path + QStringLiteral(": too large (more than %1 MiB)").arg(kMaxFileBytes >> 20);
    return std::nullopt;
}

bool append(const QString& path, const QByteArray& entryLine, QString* error)
{
    const QByteArray file = path.toLocal8Bit();
    UniqueFd fd(::open(file.constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = fileErrorText(path, "cannot be written", errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = path + QStringLiteral(": not a regular file");
        return false;
    }
    QByteArray bytes = entryLine;
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
        bytes.prepend('\n');   // a hand-edited file without a final line end
    if (!writeAll(fd.get(), bytes) || fd.close() != 0) {
        *error = fileErrorText(path, "cannot be written", errno);
        return false;
    }
    return true;
}

} // namespace knownhosts
