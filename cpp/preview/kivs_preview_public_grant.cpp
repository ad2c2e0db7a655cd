// Public preview grants: whether a visitor of a share link is entitled to the file it previews.
// An open proves the link's extract code (or, for a link without one, only passes its attempt
// budget) and leaves a grant row of the public pseudo-user 0 behind; later status and resource
// requests carry that grant inside their preview id instead of the code. A preview never touches
// the policy's extract counters nor a grant's remaining count: what it spends is rate-limit budget.
//
// Writes, through KivsExtractGrant, file_extract_grant (new grants) and rate_limit_runtime.
#include "preview/kivs_public_preview.h"

#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_extract_code.h"
#include "filepolicy/kivs_extract_grant.h"
#include "preview/kivs_preview_internal.h"

#include <QtEndian>

using kivs_preview::reqString;

namespace {

// The code a visitor submitted: "code" when it is a string or a number, else "extractCode".
QString submittedCode(const QJsonObject &request)
{
    return reqString(request, QStringLiteral("code"), reqString(request, QStringLiteral("extractCode")));
}

// Whether the submitted code hashes to the policy's stored hash; a policy without a hash, or an
// empty code, never matches.
bool codeMatches(const KivsConfig &config, const QJsonObject &request, const QJsonObject &policy)
{
    const QString code = submittedCode(request);
    const QByteArray stored =
        QByteArray::fromHex(policy.value(QStringLiteral("codeHashHex")).toString().toLatin1());
    if (code.isEmpty() || stored.isEmpty())
        return false;
    return constantTimeEquals(policyCodeHash(config, code), stored);
}

bool hasCode(const QJsonObject &policy)
{
    return !policy.value(QStringLiteral("codeHashHex")).toString().isEmpty();
}

// One attempt of the link's code budget; the session is always "none", so a visitor cannot
// open a fresh budget by inventing grant ids, and the extract-code verification of the same
// link and address spends from the same budget.
bool countVerifyEvent(QSqlDatabase db, qint64 tenantId, const QString &corpId, const QString &policyId,
                      const QString &clientIp, QString *err, int *status)
{
    return KivsExtractGrant::enforcePublicRateLimit(db,
                                                    {tenantId, corpId, policyId, clientIp, QString(),
                                                     QStringLiteral("verify"), kKivsExtractVerifyLimit,
                                                     kKivsExtractVerifyWindowSeconds},
                                                    err, status);
}

// A presented grant of the public pseudo-user that is still valid for the file (not necessarily
// unspent); "extract_code_required" 403 when there is none.
bool requirePresentedGrant(QSqlDatabase db, const KivsExtractDownload &grant, QString *err, int *status)
{
    bool found = false;
    QString dbErr;
    if (!KivsExtractGrant::findGrant(db, grant, kivsNowSecs(), false, &found, &dbErr))
        return kivsFailed(err, status, QStringLiteral("extract_grant_lookup_failed:%1").arg(dbErr), 500);
    if (!found)
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    return true;
}

// "FPG", the second and 64 random bits in hexadecimal without leading zeros.
QString newPublicGrantId(qint64 now)
{
    const QByteArray random = randomBytes(8);
    const quint64 bits = random.size() == 8 ? qFromBigEndian<quint64>(random.constData()) : 0;
    return QStringLiteral("FPG%1%2").arg(now).arg(QString::number(bits, 16));
}

} // namespace

bool KivsPublicPreviewService::validatePublicGrantBeforeResolve(const QJsonObject &request, const QString &clientIp,
                                                          const QJsonObject &policy, QString *err, int *status,
                                                          bool opening) const
{
    const QString grantId = reqString(request, QStringLiteral("grantId"));
    if (!grantId.isEmpty()) {
        // A presented grant replaces the code: nothing is checked against the code and nothing
        // is counted, even when the request also carries one.
        const KivsExtractDownload grant{policy.value(QStringLiteral("tenantId")).toInteger(),
                                        policy.value(QStringLiteral("policyId")).toString(),
                                        grantId,
                                        0,
                                        policy.value(QStringLiteral("taskId")).toString(),
                                        reqString(request, QStringLiteral("fileId"))};
        return requirePresentedGrant(m_db, grant, err, status);
    }
    if (!opening)
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    if (!hasCode(policy))
        return true;
    if (!countVerifyEvent(m_db, policy.value(QStringLiteral("tenantId")).toInteger(),
                          policy.value(QStringLiteral("corpId")).toString(),
                          policy.value(QStringLiteral("policyId")).toString(),
                          clientIp, err, status))
        return false;
    if (!codeMatches(m_config, request, policy))
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    return true;
}

bool KivsPublicPreviewService::ensurePublicGrant(const QJsonObject &request, const QJsonObject &policy, Source *source,
                                           QString *err, int *status, bool opening) const
{
    const QString grantId = reqString(request, QStringLiteral("grantId"));
    const qint64 now = kivsNowSecs();
    if (!grantId.isEmpty()) {
        const KivsExtractDownload grant{source->tenantId, source->policyId, grantId, 0, source->taskId,
                                        source->fileId};
        if (!requirePresentedGrant(m_db, grant, err, status))
            return false;
        source->grantId = grantId;
        return true;
    }
    if (!opening)
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    if (hasCode(policy)) {
        // The attempt was counted before the file was looked up.
        if (!codeMatches(m_config, request, policy))
            return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    } else if (!countVerifyEvent(m_db, source->tenantId, source->corpId, source->policyId, source->clientIp, err,
                                 status)) {
        return false;
    }
    // The grant covers only the opened file, for as long as the policy itself is valid.
    const qint64 validUntil = policy.value(QStringLiteral("validUntil")).toInteger();
    const QString newId = newPublicGrantId(now);
    QString dbErr;
    if (!KivsExtractGrant::issueGrant(m_db, {source->corpId, source->tenantId, newId, source->policyId, 0,
                                             source->taskId, source->fileId, validUntil, now},
                                      &dbErr))
        return kivsFailed(err, status, QStringLiteral("extract_grant_failed:%1").arg(dbErr), 500);
    source->grantId = newId;
    return true;
}

bool KivsPublicPreviewService::consumePublicGrant(const Source &source, QString *err, int *status) const
{
    if (source.policyId.isEmpty() || source.grantId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    QSqlDatabase db = m_db;
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("preview_bytes_tx_begin_failed"), 5))
        return kivsFailed(err, status, txErr, 500);
    bool found = false;
    QString dbErr;
    const KivsExtractDownload grant{source.tenantId, source.policyId, source.grantId, 0, source.taskId,
                                    source.fileId};
    const bool counted =
        KivsExtractGrant::enforcePublicRateLimit(db,
                                                 {source.tenantId, source.corpId, source.policyId, source.clientIp,
                                                  source.grantId, QStringLiteral("bytes"), kKivsPublicBytesLimit,
                                                  kKivsPublicBytesWindowSeconds},
                                                 err, status)
        && (KivsExtractGrant::findGrant(db, grant, kivsNowSecs(), true, &found, &dbErr)
                ? (found || kivsFailed(err, status, QStringLiteral("extract_code_required"), 403))
                : kivsFailed(err, status, QStringLiteral("extract_grant_lookup_failed:%1").arg(dbErr), 500));
    // A refused fetch spends nothing of the budget.
    if (!counted) {
        db.rollback();
        return false;
    }
    QString commitErr;
    if (!kivsCommitOrRollback(db, &commitErr, QStringLiteral("preview_bytes_tx_commit_failed")))
        return kivsFailed(err, status, commitErr, 500);
    return true;
}
