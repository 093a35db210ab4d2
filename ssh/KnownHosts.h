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

// Looks the presented key up in the file's contents. A line for the host with this very key
// matches; any other key stored for the host, or a @revoked line for this key, differs.
Lookup lookup(const QByteArray& contents, const QString& hostName, const QByteArray& keyType,
              const QByteArray& keyBlob);

// "name type base64\n"
QByteArray entry(const QString& hostName, const QByteArray& keyType, const QByteArray& keyBlob);

// The file's contents: empty when there is no file yet; nullopt with *error when it cannot be
// read or is no regular file (a symbolic link is never followed).
std::optional<QByteArray> read(const QString& path, QString* error);
// Appends one entry (on a line of its own); the file is made 0600 when new. False with *error.
bool append(const QString& path, const QByteArray& entryLine, QString* error);

} // namespace knownhosts
