// KivsSharePolicyRecords: the writer of share policies (file_outbound_policy) beside the
// lifecycle's moves of them between approval states (storage/kivs_lifecycle.h). A sender's task
// policy is set and revoked here, a library share link is filed here for its approval and linked
// to its request, and the copies of a task's policies that a clone or a received mirror task takes
// are made here, so the services above storage never write the table themselves. Every call runs
// on the caller's connection inside the caller's transaction (or none, as the caller chose);
// failures give the database's text in `dbErr`, and the caller names the step that failed.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

// One policy row as written. The QVariant members are bound as given: an invalid QVariant is
// stored as NULL, a text (even a null one) as text, so a value copied from another row keeps its
// NULL when it was read through kivsSqlKeepNull.
struct KivsSharePolicyRow {
    QString corpId;
    qint64 tenantId = 0;
    QString policyId;
    QString taskId;            // kKivsLibraryTaskId for a library share link
    QVariant fileId;           // NULL: every file of the task
    QVariant permissionMode;   // "download", "previewOnly", "disabled"
    QVariant codeHash;         // the extract code's keyed hash; NULL: no code
    QVariant codeDisplay;      // the code sealed to this policy id; NULL: none shown
    qint64 countLimit = 0;     // downloads per file; 0: no limit
    QVariant validFrom;        // NULL: valid from the start
    QVariant validUntil;       // NULL: no end
    QString recipientScope = QStringLiteral("{}");
    int encryptionRequired = 0;
    QVariant createdBy;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    QVariant revokedAt;
    QString approvalStatus = QStringLiteral("approved");
    QVariant approvalRequestId;
    QVariant approvedAt;
    QVariant rejectedAt;
};

class KivsSharePolicyRecords {
public:
    explicit KivsSharePolicyRecords(QSqlDatabase db);

    // A new row with every column as `row` gives it, no download counted yet and no watermark.
    bool insert(const KivsSharePolicyRow &row, QString *dbErr) const;
    // A sender's task policy, new or replacing the tenant's row of the same policy id: approved at
    // `row.approvedAt`, with no approval request, revocation or rejection. A replaced row keeps its
    // creator, its creation time and its download count. The other approval and revocation
    // members of `row` are not read.
    bool upsertApproved(const KivsSharePolicyRow &row, QString *dbErr) const;
    // A row of the corp's policy that was stored without a tenant takes `tenantId`; a row that has
    // one is left as it is.
    bool fillMissingTenant(const QString &corpId, const QString &policyId, qint64 tenantId, QString *dbErr) const;
    // Ends the tenant's policy now (revoked and updated at the database's clock): the rows
    // changed (0 when there is no such policy), -1 on a failed statement.
    int revoke(qint64 tenantId, const QString &policyId, QString *dbErr) const;
    // The library share link's approval request: the rows changed, -1 on a failed statement.
    int linkApprovalRequest(qint64 tenantId, const QString &policyId, const QString &requestId, qint64 now,
                            QString *dbErr) const;

private:
    QSqlDatabase m_db;
};
