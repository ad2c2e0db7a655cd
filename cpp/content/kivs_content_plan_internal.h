// What the cleanup plans and the legacy cleanup runs share: the scope of a job key and the status
// record of a plan. Not for callers outside the content folder.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

namespace kivscontent {

// A tenant (tenant id above 0 with a non-empty corp id) or the whole node (0 and empty).
struct CleanupScope {
    qint64 tenantId = 0;
    QString corpId; // trimmed
    QString jobKey; // "content_lifecycle:tenant:<id>" or "content_lifecycle"
};

// False for any other combination ("bad_cleanup_scope").
bool cleanupScope(qint64 tenantId, const QString &corpId, CleanupScope *scope);

// `value` clamped to lo..hi.
int clampPages(int value, int lo, int hi);

// The status record of the plan `planId` of the scope, or of the scope's newest plan when the id
// is empty. Errors: "cleanup_plan_query_failed:<db>", "cleanup_plan_not_found".
QJsonObject readCleanupPlanStatus(QSqlDatabase db, const QString &planId, qint64 tenantId, const QString &corpId,
                                  QString *err);

} // namespace kivscontent
