// KivsPublicPreviewService: previews through share links, for a visitor who is not signed in. The
// visitor previews a file of an outbound extract policy (a task's files, or one of them) or of a
// personal library share (policy task id "__library__"). The policy id alone names the link; the
// tenant and corp of everything after come from its row. Every status and resource request runs
// the whole resolution again, so a policy that is revoked, expires or changes its mode takes effect
// on the next request. The file is settled by KivsPreviewSources' readiness steps and answered by
// KivsPreviewService's manifest and resource answer.
//
// An open proves the link's extract code (or, for a link without one, only passes its attempt
// budget) and leaves a grant of the public pseudo-user 0 behind; later status and resource
// requests carry that grant inside their preview id instead of the code. A preview never touches
// the policy's extract counters nor a grant's remaining count: what it spends is rate-limit budget.
//
// Its files: kivs_preview_public.cpp (operations, policy, sources), kivs_preview_public_grant.cpp
// (the grant steps). Reads file_outbound_policy, task, task_file, file_library and the scan
// records; writes file_extract_grant and rate_limit_runtime through KivsExtractGrant, and through
// the readiness steps the task plain-copy preparation and the office job step (backend_job,
// storage_reservation). Built per request from the configuration and the request's connection.
#pragma once
#include "preview/kivs_preview_service.h"
#include "preview/kivs_preview_sources.h"

class KivsPublicPreviewService {
public:
    using Source = KivsPreviewSource;

    KivsPublicPreviewService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPublicPreviewService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Operations (kivs_preview_public.cpp) ----
    // A visitor's calls carry no session: the share link's "policyId" names everything, and
    // `clientIp` (the connection's address) is what the rate limits count. Open: the manifest of
    // "fileId" of the link ("grantId", or the extract code as "code"/"extractCode"); status: the
    // manifest for the body's public "previewId"; resource
    // ("/api/public/v2/file-access/preview/resource/{previewId}"): the bytes of a ready public
    // preview, its refusals shown on the share link's page, its count step spending one "bytes"
    // event of the grant's budget (consumePublicGrant). Refusals by the link's state
    // ("policy_not_found" 404, "policy_revoked", "policy_expired", "permission_denied", ... 403),
    // by the grant step, by the file ("file_not_in_extract_policy" 403, "file_not_found" 404,
    // "state_conflict" 409) and, for ids, "missing_preview_id" / "invalid_preview_id" 400.
    QJsonObject open(const QJsonObject &body, const QString &clientIp, QString *err, int *status) const;
    QJsonObject status(const QJsonObject &body, const QString &clientIp, QString *err, int *status) const;
    KivsDownloadGrant resource(const QJsonObject &body, const QString &clientIp) const;
    // The policy checks, the grant step and the task or library source of a public request (an
    // open body, or a decoded public preview id) from the client at `clientIp`.
    bool resolve(const QJsonObject &body, const QString &clientIp, Source *source, QString *err, int *status,
                 bool opening) const;
    bool resolveTask(const QJsonObject &body, const QJsonObject &policy, Source *source, QString *err,
                     int *status) const;
    bool resolveLibrary(const QJsonObject &body, const QJsonObject &policy, Source *source, QString *err,
                        int *status) const;

    // ---- Public preview grants (kivs_preview_public_grant.cpp) ----
    // `policy` is the share link's policy object ("tenantId", "corpId", "policyId", "taskId",
    // "codeHashHex", "validUntil"); `request` the open body or the decoded preview id payload
    // ("grantId", "fileId", "code"/"extractCode"); `clientIp` the visitor's address. Refusals: "extract_code_required"
    // 403 (no, unknown or expired grant, wrong or missing code), the rate limit's "rate_limited" 429,
    // "missing_public_grant_context" 403, database failures 500.
    //
    // Before the file is looked up: a presented grant must exist; otherwise only an open passes,
    // after one "verify" event and, for a policy with a code, the right code.
    bool validatePublicGrantBeforeResolve(const QJsonObject &request, const QString &clientIp,
                                          const QJsonObject &policy, QString *err, int *status, bool opening) const;
    // After the file is resolved: confirms the presented grant, or on an open without one (the
    // code checked again, or one "verify" event for a policy without a code) creates a grant of
    // the opened file; the source's `grantId` is set on success.
    bool ensurePublicGrant(const QJsonObject &request, const QJsonObject &policy, Source *source, QString *err,
                           int *status, bool opening) const;
    // Before a ready preview's bytes are sent: one "bytes" event of the grant's budget, and the
    // grant still valid and not used up, in one transaction: a refusal counts no event. Writes
    // nothing to the grant.
    bool consumePublicGrant(const Source &source, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsPreviewService m_previews;
    KivsPreviewSources m_sources;
};
