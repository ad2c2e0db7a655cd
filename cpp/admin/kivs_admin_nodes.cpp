// Peer nodes: their rows, pinned certificate files and managed trust.
#include "admin/kivs_admin_nodes.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_tls_control.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>
#include <QVariantList>

namespace {

constexpr int kWriteAttempts = 5;

bool managedTrust(const KivsConfig &config)
{
    return kivs_node_auth::isManaged(config.nodeAuth);
}

// The scheme is matched in any letter case because a stored address may be as it was typed:
// kivsRegisterPeerNodeAddress keeps it without normalising.
bool startsWithHttps(const QString &address)
{
    return address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A peer's base address must be a plain https origin: scheme, host and optional port.
bool parsePeerHttpsAddress(const QString &address, QUrl *url)
{
    const QUrl u(address.trimmed(), QUrl::TolerantMode);
    const QString path = u.path();
    if (!u.isValid() || u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || u.host(QUrl::FullyDecoded).trimmed().isEmpty() || !u.userInfo().isEmpty() || u.hasQuery()
        || u.hasFragment() || !(path.isEmpty() || path == QLatin1String("/")))
        return false;
    *url = u;
    return true;
}

QString baseAddressOf(const QUrl &url)
{
    QString base = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

// What a change did to a peer's certificate files, so that a failed change can put them back.
struct PeerFiles {
    // A snapshot taken by readPeerFiles before anything is changed. The two "existed" flags let an
    // undo tell an absent file, which must be absent again, from an empty one; the two "wrote"
    // flags are set by nodeMod alone as it goes.
    bool currentExisted = false;
    QByteArray current;
    bool previousExisted = false;
    QByteArray previous;
    bool wroteCurrent = false;   // the change wrote a new current file
    bool wrotePrevious = false;  // the change moved the old current file into the previous slot
};

// Reads a certificate file that may be missing; false only when it exists and cannot be read.
bool readOptionalFile(const QString &path, bool *existed, QByteArray *bytes)
{
    *existed = QFileInfo::exists(path);
    if (!*existed)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    // The error state is examined after the read because readAll reports a failure only by
    // returning fewer bytes. Taken as complete, such a snapshot would put back a truncated
    // certificate.
    return file.error() == QFileDevice::NoError;
}

// Either failure fills `err` and `status`, so callers simply return an empty object. They run this
// before their first change, because a file that cannot be read could not be restored later.
bool readPeerFiles(const KivsConfig &config, const QString &nodeId, PeerFiles *files, QString *err, int *status)
{
    if (!readOptionalFile(KivsTlsControl::peerCertificatePath(config, nodeId), &files->currentExisted,
                          &files->current))
        return kivsFailed(err, status, QStringLiteral("peer_tls_certificate_unavailable"), 500);
    if (!readOptionalFile(KivsTlsControl::previousPeerCertificatePath(config, nodeId), &files->previousExisted,
                          &files->previous))
        return kivsFailed(err, status, QStringLiteral("peer_tls_previous_certificate_unavailable"), 500);
    return true;
}

void restoreSlot(const KivsConfig &config, const QString &nodeId, bool previousSlot, bool existed,
                 const QByteArray &bytes)
{
    // Errors of an undo are not reported: the answer is the failure that caused it.
    if (previousSlot) {
        // A slot that was empty before the change is emptied again rather than left with the new
        // file, which would otherwise be picked up by the next rebuild of the trust.
        if (existed)
            KivsTlsControl::storePreviousPeerCertificate(config, nodeId, bytes);
        else
            KivsTlsControl::removePreviousPeerCertificate(config, nodeId);
    } else if (existed) {
        KivsTlsControl::storePeerCertificate(config, nodeId, bytes);
    } else {
        KivsTlsControl::removePeerCertificate(config, nodeId);
    }
}

// After a failed update: the files the update wrote get their old contents back.
void restorePeerCertificateFiles(const KivsConfig &config, const QString &nodeId, const PeerFiles &files)
{
    // With no new certificate nodeMod passes a default PeerFiles, and this test makes the undo a
    // no-op. The case where only the previous slot was written is handled in nodeMod itself, at
    // the point where storing the current file fails.
    if (!files.wroteCurrent)
        return;
    restoreSlot(config, nodeId, false, files.currentExisted, files.current);
    if (files.wrotePrevious)
        restoreSlot(config, nodeId, true, files.previousExisted, files.previous);
}

// After a failed delete: the files that existed are written back.
void restoreRemovedPeerCertificateFiles(const KivsConfig &config, const QString &nodeId, const PeerFiles &files)
{
    // No "wrote" flags are needed, because a delete creates no files. Writing back a file whose
    // removal was never reached just stores the same bytes again.
    if (files.currentExisted)
        KivsTlsControl::storePeerCertificate(config, nodeId, files.current);
    if (files.previousExisted)
        KivsTlsControl::storePreviousPeerCertificate(config, nodeId, files.previous);
}

// Rebuilds the managed trust from the table as it stands after an undo; its own failure is not
// reported (the answer is the failure that caused the undo).
void resyncTrust(const KivsConfig &config, QSqlDatabase db)
{
    // Call it only after the rollback and after the files are back in place; run earlier, it would
    // build the trust from the state being undone.
    KivsTlsControl::syncManagedNodePeerTrust(config, db);
}

// The node row every peer operation answers with.
QJsonObject peerNodeRow(const QString &nodeId, const QString &addr, bool enabled, bool overseas,
                        const QString &tlsPeerName, const QString &fingerprint)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), nodeId);
    o.insert(QStringLiteral("node"), nodeId);
    o.insert(QStringLiteral("addr"), addr);
    o.insert(QStringLiteral("enabled"), enabled);
    o.insert(QStringLiteral("overseas"), overseas);
    o.insert(QStringLiteral("targetNodeOverseas"), overseas);
    // Derived from the fingerprint alone, so a peer registered with just an address shows false
    // until a certificate is pinned through nodeMod.
    o.insert(QStringLiteral("tlsConfigured"), !fingerprint.trimmed().isEmpty());
    o.insert(QStringLiteral("tlsPeerName"), tlsPeerName);
    o.insert(QStringLiteral("certFingerprint"), fingerprint);
    return o;
}

