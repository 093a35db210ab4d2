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

constexpr qint64 kMaxFileBytes = 4 << 20;   // far beyond any real known_hosts; a bound on what is read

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

Lookup lookup(const QByteArray& contents, const QString& hostName, const QByteArray& keyType,
              const QByteArray& keyBlob)
{
    const QByteArray name = hostName.toUtf8();
    Lookup differs;
    Lookup revokedEntry;
    bool matched = false;
    int lineNumber = 0;
    // Every line is read: a @revoked line anywhere outweighs a matching one.
    for (const QByteArray& raw : contents.split('\n')) {
        ++lineNumber;
        QList<QByteArray> f = fields(raw);
        if (f.isEmpty() || f.front().startsWith('#'))
            continue;
        bool revoked = false;
        if (f.front().startsWith('@')) {
            if (f.front() == "@revoked")
                revoked = true;
            else
                continue;   // @cert-authority: host certificates are not used here
            f.removeFirst();
        }
        if (f.size() < 3 || !hostsFieldMatches(f[0], name))
            continue;
        const bool sameKey = f[1] == keyType && QByteArray::fromBase64(f[2]) == keyBlob;
        if (revoked) {
            if (sameKey && revokedEntry.result == Lookup::Result::Unknown)
                revokedEntry = {Lookup::Result::Differs, lineNumber, f[1]};
        } else if (sameKey) {
            matched = true;
        } else if (differs.result == Lookup::Result::Unknown) {
            differs = {Lookup::Result::Differs, lineNumber, f[1]};
        }
    }
    if (revokedEntry.result != Lookup::Result::Unknown)
        return revokedEntry;
    if (matched)
        return {Lookup::Result::Match, 0, {}};
    return differs;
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
    struct stat info {};
    QByteArray contents;
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes) {
        if (!readAllBounded(fd.get(), contents, kMaxFileBytes)) {
            *error = fileErrorText(path, "cannot be read", errno);
            return std::nullopt;
        }
        if (contents.size() <= kMaxFileBytes)
            return contents;
    }
    // Also a file that grew past the bound while it was read.
    *error = path + QStringLiteral(": not a regular file of a sensible size");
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
