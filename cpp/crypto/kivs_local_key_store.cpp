#include "crypto/kivs_local_key_store.h"

#include "base/kivs_error.h"
#include "base/kivs_fd.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_security.h"
#include "crypto/kivs_rado_provider.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names the local wrap format and its version inside every wrap MAC. Changing it makes every
// existing local wrap unreadable.
const QByteArray kWrapLabel = QByteArrayLiteral("J5KIV-LOCALWRAP-1");
static_assert(sizeof("J5KIV-LOCALWRAP-1") - 1 == 17, "the wrap label is 17 bytes");

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

void syncDirectory(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The key is read only from a file of its own at its name: a link's target may be a file another
// account chose, and its key would wrap every content key from then on.
bool refuseLink(const QString &path, QString *err)
{
    qCritical("master key file %s is a symbolic link; the node reads its master key only from a file of its own "
              "at that name: replace the link with a copy of the file it points to (cp it to a new name in the "
              "key's folder, chmod 600, then mv that over the link)",
              qUtf8Printable(path));
    kivsSetErr(err, QStringLiteral("crypto_master_key_is_link:%1").arg(path));
    return false;
}

// Refuses a master key file that is not this account's alone: one another account owns, which
// that account could have planted or may replace, or one with a second name, whose other name may
// be another account's or lie outside the key's folder. The log says what to do; the key stays.
bool refuseSharedKeyFile(const QString &path, const struct stat &st, QString *err)
{
    static const KivsOwnFileRule rule{"master key file", "crypto_master_key",
                                      "the node's own account must own it (chown it to that account)",
                                      "copy it to a file of its own (cp, then mv over the name) before its next use"};
    return kivsRefuseSharedFile(rule, path, st, err);
}

// Makes a key file of the node's own that others may read (a restore copied under a usual umask)
// owner-only, on the descriptor it is read from, and says so. The key in it is used all the same:
// a file the mode cannot be changed on (a read-only volume) was as open before this read.
void narrowToOwner(int fd, const QString &path, mode_t mode)
{
    if ((mode & 077) == 0)
        return;
    const mode_t ownerOnly = mode & 0700;
    if (::fchmod(fd, ownerOnly) != 0) {
        const QString why = kivsErrnoText(errno);
        qCritical("master key file %s is open to others (mode %03o) and cannot be made owner-only: %s; chmod 600 it",
                  qUtf8Printable(path), unsigned(mode & 0777), qUtf8Printable(why));
        return;
    }
    qWarning("master key file %s was open to others (mode %03o); it is owner-only now (mode %03o)",
             qUtf8Printable(path), unsigned(mode & 0777), unsigned(ownerOnly));
}

// Whether anything stands at `path`, a link (even a dangling one) included: what stands there is
// read, and refused if it is a link, never written through.
bool somethingAt(const QString &path)
{
    struct stat st {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool readAll(int fd, QByteArray *out)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            OPENSSL_cleanse(buffer, sizeof buffer);
            return false;
        }
        if (n == 0)
            break;
        out->append(buffer, n);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

enum class Commit { Placed, Lost, Failed };

// Moves the finished temporary file to `target` only if nothing is there: renameat2 with
// RENAME_NOREPLACE, or link() where the file system lacks it. Never replaces an existing file.
Commit commitNoReplace(const QByteArray &tmp, const QByteArray &target)
{
    if (::renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return Commit::Placed;
    if (errno == EEXIST) {
        ::unlink(tmp.constData());
        return Commit::Lost;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        ::unlink(tmp.constData());
        return Commit::Failed;
    }
    const int linked = ::link(tmp.constData(), target.constData());
    const int linkErrno = errno;
    ::unlink(tmp.constData());
    if (linked == 0)
        return Commit::Placed;
    return linkErrno == EEXIST ? Commit::Lost : Commit::Failed;
}

} // namespace

QByteArray b64Decode(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return QByteArray();
    QByteArray text = v.toString().toLatin1();
    QByteArray kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=')
            kept.append(c);
    }
    QByteArray out = QByteArray::fromBase64(kept);
    wipe(text);
    wipe(kept);
    return out;
}

KivsLocalKeyStore::KivsLocalKeyStore(RadoCryptoProvider *provider) : m_provider(provider) {}

bool KivsLocalKeyStore::readKeyFile(const QString &path, SecureBytes *masterKey, QString *err)
{
    const QByteArray name = QFile::encodeName(path);
    // Opened without following a link (a link at the name, dangling or not, fails with ELOOP),
    // and checked on the descriptor the key is read from.
    const KivsFd fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == ELOOP)
            return refuseLink(path, err);
        kivsSetErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    struct stat opened {};
    QByteArray raw;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !readAll(fd.get(), &raw)) {
        wipe(raw);
        kivsSetErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(path));
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(raw);
    wipe(raw);
    const QJsonObject o = doc.object();
    QByteArray enc = b64Decode(o, QStringLiteral("wrapEncKey"));
    QByteArray mac = b64Decode(o, QStringLiteral("wrapMacKey"));
    const QJsonValue version = o.value(QStringLiteral("version"));
    // "mode" is not checked: the key material alone decides.
    if (!doc.isObject() || !version.isDouble() || version.toDouble() != 1.0 || enc.size() != kKivsSm4KeyBytes
        || mac.size() != kKivsMacKeyBytes) {
        wipe(enc);
        wipe(mac);
        kivsSetErr(err, QStringLiteral("crypto_master_key_invalid"));
        return false;
    }
    // After the file's own checks, so that a damaged file is named as such whoever owns it.
    if (!refuseSharedKeyFile(path, opened, err)) {
        wipe(enc);
        wipe(mac);
        return false;
    }
    narrowToOwner(fd.get(), path, opened.st_mode);
    QByteArray key = enc + mac;
    wipe(enc);
    wipe(mac);
    *masterKey = SecureBytes(std::move(key));
    return true;
}

