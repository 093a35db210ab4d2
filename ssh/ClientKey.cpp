// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ClientKey.h"

#include "PosixFile.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Upper bound on what loadKey takes from the file: 16 * 1024 = 16384 bytes.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

// Frees a libssh-allocated text after wiping it: it may hold the private key.
void wipeAndFree(char* text)
{
    if (text) {
        explicit_bzero(text, strlen(text));
        ssh_string_free_char(text);
    }
}

// Works on the descriptor the caller opened and still owns; `path` only names the file in error
// texts. Each refusal returns with `error` set and no key.
ClientKey loadKey(const QString& path, int fd, const QByteArray& comment)
{
    ClientKey result;
    struct stat info {};
    // Checked on the open descriptor, not the path, so the file examined is the one read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.error = path + QStringLiteral(": not a regular file; the gateway's ssh key is not used");
        return result;
    }
    // Mode 0600 or 0400 passes; 0640 is refused, since 0640 & 077 leaves 040.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        result.error = path + QStringLiteral(": others may read or own it; the gateway's ssh key is not used");
        return result;
    }
    // One buffer, reserved before the first byte: no copy of the key is left behind in freed memory.
    QByteArray text;
    text.reserve(qsizetype(kMaxKeyFileBytes) + 1);
    const bool read = readAllBounded(fd, text, qsizetype(kMaxKeyFileBytes));
    // Saved at once, as later calls may change errno before the message is built.
    const int readError = errno;
    text.truncate(qsizetype(kMaxKeyFileBytes));   // what lies beyond the bound is not the key's
    ssh_key key = nullptr;
    if (!read) {
        result.error = fileErrorText(path, "the gateway's ssh key cannot be read", readError);
    } else if (ssh_pki_import_privkey_base64(text.constData(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        result.error = path + QStringLiteral(": not a private key without passphrase; the gateway's ssh key is not used");
    } else {
        result.key.reset(key);
        result.publicLine = publicKeyText(key) + ' ' + comment;
    }
    // Growing to the full capacity needs no reallocation and brings the bytes cut off by truncate
    // back into the range that is wiped.
    text.resize(text.capacity());
    explicit_bzero(text.data(), size_t(text.size()));
    return result;
}

ClientKey createKey(const QString& path, const QByteArray& comment)
{
    ClientKey result;
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
        result.error = QStringLiteral("The gateway's ssh key could not be made");
        return result;
    }
    result.key.reset(key);
    char* text = nullptr;
    // Exported without a passphrase, because loadKey gives none when it imports the file at the
    // next start.
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK || !text) {
        result.key.reset();
        result.error = QStringLiteral("The gateway's ssh key could not be made");
        return result;
    }
    const QByteArray file = path.toLocal8Bit();
    // O_EXCL makes this fail if a file has appeared since the caller's open; `created` is then
    // false and that file is not unlinked. Mode 0600 satisfies loadKey's permission check.
    UniqueFd fd(::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const bool created = fd.valid();
    // The chain stops at the first failure, so errno still belongs to that step when it is saved,
    // before the wipe and unlink.
    const bool ok = created && writeAll(fd.get(), QByteArrayView(text, qsizetype(strlen(text))))
                    && ::fsync(fd.get()) == 0 && fd.close() == 0;
    const int error = errno;
    wipeAndFree(text);
    if (!ok) {
        if (created)
            ::unlink(file.constData());   // never leave half a key that a later start would refuse
        result.key.reset();
        result.error = fileErrorText(path, "the gateway's ssh key cannot be written", error);
        return result;
    }
    result.publicLine = publicKeyText(key) + ' ' + comment;
    result.created = true;
    return result;
}

} // namespace

void SshKeyFree::operator()(ssh_key_struct* key) const
{
    ssh_key_free(key);
}

QByteArray publicKeyText(ssh_key_struct* key)
{
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || !base64)
        return {};
    // Gives the key type, a space and the base64 text; callers append the comment.
    const QByteArray text = QByteArray(ssh_key_type_to_char(ssh_key_type(key))) + ' ' + base64;
    ssh_string_free_char(base64);
    return text;
}

ClientKey loadOrCreateClientKey(const QString& path, const QByteArray& comment)
{
    const QByteArray file = path.toLocal8Bit();
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; O_NOFOLLOW makes a symbolic link
    // fail.
    const UniqueFd fd(::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.valid())
        return loadKey(path, fd.get(), comment);
    // Only a missing file leads to a new key. Any other failure, such as EACCES, is reported and
    // the existing file stays.
    if (errno != ENOENT) {
        ClientKey refused;
        refused.error = fileErrorText(path, "the gateway's ssh key cannot be read", errno);
        return refused;
    }
    return createKey(path, comment);
}
