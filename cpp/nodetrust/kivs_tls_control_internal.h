// The TLS control unit's own helpers, shared by its source files (and their tests).
#pragma once
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_tls_control.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace kivs_tls {

// Largest certificate, key, bundle or trust file the unit reads: 512 KiB.
constexpr qsizetype kMaxPemBytes = 524288;

// A node peer bundle as the parser understood it.
struct NodePeerBundleInfo {
    QString fingerprintSha256;
    QString subject;
    QStringList hostNames;
    qint64 effectiveAt = 0;
    qint64 expiresAt = 0;
    QString subjectDn;        // leaf subject, RFC 2253 form
    QString fingerprintSha1;  // lower-case hex SHA-1 of the leaf
    QByteArray chainPem;      // the CA certificates after the leaf, bundle order
    QByteArray crlPem;        // the CRLs, bundle order
};

// The shared certificate check: size, readable, currently valid, public key, optionally not
// self-signed, optionally the pair of `privateKey`, optionally covering `hostName`; then the facts.
bool certificateInfo(const QByteArray &pem, const QString &hostName, bool rejectSelfSigned, EVP_PKEY *privateKey,
                     KivsTlsCertificateInfo *info, QString *err);
bool parseAndValidateNodePeerBundle(const QByteArray &bundlePem, const QString &hostName, NodePeerBundleInfo *info,
                                    QString *err);

// Trimmed, lower case, no ":"; the one form fingerprints are compared in.
using kivs_node_auth::normalizedFingerprint;
QByteArray bioBytes(BIO *bio);
// Reads a whole file of 1 to 512 KiB; `out` is assigned only on success.
bool readBoundedFile(const QString &path, QByteArray *out, QString *err);

// Crash-safe owner-only replacement of a file: temporary file, sync, rename.
bool writeSecureFile(const QString &path, const QByteArray &bytes, QString *err);
// Removes a file; true when it is gone (or was never there), else "tls_storage_remove_failed".
bool removeSecureFile(const QString &path, QString *err);

struct FileSnapshot {
    bool existed = false;
    QByteArray bytes;
};
bool snapshotFile(const QString &path, FileSnapshot *snapshot, QString *err);
// Best effort: writes the saved bytes back, or deletes the file when there was none.
void restoreFile(const QString &path, const FileSnapshot &snapshot);

// Appends each complete "-----BEGIN <label>-----" ... "-----END <label>-----" block of `source`
// not seen before (by digest) to `output`, trimmed and ending in one line feed. True when at least
// one complete block was found and no begin marker lacks its end.
bool appendUniquePemBlocks(const QByteArray &source, const QByteArray &label, QSet<QByteArray> *seen,
                           QByteArray *output);

// Runs the node mTLS apply program of the configuration; only its exit status counts.
bool runNodeApply(const NodeAuthConfig &nodeAuth, QString *err);

} // namespace kivs_tls