void insertRouteReadiness(QJsonObject *row, const QString &reason)
{
    // An empty reason means ready, and the reason member is then left out rather than sent empty.
    row->insert(QStringLiteral("routeReady"), reason.isEmpty());
    if (!reason.isEmpty())
        row->insert(QStringLiteral("routeReadinessReason"), reason);
}

void mergeInto(QJsonObject *row, const QJsonObject &members)
{
    // A member that the row already has is overwritten by the merged one.
    for (auto it = members.begin(); it != members.end(); ++it)
        row->insert(it.key(), it.value());
}

// A flag sent under either of two keys ("enabled"/"status", "overseas"/"targetNodeOverseas"), or
// the stored value when neither is sent.
bool flagOrStored(const QJsonObject &body, const char *key, const char *alternativeKey, bool stored)
{
    const QString k = QLatin1String(key);
    const QString alt = QLatin1String(alternativeKey);
    // Presence is what counts, not truth: with a stored value of true, {"enabled": false} gives
    // false while {} gives true. Testing the value instead would make it impossible to switch a
    // flag off.
    if (!body.contains(k) && !body.contains(alt))
        return stored;
    return kivsReqBool(body, k, alt, false);
}

// Checks a peer's plain https base address and its certificate for the address's host; fills the
// normalised base address (no path, no trailing "/"), the host and the certificate's facts.
bool validateNodeTlsEndpoint(const QString &address, const QByteArray &certificatePem, QString *apiBase,
                             QString *tlsPeerName, KivsTlsCertificateInfo *info, QString *err)
{
    QUrl url;
    if (!parsePeerHttpsAddress(address, &url)) {
        kivsSetErr(err, QStringLiteral("bad_node_https_endpoint"));
        return false;
    }
    // The certificate is checked against the host alone, without the port, and the same text is
    // handed back as the peer name. nodeMod later compares that name with a new address to decide
    // whether the pinned certificate still fits.
    const QString host = url.host(QUrl::FullyDecoded).trimmed();
    if (!KivsTlsControl::validatePeerCertificate(certificatePem, host, info, err))
        return false;
    *apiBase = baseAddressOf(url);
    *tlsPeerName = host;
    return true;
}