bool KivsLocalKeyStore::createKeyFile(const QString &path, SecureBytes *masterKey, QString *err)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    // A folder made here is owner-only; one the operator made keeps its mode (the key file itself
    // is owner-only): narrowing a shared parent would cut the front proxy off the data root below it.
    if (!kivsMakeFolders(dir, KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("crypto_master_key_dir_failed:%1").arg(dir));
        return false;
    }

    QByteArray enc;
    QByteArray mac;
    if (!m_provider->randomBytes(kKivsSm4KeyBytes, &enc, err))
        return false;
    if (!m_provider->randomBytes(kKivsMacKeyBytes, &mac, err)) {
        wipe(enc);
        return false;
    }
    QJsonObject o;
    o.insert(QStringLiteral("version"), 1);
    o.insert(QStringLiteral("mode"), kivscrypto::kModeLocalSoftwareKey);
    o.insert(QStringLiteral("wrapEncKey"), b64Encode(enc));
    o.insert(QStringLiteral("wrapMacKey"), b64Encode(mac));
    QByteArray doc = QJsonDocument(o).toJson(QJsonDocument::Compact);

    // A private temporary file beside the target (mkstemp creates it 0600), flushed to disk
    // before it is linked into place, so the path only ever shows a complete key file.
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    QByteArray tmp = QFile::encodeName(dir + QStringLiteral("/.") + info.fileName()) + ".tmp-XXXXXX";
    // mkostemp creates its name exclusively: nothing planted at a temporary name is written through.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        wipe(enc);
        wipe(mac);
        wipe(doc);
        kivsSetErr(err, QStringLiteral("crypto_master_key_create_failed:%1").arg(path));
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, doc.constData(), doc.size());
    const bool synced = written && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    wipe(doc);
    if (!written || !synced || !closed) {
        ::unlink(tmp.constData());
        wipe(enc);
        wipe(mac);
        kivsSetErr(err, QStringLiteral("crypto_master_key_write_failed:%1").arg(path));
        return false;
    }
    switch (commitNoReplace(tmp, target)) {
    case Commit::Placed:
        break;
    case Commit::Lost:
        // Another thread or process created the file first: its key is the node's key.
        wipe(enc);
        wipe(mac);
        return readKeyFile(path, masterKey, err);
    case Commit::Failed:
        wipe(enc);
        wipe(mac);
        kivsSetErr(err, QStringLiteral("crypto_master_key_commit_failed:%1").arg(path));
        return false;
    }
    syncDirectory(dir);
    // The file is owner-only from its creation on; this changes nothing, nor a link's target should
    // one have taken the name since the commit.
    ::fchmodat(AT_FDCWD, target.constData(), 0600, AT_SYMLINK_NOFOLLOW);
    QByteArray key = enc + mac;
    wipe(enc);
    wipe(mac);
    *masterKey = SecureBytes(std::move(key));
    return true;
}

