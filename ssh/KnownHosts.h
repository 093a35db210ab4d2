// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's store of host keys: a known_hosts file in OpenSSH's format beside the settings
// file, so `ssh-keygen -F host -f known_hosts` reads it and lines from ssh-keyscan (hashed or
// not) can be added by hand. Hosts on port 22 are named as typed, others as [host]:port.
//
// The gateway only ever appends to it. A key that differs from a stored one is never replaced
// from the terminal; the operator removes the named line.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace knownhosts {

// "host" for port 22, "[host]:port" otherwise: the name a host has in the file.
QString hostName(const QString& host, std::uint16_t port);

// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as ssh-keygen -l shows it.
QString sha256Fingerprint(const QByteArray& keyBlob);

struct Lookup {
    enum class Result { Unknown, Match, Differs };
    Result result = Result::Unknown;
    int line = 0;             // Differs: the 1-based line of the stored (or revoking) entry
    QByteArray storedType;    // Differs: the key type on that line
};

// A line of the file that names the host.
struct StoredKey {
    int line = 0;            // 1-based
    bool revoked = false;    // a @revoked line
    QByteArray keyType;
    QByteArray keyBase64;
};
// The lines for the host, in the file's order: the file is gone through once per attempt.
QList<StoredKey> storedKeys(const QByteArray& contents, const QString& hostName);

// Looks the presented key up in the file's contents. A line for the host with this very key
// matches; any other key stored for the host, or a @revoked line for this key, differs.
Lookup lookup(const QByteArray& contents, const QString& hostName, const QByteArray& keyType,
              const QByteArray& keyBlob);

Lookup lookup(const QList<StoredKey>& keys, const QByteArray& keyType, const QByteArray& keyBlob);

// The key types stored for the host (not revoked), in the file's order: the ones to ask the
// host for first, so that a host with several keys shows the one the file knows.
QList<QByteArray> keyTypes(const QList<StoredKey>& keys);

// "name type base64\n"
QByteArray entry(const QString& hostName, const QByteArray& keyType, const QByteArray& keyBlob);

// The file's contents: empty when there is no file yet; nullopt with *error when it cannot be
// read, is no regular file (a symbolic link is never followed; a FIFO is never waited on) or is
// larger than 64 MiB.
std::optional<QByteArray> read(const QString& path, QString* error);
// Appends one entry (on a line of its own); the file is made 0600 when new. False with *error.
bool append(const QString& path, const QByteArray& entryLine, QString* error);

} // namespace knownhosts