// Whether this node can open an authenticated connection to the peer with that fingerprint.
bool hasConfiguredOutboundPeerAuth(const KivsConfig &config, const QString &nodeId, const QString &fingerprint)
{
    // Every part is required: mTLS mode, this node's client certificate, key and CA paths, an
    // authorised fingerprint for the peer, and an id of this node's own. The paths are only tested
    // for being set, not opened.
    const NodeAuthConfig &n = config.nodeAuth;
    return n.mode == KivsNodeAuthMode::Mtls && !n.clientCertificatePath.trimmed().isEmpty()
           && !n.clientPrivateKeyPath.trimmed().isEmpty() && !n.trustedCaPath.trimmed().isEmpty()
           && KivsNodeAuth::peerAuthorized(config, nodeId, fingerprint) && !config.nodeId.trimmed().isEmpty();
}

} // namespace

// Registers a peer by address only: disabled, with no peer name or fingerprint given. It opens and
// commits no transaction, so the insert joins one the caller may have open, and the raw database
// error is left for the caller to translate.
bool kivsRegisterPeerNodeAddress(QSqlDatabase db, const QString &nodeId, const QString &address, qint64 now,
                                 QString *dbErr)
{
    KivsSql insert(db,
                   QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, created_at, updated_at) "
                                  "VALUES(?,?,?,0,?,?)"),
                   {nodeId, address, address, now, now});
    if (insert.ok())
        return true;
    kivsSetErr(dbErr, insert.error());
    return false;
}

KivsAdminNodeService::KivsAdminNodeService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
{
}

