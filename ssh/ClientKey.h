// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's own ssh key: id_ed25519 beside the settings file, made on first ssh use. Its
// public line goes to the status log once, when it is made, so the operator can put it into a
// host's authorized_keys.
//
// The private key file is written with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, and read only
// when it is a regular file of this user that nobody else may read: a symbolic link or a
// replaced file is never followed or trusted.
#include <QByteArray>
#include <QString>

#include <memory>

struct ssh_key_struct;

struct SshKeyFree {
    void operator()(ssh_key_struct* key) const;
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;

struct ClientKey {
    SshKeyPtr key;           // null when there is none (error says why)
    QByteArray publicLine;   // "ssh-ed25519 AAAA... comment"
    bool created = false;    // made by this call
    QString error;
};

// Loads the key at path, or makes one there when there is no file. comment ends the public line.
ClientKey loadOrCreateClientKey(const QString& path, const QByteArray& comment);

// "type base64" of a key's public half; empty when it cannot be exported.
QByteArray publicKeyText(ssh_key_struct* key);
