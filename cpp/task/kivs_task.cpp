// The task service frame: the locked write retry, the two release guards and the small helpers
// every part of the task service shares.
#include "task/kivs_task.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_leases.h"
#include "storage/kivs_storage_capacity.h"

#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>

KivsTaskService::KivsTaskService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Shared opening of the requests that name one task. The tenant check runs first, so a caller it
// refuses never gets the `badRequestCode` answer and `*taskId` stays untouched.
bool KivsTaskService::readTaskRequest(const AuthUser &user, const QJsonObject &body, const QString &badRequestCode,
                                      KivsRequestContext *ctx, QString *taskId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (!kivsRequireTenantContext(m_config, user, body, ctx, err, status))
        return false;
    // Only a JSON string counts: a numeric id such as 42 becomes an empty text and is refused like
    // a missing one. The text is not trimmed, so a blank of spaces passes here.
    const QJsonValue idValue = body.value(QStringLiteral("taskId"));
    *taskId = idValue.isString() ? idValue.toString() : QString();
    if (taskId->isEmpty()) {
        kivsFail(err, status, badRequestCode, 400);
        return false;
    }
    return true;
}

// Auditing comes after the operation and cannot change its outcome: a failed audit write ends in
// the log only, because `auditErr` is kept apart from `opErr`.
void KivsTaskService::recordOperation(const AuditEvent &ev, const QString &opErr, const char *what, QString *err) const
{
    QString auditErr;
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(ev, &auditErr))
        qWarning("%s audit failed err=%s", what, qUtf8Printable(auditErr));
    // With an empty `opErr`, `err` is left as the caller had it.
    if (!opErr.isEmpty())
        kivsSetErr(err, opErr);
}

// `write` may run several times, so it must leave no transaction open and no partial effect when
// it returns false. The sleeps block the calling thread.
bool runLockedDbWriteWithRetry(const QString &label, const std::function<bool(QString *)> &write, QString *err)
{
    Q_UNUSED(label);
    int delayMs = 50;
    for (;;) {
        // Fresh for each attempt, so the text of an earlier lock failure cannot make a later,
        // different failure look retryable.
        QString attemptErr;
        if (write(&attemptErr))
            return true;
        // Contention is recognised by the error text alone, so `write` has to pass the database's
        // wording on; a false return with an empty text counts as not locked and ends the loop.
        const QString lower = attemptErr.toLower();
        const bool locked = lower.contains(QLatin1String("database is locked"))
            || lower.contains(QLatin1String("database table is locked")) || lower.contains(QLatin1String("sqlite_busy"));
        if (!locked) {
            if (err)
                *err = attemptErr;
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(std::min(delayMs, 500)));
        delayMs += 50;
        // The delay grows by 50 from 50, so the 14th locked failure brings it to 750 and ends the
        // loop, after about 4.75 seconds of sleep in all.
        if (delayMs >= 750) {
            if (err)
                *err = attemptErr;
            return false;
        }
    }
}

KivsReservationReleaseGuard::~KivsReservationReleaseGuard()
{
    if (m_dismissed || !m_capacity || m_reservationId.isEmpty())
        return;
    // A destructor has no caller to report to, so the error text is dropped.
    QString ignored;
    m_capacity->releaseReservation(m_reservationId, m_reason, &ignored);
}

KivsProcessingLeaseGuard::~KivsProcessingLeaseGuard()
{
    // The id is read at scope end, not at construction: a caller that clears or replaces it
    // through `leaseId()` decides what is released here.
    if (!m_leases || m_leaseId.isEmpty())
        return;
    QString ignored;
    m_leases->releaseLease(m_leaseId, QStringLiteral("scope_finished"), &ignored);
}

bool isLowerHexSha256(const QString &text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

qint64 jsonInteger(const QJsonValue &value, qint64 def)
{
    if (value.isUndefined() || value.isNull())
        return def;
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isDouble()) {
        // A number held as an integer is taken from the variant directly, since a double is exact
        // only up to 2^53: 9007199254740993 would come back as 9007199254740992.
        const QVariant exact = value.toVariant();
        if (exact.typeId() == QMetaType::LongLong)
            return exact.toLongLong();
        // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
        const double d = std::round(value.toDouble());
        if (!std::isfinite(d))
            return 0;
        // Values beyond the 64-bit range saturate, so the result stays defined.
        if (d >= 9223372036854775808.0)
            return std::numeric_limits<qint64>::max();
        // Strictly less, because -2^63 itself fits in a qint64, while +2^63 above does not.
        if (d < -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().toLongLong(&ok, 10);
        // Text that is empty, fractional or out of range gives 0, not `def`.
        return ok ? n : 0;
    }
    return 0;
}

QJsonArray stringArray(const QJsonObject &object, const QString &key)
{
    QJsonArray out;
    // A missing key or a member that is not an array reads as an empty array, so the result is
    // empty too. Duplicates are kept.
    for (const QJsonValue &v : object.value(key).toArray()) {
        if (!v.isString())
            continue;
        const QString text = v.toString().trimmed();
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

QString jsonCompact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QString baseErrorCode(const QString &error)
{
    const QString trimmed = error.trimmed();
    const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
    // "code:detail" gives "code"; a text starting with a colon is returned whole, so a non-blank
    // error never yields an empty code.
    return colon > 0 ? trimmed.left(colon) : trimmed;
}

void rollbackSql(QSqlDatabase db)
{
    QSqlQuery q(db);
    // The result is not checked, so error paths may call this even when no transaction is open,
    // where SQLite refuses the statement.
    q.exec(QStringLiteral("ROLLBACK"));
}

QString kivsWorkspaceInactiveErrCode(const QString &status)
{
    return status == QLatin1String("closed") ? QStringLiteral("workspace_closed")
                                             : QStringLiteral("workspace_not_active");
}

bool isPermanentApprovalWorkflowError(const QString &error)
{
    static const QSet<QString> permanent{
        QStringLiteral("approval_ambiguous_approver"), QStringLiteral("approval_approver_count_mismatch"),
        // No one but the sender could decide a level: waiting changes nothing until the
        // organisation does, and the task's retry then files it again.
        QStringLiteral("approval_approver_unavailable"),
        // Nor does waiting bring a leader holding a level's title, or make a department reference
        // name one department again, any more than it brings a missing department leader: the task
        // would hold its files and space for ever.
        QStringLiteral("approval_level_title_missing"), QStringLiteral("approval_department_leader_ambiguous"),
        QStringLiteral("approval_department_leader_missing"), QStringLiteral("approval_duplicate_approver"),
        QStringLiteral("approval_invalid_approver"), QStringLiteral("bad_approval_policy_level"),
        QStringLiteral("missing_approver")};
    // The match is exact and case-sensitive on the code before the colon, so appended detail does
    // not turn a permanent error into one worth waiting for.
    return permanent.contains(baseErrorCode(error));
}

QString userDisplayText(const QString &username, const QString &displayName)
{
    const QString user = username.trimmed();
    const QString name = displayName.trimmed();
    if (name.isEmpty())
        return user;
    if (user.isEmpty() || user == name)
        return name;
    // Both values go into one `arg` call so that a display name containing "%2" is not itself
    // filled in. "Ann" with user "ann01" gives "Ann（ann01）".
    return QStringLiteral("%1（%2）").arg(name, user);
}