// The row is inserted first, then the certificate file is written, the managed trust rebuilt and
// the transaction committed last. A failure at any step has to undo the file by hand, since the
// rollback covers only the table.
QJsonObject KivsAdminNodeService::nodeAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    const QString nodeId = primaryId(body);
    const QString address = kivsReqStringChain(body, QStringLiteral("addr"), QStringLiteral("address"));
    const QByteArray pem = kivsReqString(body, QStringLiteral("tlsCertificatePem")).toUtf8();
    const bool overseas = kivsReqBool(body, QStringLiteral("overseas"), QStringLiteral("targetNodeOverseas"), false);
    const bool enabled = kivsReqBool(body, QStringLiteral("enabled"), QStringLiteral("status"), false);
    // A certificate is mandatory when adding, unlike in nodeMod, where one that is already pinned
    // may be kept.
    if (nodeId.isEmpty() || address.isEmpty() || pem.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_node_request"), 400);
    const bool managed = managedTrust(m_config);
    // Outside the managed trust a peer is authorised by the configuration, never from here.
    if (enabled && !managed)
        return kivsFail(err, status, QStringLiteral("node_auth_not_provisioned"), 409);
    QString apiBase;
    QString tlsPeerName;
    KivsTlsCertificateInfo info;
    QString checkErr;
    // The order inside the condition matters: the first check fills `apiBase`, from which the
    // second takes the host. The bundle check is applied only under managed trust, and both report
    // through `checkErr`.
    if (!validateNodeTlsEndpoint(address, pem, &apiBase, &tlsPeerName, &info, &checkErr)
        || (managed && !KivsTlsControl::validateNodePeerBundle(pem, QUrl(apiBase).host(), &info, &checkErr)))
        return kivsFail(err, status, checkErr, 400);
    if (m_config.nodeAuth.mode == KivsNodeAuthMode::Mtls && QUrl(apiBase).port() < 1)
        return kivsFail(err, status, QStringLiteral("node_mtls_listener_port_required"), 400);
    const qint64 now = kivsNowSecs();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("node_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    // The normalised address fills both api_base and file_base; nodeMod likewise keeps the two
    // equal.
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                                  "enabled, overseas, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {nodeId, apiBase, apiBase, tlsPeerName, info.fingerprintSha256, enabled ? 1 : 0, overseas ? 1 : 0,
                    now, now});
    if (!insert.ok()) {
        // The text is copied before the rollback so that it is still that of the failed insert. An
        // id that is taken is recognised by "UNIQUE" in this message and answered 409 instead of
        // 500.
        const QString dbErr = insert.error();
        m_db.rollback();
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFail(err, status, QStringLiteral("node_exists"), 409);
        return kivsFail(err, status, QStringLiteral("node_insert_failed:%1").arg(dbErr), 500);
    }
    QString fileErr;
    // Comes after the insert on purpose. Were the file written first, adding an id that already
    // exists would overwrite the certificate of the existing peer before the insert refused it.
    if (!KivsTlsControl::storePeerCertificate(m_config, nodeId, pem, &fileErr)) {
        m_db.rollback();
        return kivsFail(err, status, fileErr, 500);
    }
    // Runs on the same connection as the open transaction, so the rebuild already sees the new row
    // although it is not committed yet.
    if (!KivsTlsControl::syncManagedNodePeerTrust(m_config, m_db, &fileErr)) {
        m_db.rollback();
        KivsTlsControl::removePeerCertificate(m_config, nodeId);
        return kivsFail(err, status, fileErr, 500);
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("node_commit_failed"))) {
        // By now the trust has been rebuilt with the new node in it. The file is removed first,
        // and the second rebuild then works from a table and a directory that both lack the node.
        KivsTlsControl::removePeerCertificate(m_config, nodeId);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, txErr, 500);
    }
    qInfo("peer node added node=%s addr=%s enabled=%d fingerprint=%s", qUtf8Printable(nodeId),
          qUtf8Printable(apiBase), int(enabled), qUtf8Printable(info.fingerprintSha256));
    kivsSetStatus(status, 200);
    QJsonObject row = peerNodeRow(nodeId, apiBase, enabled, overseas, tlsPeerName, info.fingerprintSha256);
    // The answer to an add carries the id under "id" only; the rows of nodeSrh keep both names.
    row.remove(QStringLiteral("node"));
    insertRouteReadiness(&row, enabled && managed ? QString()
                               : enabled          ? QStringLiteral("node_auth_not_provisioned")
                                                  : QStringLiteral("node_disabled"));
    return row;
}

