/*
 * Writes and removes rows of audit_event on a connection the caller supplies. The insert takes a
 * finished record and turns its unset values into NULL, while the delete walks a list of ids.
 * Neither begins or commits a transaction, so the caller decides what becomes of the work after a
 * failure.
 */
#include "db/kivs_db_audit.h"

#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// An unset text is stored as NULL, an empty one as empty text.
QVariant nullableText(const QString &text)
{
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QVariant nullableTrimmed(const QString &text)
{
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text.trimmed());
}

} // namespace

bool kivsDbInsertAuditEvent(QSqlDatabase db, const AuditEvent &event, qint64 createdAt, QString *err)
{
    KivsStatement statement(
        db, "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, user_id, username,"
            " source_ip, task_id, file_id, src_node, dst_node, src_address, dst_address, status, error_code,"
            " event_category, sensitivity_level, action_key, target_fingerprint, request_identity,"
            " details_json, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    QSqlQuery &q = *statement;
    // The placeholders are positional: these 23 calls must keep the order of the column list
    // above, since a swapped pair of texts would be stored without an error.
    q.addBindValue(event.eventType);
    q.addBindValue(event.severity);
    q.addBindValue(event.corpId);
    q.addBindValue(event.tenantId);
    q.addBindValue(event.nodeId);
    q.addBindValue(event.userId >= 1 ? QVariant(event.userId) : QVariant(QMetaType::fromType<qlonglong>()));
    q.addBindValue(nullableText(event.username));
    q.addBindValue(nullableText(event.sourceIp));
    q.addBindValue(nullableText(event.taskId));
    q.addBindValue(nullableText(event.fileId));
    q.addBindValue(nullableText(event.srcNode));
    q.addBindValue(nullableText(event.dstNode));
    q.addBindValue(nullableText(event.srcAddress));
    q.addBindValue(nullableText(event.dstAddress));
    q.addBindValue(nullableText(event.status));
    q.addBindValue(nullableText(event.errorCode));
    q.addBindValue(event.eventCategory);
    q.addBindValue(event.sensitivityLevel);
    q.addBindValue(nullableTrimmed(event.actionKey));
    q.addBindValue(event.targetFingerprint.isEmpty() ? QVariant(QMetaType::fromType<QString>())
                                                     : QVariant(event.targetFingerprint));
    q.addBindValue(nullableTrimmed(event.requestIdentity));
    q.addBindValue(kivsCompactJsonText(event.details));
    q.addBindValue(createdAt);
    // The keyword index triggers on audit_event run inside this statement, so an error in one of
    // them refuses the record too.
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("audit_insert_failed:%1").arg(q.lastError().text());
        return false;
    }
    return true;
}

qint64 kivsDbDeleteAuditEvents(QSqlDatabase db, qint64 tenantId, const QList<qint64> &ids, QString *dbErr)
{
    if (ids.isEmpty())
        return 0;
    KivsSqlStatement del(db, QStringLiteral("DELETE FROM audit_event WHERE tenant_id=? AND id=?"));
    qint64 deleted = 0;
    for (const qint64 id : ids) {
        if (!del.run({tenantId, id})) {
            if (dbErr)
                *dbErr = del.error();
            // Rows deleted before the failing id stay deleted in the caller's transaction unless
            // it rolls back; their count is not reported.
            return -1;
        }
        // An id that is repeated or belongs to another tenant matches no row and adds 0: for 5, 5
        // and 9, with 5 present and 9 another tenant's, the result is 1.
        deleted += del.rows();
    }
    return deleted;
}
