// KivsAdminTaskSearchService: the administrators' searches over the transfer tasks of their
// tenant. Each needs a tenant administrator (or platform actor) of the request's corp with a
// tenant ("missing_tenant_id" 403), pages 25 rows by default up to 500 ("bad_page_idx" /
// "bad_page_row" 400) and answers the page envelope. Reads only; writes nothing.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

class KivsAdminTaskSearchService {
public:
    KivsAdminTaskSearchService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminTaskSearchService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // "/api/v2/audit-reporting/operation-logs/search": the tenant's tasks by keyword, digest and
    // creation time ("kw", "hash", "begin", "end"), newest first, each task row with its
    // "fileList" and "fullChainLog". 500s: "log_count_failed:", "log_query_failed:",
    // "task_file_query_failed:", "operation_log_chain_query_failed:<source>:".
    QJsonObject logSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/nodes-routing/node-transfer-requests/search": the tenant's tasks in the cross-node
    // stage by "kw", "src", "dst", "begin", "end", each with its latest transfer diagnostic
    // ("retryCount", "nextRetryAt", "errorCode", "failureReason", "diagnostic"). 500s:
    // "xfer_count_failed:", "xfer_query_failed:", "task_file_query_failed:".
    QJsonObject xferSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/files/library-files/search-kivs-admin-service-file-srh": every task file of the
    // tenant whose name, file id or task subject contains "kw", newest first. 500s:
    // "file_count_failed:", "file_query_failed:".
    QJsonObject fileSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // The files of many tasks at once, keyed by task row id, each list in row order {"fileId",
    // "id", "name", "size", "chunkSize", "chunkCnt", "chunkFinCnt", "status", "sha256", "hash"};
    // empty with "task_file_query_failed:<db>".
    QHash<qint64, QJsonArray> fileListsForTasks(const QList<qint64> &taskPks, QString *err) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
};