bool KivsLocalKeyStore::loadOrCreate(const QString &path, SecureBytes *masterKey, QString *err)
{
    if (!m_provider || !masterKey) {
        kivsSetErr(err, QStringLiteral("crypto_bad_key_store"));
        return false;
    }
    if (somethingAt(path))
        return readKeyFile(path, masterKey, err);
    return createKeyFile(path, masterKey, err);
}

bool KivsLocalKeyStore::loadExisting(const QString &path, SecureBytes *masterKey, QString *err)
{
    if (!masterKey) {
        kivsSetErr(err, QStringLiteral("crypto_bad_key_store"));
        return false;
    }
    if (!somethingAt(path)) {
        kivsSetErr(err, QStringLiteral("crypto_master_key_missing:%1").arg(path));
        return false;
    }
    return readKeyFile(path, masterKey, err);
}

bool KivsLocalKeyStore::refusesKeyFileAt(const QString &path, QString *err)
{
    struct stat st {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return !refuseLink(path, err);
    if (S_ISREG(st.st_mode) && !refuseSharedKeyFile(path, st, err))
        return true;
    SecureBytes key;
    return !KivsLocalKeyStore(nullptr).readKeyFile(path, &key, err);
}

bool KivsLocalKeyStore::wrapContentKey(const SecureBytes &masterKey, const SecureBytes &contentKey, QByteArray *iv,
                                       QByteArray *wrappedKey, QByteArray *mac, QString *err)
{
    if (!m_provider || masterKey.size() != kKivsContentKeyBytes || contentKey.size() != kKivsContentKeyBytes || !iv
        || !wrappedKey || !mac) {
        kivsSetErr(err, QStringLiteral("crypto_bad_wrap_request"));
        return false;
    }
    SecureBytes encKey{masterKey.bytes().left(kKivsSm4KeyBytes)};
    SecureBytes macKey{masterKey.bytes().mid(kKivsSm4KeyBytes)};
    if (!m_provider->randomBytes(16, iv, err))
        return false;
    if (!m_provider->sm4CbcPkcs7Encrypt(contentKey.bytes(), encKey.bytes(), *iv, wrappedKey, err))
        return false;
    return m_provider->sm3Hmac(kWrapLabel + *iv + *wrappedKey, macKey.bytes(), mac, err);
}

bool KivsLocalKeyStore::unwrapContentKey(const SecureBytes &masterKey, const QByteArray &iv,
                                         const QByteArray &wrappedKey, const QByteArray &mac, SecureBytes *contentKey,
                                         QString *err)
{
    if (!m_provider || masterKey.size() != kKivsContentKeyBytes || iv.size() != 16 || wrappedKey.isEmpty()
        || mac.size() != 32 || !contentKey) {
        kivsSetErr(err, QStringLiteral("crypto_bad_unwrap_request"));
        return false;
    }
    SecureBytes encKey{masterKey.bytes().left(kKivsSm4KeyBytes)};
    SecureBytes macKey{masterKey.bytes().mid(kKivsSm4KeyBytes)};
    QByteArray expected;
    if (!m_provider->sm3Hmac(kWrapLabel + iv + wrappedKey, macKey.bytes(), &expected, err))
        return false;
    if (!constantTimeEquals(expected, mac)) {
        kivsSetErr(err, QStringLiteral("crypto_wrapped_key_mac_mismatch"));
        return false;
    }
    QByteArray plain;
    if (!m_provider->sm4CbcPkcs7Decrypt(wrappedKey, encKey.bytes(), iv, &plain, err))
        return false;
    SecureBytes key(std::move(plain));
    if (key.size() != kKivsContentKeyBytes) {
        kivsSetErr(err, QStringLiteral("crypto_unwrapped_key_bad_length"));
        return false;
    }
    *contentKey = std::move(key);
    return true;
}