QJsonObject KivsAdminNodeService::nodeSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                          int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    // Both readers report into the same variable, so one test after the two calls covers a bad
    // page index and a bad page size.
    QString pageErr;
    const int pageIdx = pageIdxFrom(body, &pageErr);
    const int pageRow = pageRowFrom(body, 500, &pageErr, 25);
    if (!pageErr.isEmpty())
        return kivsFail(err, status, pageErr, 400);
    const QString keyword = kivsReqStringChain(body, QStringLiteral("kw"), QStringLiteral("keyword"));
    // The neutral condition lets the two statements below append the clause in the same way with
    // and without a keyword.
    QString where = QStringLiteral("1=1");
    QVariantList binds;
    if (!keyword.isEmpty()) {
        where = QStringLiteral("(node_id LIKE ? ESCAPE '\\' OR api_base LIKE ? ESCAPE '\\' OR file_base LIKE ? ESCAPE '\\')");
        // The keyword travels as a bound value, once for each of the three columns. The ESCAPE
        // clause goes with the pattern helper, so that a "%" or "_" typed by the user is looked
        // for literally.
        const QString pattern = kivsLikePattern(keyword);
        binds << pattern << pattern << pattern;
    }
    // Uses the same clause and binds as the page query, so the total matches the rows being paged.
    // The limit and offset are added to the binds only afterwards, as this statement has no
    // placeholders for them.
    KivsSql count(m_db, QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE ") + where, binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("node_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    // The product is computed in 64 bits: 500 rows at page index 5,000,000 make an offset of
    // 2,500,000,000, beyond the range of a 32-bit int. Page indexes start at 0, so index 2 with 25
    // rows skips 50.
    binds << pageRow << qint64(pageRow) * pageIdx;
    // Ordering by node_id gives the pages a fixed sequence; without it, LIMIT and OFFSET could
    // repeat or miss rows between two requests.
    KivsSql q(m_db,
              QStringLiteral("SELECT node_id, api_base, enabled, overseas, updated_at, created_at, "
                             "COALESCE(tls_peer_name, ''), COALESCE(cert_fingerprint, '') FROM node_peer WHERE ")
                  + where + QStringLiteral(" ORDER BY node_id LIMIT ? OFFSET ?"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("node_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next()) {
        const QString nodeId = q.value(0).toString();
        const QString addr = q.value(1).toString();
        const bool enabled = q.value(2).toInt() == 1;
        const QString fingerprint = q.value(7).toString();
        QJsonObject row = peerNodeRow(nodeId, addr, enabled, q.value(3).toInt() == 1, q.value(6).toString(),
                                      fingerprint);
        row.insert(QStringLiteral("updatedAt"), q.value(4).toLongLong());
        row.insert(QStringLiteral("createdAt"), q.value(5).toLongLong());
        mergeInto(&row, KivsTlsControl::peerCertificateTransitionStatus(m_config, nodeId));
        const bool outbound = hasConfiguredOutboundPeerAuth(m_config, nodeId, fingerprint);
        QString reason;
        // A missing fingerprint is reported ahead of everything else. Among the remaining cases,
        // missing outbound authentication outranks a disabled flag, so a disabled node that also
        // lacks authorisation shows "node_auth_not_provisioned".
        if (fingerprint.isEmpty())
            reason = QStringLiteral("peer_tls_certificate_required");
        else if (!enabled || !outbound || !startsWithHttps(addr))
            reason = outbound ? QStringLiteral("node_disabled") : QStringLiteral("node_auth_not_provisioned");
        insertRouteReadiness(&row, reason);
        rows.append(row);
    }
    kivsSetStatus(status, 200);
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// Takes one of three routes: a peer without a certificate sent back unchanged, a new address under
// the pinned certificate, or a new certificate. In the last one the files are written before the
// transaction begins, so each failure from there on has to restore them.
QJsonObject KivsAdminNodeService::nodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    const QString nodeId = primaryId(body);
    const QString address = kivsReqStringChain(body, QStringLiteral("addr"), QStringLiteral("address"));
    const QByteArray pem = kivsReqString(body, QStringLiteral("tlsCertificatePem")).toUtf8();
    if (nodeId.isEmpty() || address.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_node_request"), 400);
    // The stored row supplies what the request leaves out: both flags, the peer name and the
    // fingerprint. It also settles "not_found" before any file is touched.
    KivsSql stored(m_db,
                   QStringLiteral("SELECT api_base, COALESCE(tls_peer_name, ''), COALESCE(cert_fingerprint, ''), "
                                  "enabled, overseas FROM node_peer WHERE node_id=?"),
                   {nodeId});
    if (!stored.ok())
        return kivsFail(err, status, QStringLiteral("node_lookup_failed:%1").arg(stored.error()), 500);
    if (!stored.next())
        return kivsFail(err, status, QStringLiteral("not_found"), 404);
    const QString storedBase = stored.value(0).toString();
    const QString storedPeerName = stored.value(1).toString();
    const QString storedFingerprint = stored.value(2).toString();
    const bool enabled = flagOrStored(body, "enabled", "status", stored.value(3).toInt() != 0);
    // An address-only update keeps the overseas flag (and with it the filing requirement).
    const bool overseas = flagOrStored(body, "overseas", "targetNodeOverseas", stored.value(4).toInt() != 0);
    stored.finish();
    const bool managed = managedTrust(m_config);
    if (enabled && !managed && !hasConfiguredOutboundPeerAuth(m_config, nodeId, storedFingerprint))
        return kivsFail(err, status, QStringLiteral("node_auth_not_provisioned"), 409);

    // A peer registered before certificates were pinned keeps its stored address as long as it is
    // sent back unchanged without a certificate.
    const bool legacy = pem.isEmpty() && storedFingerprint.trimmed().isEmpty()
                        && address.trimmed() == storedBase.trimmed();
    // Starting from the stored values means the unchanged peer skips the whole block below and has
    // its address, empty fingerprint and peer name written back as they were.
    QString apiBase = storedBase;
    QString tlsPeerName = storedPeerName;
    QString fingerprint = storedFingerprint;
    PeerFiles files;
    if (!legacy) {
        QUrl url;
        if (!parsePeerHttpsAddress(address, &url))
            return kivsFail(err, status, QStringLiteral("bad_node_https_endpoint"), 400);
        if (pem.isEmpty()) {
            // Without a new certificate the pinned one must still name the host.
            if (storedFingerprint.trimmed().isEmpty()
                || url.host(QUrl::FullyDecoded).trimmed().compare(storedPeerName, Qt::CaseInsensitive) != 0)
                return kivsFail(err, status, QStringLiteral("peer_tls_certificate_required"), 400);
            apiBase = baseAddressOf(url);
        } else {
            KivsTlsCertificateInfo info;
            QString checkErr;
            if (!validateNodeTlsEndpoint(address, pem, &apiBase, &tlsPeerName, &info, &checkErr)
                || (managed && !KivsTlsControl::validateNodePeerBundle(pem, tlsPeerName, &info, &checkErr)))
                return kivsFail(err, status, checkErr, 400);
            if (m_config.nodeAuth.mode == KivsNodeAuthMode::Mtls && QUrl(apiBase).port() < 1)
                return kivsFail(err, status, QStringLiteral("node_mtls_listener_port_required"), 400);
            // Must precede both stores below: it holds the only copy of the contents they
            // overwrite.
            if (!readPeerFiles(m_config, nodeId, &files, err, status))
                return QJsonObject();
            fingerprint = info.fingerprintSha256;
            QString fileErr;
            // A different certificate opens a rotation: the one pinned until now stays accepted as
            // the previous certificate until it is retired.
            if (files.currentExisted
                && kivs_node_auth::normalizedFingerprint(fingerprint)
                       != kivs_node_auth::normalizedFingerprint(storedFingerprint)) {
                // The old current file is copied into the previous slot before the new one
                // replaces it. A second rotation before retirement overwrites the earlier previous
                // certificate. Sending the same certificate again has an equal fingerprint and
                // leaves that slot alone, so it cannot push out a certificate still in transition.
                if (!KivsTlsControl::storePreviousPeerCertificate(m_config, nodeId, files.current, &fileErr))
                    return kivsFail(err, status, fileErr, 500);
                files.wrotePrevious = true;
            }
            if (!KivsTlsControl::storePeerCertificate(m_config, nodeId, pem, &fileErr)) {
                // `wroteCurrent` is still false here, so restorePeerCertificateFiles would do
                // nothing; the previous slot is put back directly.
                if (files.wrotePrevious)
                    restoreSlot(m_config, nodeId, true, files.previousExisted, files.previous);
                return kivsFail(err, status, fileErr, 500);
            }
            // Set only after the store has succeeded. From here on restorePeerCertificateFiles
            // takes effect, and every failure exit below calls it.
            files.wroteCurrent = true;
        }
    }

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("node_tx_begin_failed"), kWriteAttempts)) {
        // Even a transaction that never began needs the undo, because the certificate files have
        // already been changed.
        restorePeerCertificateFiles(m_config, nodeId, files);
        return kivsFail(err, status, txErr, 500);
    }
    KivsSql update(m_db,
                   QStringLiteral("UPDATE node_peer SET api_base=?, file_base=?, tls_peer_name=?, cert_fingerprint=?, "
                                  "enabled=?, overseas=?, updated_at=? WHERE node_id=?"),
                   {apiBase, apiBase, tlsPeerName, fingerprint, enabled ? 1 : 0, overseas ? 1 : 0, kivsNowSecs(),
                    nodeId});
    // An update that succeeds but touches no row means the peer disappeared after it was read
    // above. It is answered "not_found" and undone like a failure, or its certificate files would
    // be left without a row.
    if (!update.ok() || update.rows() < 1) {
        const QString dbErr = update.error();
        m_db.rollback();
        restorePeerCertificateFiles(m_config, nodeId, files);
        return update.ok() ? kivsFail(err, status, QStringLiteral("not_found"), 404)
                           : kivsFail(err, status, QStringLiteral("node_update_failed:%1").arg(dbErr), 500);
    }
    QString syncErr;
    // The rebuild works on the uncommitted row and the new files together. If it fails, the order
    // is rollback, files, then another rebuild, so that the last step reads only restored state.
    if (!KivsTlsControl::syncManagedNodePeerTrust(m_config, m_db, &syncErr)) {
        m_db.rollback();
        restorePeerCertificateFiles(m_config, nodeId, files);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, syncErr, 500);
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("node_commit_failed"))) {
        restorePeerCertificateFiles(m_config, nodeId, files);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, txErr, 500);
    }
    qInfo("peer node updated node=%s addr=%s enabled=%d certificate_replaced=%d", qUtf8Printable(nodeId),
          qUtf8Printable(apiBase), int(enabled), int(files.wroteCurrent));
    kivsSetStatus(status, 200);
    QJsonObject row = peerNodeRow(nodeId, apiBase, enabled, overseas, tlsPeerName, fingerprint);
    row.remove(QStringLiteral("node"));
    // Read after the commit, so the answer describes the certificate files as this update left
    // them, including a rotation it has just opened.
    mergeInto(&row, KivsTlsControl::peerCertificateTransitionStatus(m_config, nodeId));
    const bool pinned = !fingerprint.trimmed().isEmpty();
    // The first matching reason is the one shown: a disabled peer is reported as disabled whatever
    // else is missing, then comes the certificate or the https address, and last the outbound
    // authentication.
    QString reason;
    if (!enabled)
        reason = QStringLiteral("node_disabled");
    else if (!pinned || !startsWithHttps(apiBase))
        reason = QStringLiteral("peer_tls_certificate_required");
    else if (!hasConfiguredOutboundPeerAuth(m_config, nodeId, fingerprint))
        reason = QStringLiteral("node_auth_not_provisioned");
    insertRouteReadiness(&row, reason);
    return row;
}

