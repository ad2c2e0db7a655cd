// Audit records of the retirement of object-storage backends, written by step 80->81 and by the
// schema-80 rollback sanitiser inside their own transactions.
#pragma once
#include "base/kivs_config.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

namespace kivsmig {

struct RetiredBackendScope {
    QString corpId;
    qint64 tenantId = 0; // 0 when neither the row nor a tenant of its corp names one
    qint64 count = 0;
};

// Groups object_storage_backend rows by corp and tenant (the row's tenant, else the corp's
// tenant of any status). With `configuredOnly`, only rows that still carry configuration count.
bool readRetiredBackendScopes(QSqlDatabase db, bool configuredOnly, QList<RetiredBackendScope> *scopes,
                              QString *driverErr);

// Writes one audit record for `scope`, complete as the audit writer would complete it (the
// migration does not use the audit service, which sits above the database layer). A scope whose
// corp has no tenant to file the record under is not a failure: its backends are cleared anyway, and a warning naming the corp
// (never a credential) is logged in place of the record. Other failures pass on the insert's or the tenant lookup's text.
bool writeRetiredBackendAudit(QSqlDatabase db, const KivsConfig &config, const RetiredBackendScope &scope,
                              const QString &eventType, const QString &nodeId, QString *err);

} // namespace kivsmig
