// Which key provider each stored file preferred, which one wrapped its content key, and why it
// fell back: a page of the tenant's per-file crypto records, newest first.
#include "audit/kivs_audit.h"
#include "audit/kivs_audit_log_filter.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db_like.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

// Builds one FROM and WHERE text with its list of values, then runs it twice: once to count every
// match and once to read the requested page.
QJsonObject KivsAuditService::cryptoProviderDiagnostics(const AuthUser &user, const QJsonObject &request,
                                                        QString *err, int *status)
{
    if (err)
        err->clear();
    // The check fills in the code and status itself, so the refusal is returned without going
    // through `fail`.
    if (!validateAdminRead(user, err, status))
        return {};
    QString idxErr;
    QString rowErr;
    const int pageIdx = kivsaudit::pageIdxFrom(request, &idxErr);
    const int pageRow = kivsaudit::pageRowFrom(request, &rowErr);
    const auto fail = [&](const QString &code, int st) {
        if (err)
            *err = code;
        if (status)
            *status = st;
        return QJsonObject();
    };
    // When both paging values are bad, the page size error is the one reported.
    if (!idxErr.isEmpty() || !rowErr.isEmpty())
        return fail(rowErr.isEmpty() ? idxErr : rowErr, 400);

    // Each "?" added to `parts` needs its value added to `binds` at the same point, since binding
    // goes by position. The tenant condition comes first and the rest are joined with AND, so
    // filters can only narrow the tenant's rows.
    QStringList parts{QStringLiteral("t.tenant_id=?")};
    QVariantList binds{user.tenantId};
    const QString taskId = kivsReqString(request, QStringLiteral("taskId"));
    const QString fileId = kivsReqString(request, QStringLiteral("fileId"));
    const QString provider = kivsReqString(request, QStringLiteral("provider"));
    const QString providerStatus = kivsReqString(request, QStringLiteral("status"));
    if (!taskId.isEmpty()) {
        parts << QStringLiteral("t.task_id LIKE ? ESCAPE '\\'");
        binds << kivsLikePattern(taskId);
    }
    if (!fileId.isEmpty()) {
        parts << QStringLiteral("tf.file_id LIKE ? ESCAPE '\\'");
        binds << kivsLikePattern(fileId);
    }
    if (!provider.isEmpty()) {
        // The parentheses are required: AND binds tighter than OR, so without them a preferred
        // provider match would bring in rows of other tenants.
        parts << QStringLiteral("(c.actual_provider=? OR c.preferred_provider=?)");
        binds << provider << provider;
    }
    if (!providerStatus.isEmpty()) {
        parts << QStringLiteral("c.provider_status=?");
        binds << providerStatus;
    }
    const QString from = QStringLiteral(" FROM task_file_crypto c JOIN task_file tf ON tf.id=c.file_pk"
                                        " JOIN task t ON t.id=tf.task_pk WHERE ")
        + parts.join(QStringLiteral(" AND "));

    QSqlQuery count(m_db);
    count.prepare(QStringLiteral("SELECT COUNT(*)") + from);
    for (const QVariant &b : binds)
        count.addBindValue(b);
    if (!count.exec() || !count.next())
        return fail(QStringLiteral("crypto_diagnostics_count_failed:%1").arg(count.lastError().text()), 500);
    const qint64 total = count.value(0).toLongLong();

    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // The id settles the order of rows with the same update time; without it such rows could
    // repeat or go missing between pages.
    q.prepare(QStringLiteral("SELECT t.task_id, tf.file_id, tf.name, c.preferred_provider, c.actual_provider,"
                             " c.fallback_provider, c.fallback_reason, c.provider_status, c.zvl_key_id,"
                             " c.provider_node_id, c.provider_task_id, c.provider_file_id, c.updated_at")
              + from + QStringLiteral(" ORDER BY c.updated_at DESC, c.id DESC LIMIT ? OFFSET ?"));
    for (const QVariant &b : binds)
        q.addBindValue(b);
    q.addBindValue(pageRow);
    // Widened before multiplying: 500 rows at page index 5000000 is 2500000000, more than an int
    // holds. Page index 2 with 25 rows skips 50.
    q.addBindValue(qint64(pageRow) * pageIdx);
    if (!q.exec())
        return fail(QStringLiteral("crypto_diagnostics_query_failed:%1").arg(q.lastError().text()), 500);
    // The names follow the order of the first twelve selected columns; a change to one list needs
    // the same change in the other and in the loop bound. Column 12, the update time, is formatted
    // separately.
    static const char *const members[] = {"taskId",         "fileId",         "fileName",       "preferredProvider",
                                          "actualProvider", "fallbackProvider", "fallbackReason", "providerStatus",
                                          "zvlKeyId",       "providerNodeId", "providerTaskId", "providerFileId"};
    QJsonArray rows;
    while (q.next()) {
        QJsonObject row;
        for (int i = 0; i < 12; ++i)
            row.insert(QLatin1String(members[i]), q.value(i).toString());
        row.insert(QStringLiteral("updatedAt"), kivsLocalTimeText(q.value(12).toLongLong()));
        rows.append(row);
    }
    // The total is limited to the largest int before the cast, so a count of 3000000000 is
    // reported as 2147483647 and not as a negative number.
    return kivsPageData(static_cast<int>(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow,
                        rows);
}