// No transaction is opened, since the table is not changed: only the previous certificate file
// goes, and the managed trust is rebuilt without it. The row is queried just to refuse an unknown
// id.
QJsonObject KivsAdminNodeService::nodeRetirePreviousCertificate(const AuthUser &user, const QJsonObject &body,
                                                                QString *err, int *status)
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    const QString nodeId = primaryId(body);
    // Retirement exists only under managed trust, so any other mode is answered as a bad request,
    // the same as a missing id.
    if (nodeId.isEmpty() || !managedTrust(m_config))
        return kivsFail(err, status, QStringLiteral("bad_node_request"), 400);
    KivsSql q(m_db, QStringLiteral("SELECT 1 FROM node_peer WHERE node_id=?"), {nodeId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("node_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("not_found"), 404);
    q.finish();
    // Besides showing whether a previous certificate exists, the snapshot holds the bytes needed
    // to put it back if the rebuild fails.
    PeerFiles files;
    if (!readPeerFiles(m_config, nodeId, &files, err, status))
        return QJsonObject();
    if (!files.previousExisted)
        return kivsFail(err, status, QStringLiteral("node_mtls_peer_transition_not_found"), 409);
    // A previous file that stays would be read by the rebuild and trusted on: nothing changed yet.
    QString removeErr;
    if (!KivsTlsControl::removePreviousPeerCertificate(m_config, nodeId, &removeErr)) {
        qWarning("peer node previous certificate not retired node=%s code=%s", qUtf8Printable(nodeId),
                 qUtf8Printable(removeErr));
        return kivsFail(err, status, removeErr, 500);
    }
    QString syncErr;
    if (!KivsTlsControl::syncManagedNodePeerTrust(m_config, m_db, &syncErr)) {
        // The file goes back before the second rebuild, so the peer's earlier certificate is again
        // among the files that rebuild reads and the rotation stays open for another try.
        KivsTlsControl::storePreviousPeerCertificate(m_config, nodeId, files.previous);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, syncErr, 500);
    }
    qInfo("peer node previous certificate retired node=%s", qUtf8Printable(nodeId));
    kivsSetStatus(status, 200);
    return QJsonObject{{"id", nodeId}, {"hasPreviousCertificate", false}, {"transitionRetired", true}};
}

// The row is deleted inside a transaction, then both files are removed and the trust rebuilt, and
// the commit comes last. Until that commit a rollback brings the row back, and the snapshot brings
// back the files.
QJsonObject KivsAdminNodeService::nodeDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    const QString nodeId = primaryId(body);
    if (nodeId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_node_request"), 400);
    PeerFiles files;
    // A certificate file that exists but cannot be read stops the delete here, before any change,
    // because it could not be restored if a later step failed.
    if (!readPeerFiles(m_config, nodeId, &files, err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("node_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    // The tenants' bindings of the node stay: they apply again to a node later added with this id.
    KivsSql del(m_db, QStringLiteral("DELETE FROM node_peer WHERE node_id=?"), {nodeId});
    // Zero deleted rows means the id is unknown. The files are still untouched at this point, so a
    // rollback is all the undo that is needed.
    if (!del.ok() || del.rows() < 1) {
        const QString dbErr = del.error();
        m_db.rollback();
        return del.ok() ? kivsFail(err, status, QStringLiteral("not_found"), 404)
                        : kivsFail(err, status, QStringLiteral("node_delete_failed:%1").arg(dbErr), 500);
    }
    // A certificate file that stays would be trusted again by a node later added with this id.
    QString removeErr;
    // If the first removal fails, the second is not tried. The undo covers both outcomes, since it
    // writes back each file that existed, removed or not.
    if (!KivsTlsControl::removePeerCertificate(m_config, nodeId, &removeErr)
        || !KivsTlsControl::removePreviousPeerCertificate(m_config, nodeId, &removeErr)) {
        // The managed trust has not been rebuilt yet, so this exit needs the row and the files
        // back but no second rebuild.
        m_db.rollback();
        restoreRemovedPeerCertificateFiles(m_config, nodeId, files);
        qWarning("peer node not deleted node=%s code=%s", qUtf8Printable(nodeId), qUtf8Printable(removeErr));
        return kivsFail(err, status, removeErr, 500);
    }
    QString syncErr;
    // On this connection the row already counts as deleted, so the rebuild leaves the node out
    // even though the commit is still to come.
    if (!KivsTlsControl::syncManagedNodePeerTrust(m_config, m_db, &syncErr)) {
        m_db.rollback();
        restoreRemovedPeerCertificateFiles(m_config, nodeId, files);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, syncErr, 500);
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("node_commit_failed"))) {
        // The failed commit leaves the row in the table, but the trust was just rebuilt without
        // the node. The files must be back before resyncTrust runs, or the peer would be missing
        // its certificates in the restored trust.
        restoreRemovedPeerCertificateFiles(m_config, nodeId, files);
        resyncTrust(m_config, m_db);
        return kivsFail(err, status, txErr, 500);
    }
    qInfo("peer node deleted node=%s", qUtf8Printable(nodeId));
    kivsSetStatus(status, 200);
    return QJsonObject{{"id", nodeId}};
}
