/*
 * Completes an audit record, classifies it and hands it to the insert, so that callers may leave
 * severity, corp, tenant and node blank. A record first gets its corp and tenant, then its node,
 * then its three classifications, and last the length caps; a step that cannot be completed ends
 * the write with an error code before anything is inserted. The classifiers and capping functions
 * keep no state and work on their arguments alone. The best-effort writer picks the connection
 * first and then runs the same path.
 */
#include "audit/kivs_audit.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_thread.h"
#include "db/kivs_db_tenant.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

QString trimmedLower(const QString &text)
{
    return text.trimmed().toLower();
}

// The comparison is case-sensitive and the words are written in lower case, so the text has to be
// lowered before it gets here.
bool containsAny(const QString &text, std::initializer_list<const char *> words)
{
    for (const char *w : words) {
        if (text.contains(QLatin1String(w)))
            return true;
    }
    return false;
}

// Recurses through arrays directly and through objects by way of kivsAuditCappedDetails, which
// calls back here for each member. Numbers, booleans and null come back unchanged.
QJsonValue cappedValue(const QJsonValue &value)
{
    if (value.isString())
        return kivsAuditCappedText(value.toString());
    if (value.isObject())
        return kivsAuditCappedDetails(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &element : value.toArray())
            out.append(cappedValue(element));
        return out;
    }
    return value;
}

} // namespace

// The marker is added after the cut, so a result can exceed the limit: 300 characters become the
// first 256 plus "...[cut 300 chars]", 274 in all. Capping that result again would cut into the
// marker, so a text should pass through here once.
QString kivsAuditCappedText(const QString &text)
{
    if (text.size() <= kKivsAuditTextLimit)
        return text;
    // A character of two UTF-16 units is kept or cut whole: half of one is no text.
    qsizetype keep = kKivsAuditTextLimit;
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral("...[cut ") + QString::number(text.size()) + QStringLiteral(" chars]");
}

// Keys are capped as well as values, since a key can be as long as any other text.
QJsonObject kivsAuditCappedDetails(const QJsonObject &details)
{
    QJsonObject out;
    for (auto it = details.constBegin(); it != details.constEnd(); ++it)
        out.insert(kivsAuditCappedText(it.key()), cappedValue(it.value()));
    return out;
}

KivsAuditService::KivsAuditService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// A lookup that fails (negative id) and a corp that has no active tenant (0) give different error
// codes, so a caller can tell a database problem from an unknown corp. `tenantId` is written on
// success only.
bool KivsAuditService::resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId, QString *err) const
{
    if (corpId.trimmed().isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        return false;
    }
    QString dbErr;
    const qint64 id = kivsActiveTenantId(m_db, corpId, &dbErr);
    if (id < 0) {
        kivsSetErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr));
        return false;
    }
    if (id == 0) {
        kivsSetErr(err, QStringLiteral("corp_not_found"));
        return false;
    }
    if (tenantId)
        *tenantId = id;
    return true;
}

void kivsWriteAuditEventBestEffort(const KivsConfig &config, const AuditEvent &event)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    // Inside the caller's transaction the record would share its fate; it then goes through the
    // thread's second connection, as a record that must outlive a rollback has to.
    if (db && kivsSqliteInTransaction(db->db()))
        db = kivsThreadSideDb(config, &err);
    // Reached when either connection could not be opened; the event is then lost except for this
    // log line.
    if (!db) {
        qWarning("audit open failed %s", qPrintable(err));
        return;
    }
    if (!KivsAuditService(config, db->db()).writeAuditEvent(event, &err))
        qWarning("audit write failed %s", qPrintable(err));
}

// The error code alone decides between success and failure, so it has to be filled in for every
// failed operation. Task, file, action key and details are left unset for the caller to add.
AuditEvent kivsUserOperationEvent(const AuthUser &user, const QString &nodeId, const QString &sourceIp,
                                  const QString &successType, const QString &failureType, const QString &errorCode)
{
    const bool failed = !errorCode.isEmpty();
    AuditEvent ev;
    ev.eventType = failed ? failureType : successType;
    ev.severity = failed ? QStringLiteral("warning") : QStringLiteral("info");
    ev.status = failed ? QStringLiteral("failure") : QStringLiteral("success");
    ev.errorCode = errorCode;
    ev.corpId = user.corpId;
    ev.tenantId = user.tenantId;
    ev.nodeId = nodeId;
    ev.userId = user.userId;
    ev.username = user.username;
    ev.sourceIp = sourceIp;
    return ev;
}

bool KivsAuditService::writeAuditEvent(const AuditEvent &event, QString *err)
{
    if (err)
        err->clear();
    const QString eventType = event.eventType.trimmed();
    if (eventType.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_event_type"));
        return false;
    }
    QString severity = event.severity.trimmed();
    if (severity.isEmpty())
        severity = QStringLiteral("info");
    QString corpId = event.corpId.trimmed();
    // Has to be taken before the configured corp fills the blank: afterwards a record that named
    // no corp looks like one that did, and only the former may be filed under a disabled tenant.
    const bool nodeRecord = corpId.isEmpty();
    if (nodeRecord)
        corpId = kivsConfiguredCorpId(m_config);
    if (corpId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        return false;
    }
    qint64 tenantId = event.tenantId;
    if (tenantId <= 0 && nodeRecord) {
        // A record of no tenant (a platform administrator's sign-in or change) is filed under the
        // node's configured tenant. That tenant being disabled must not silence the platform's
        // own records, so it is found whatever its status.
        QString dbErr;
        const qint64 id = kivsAnyTenantId(m_db, corpId, &dbErr);
        if (id < 0) {
            kivsSetErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr));
            return false;
        }
        tenantId = id;
    }
    // Covers a record that names a corp without a tenant id; that corp must be active. A node
    // record whose configured corp matched no tenant still has 0 here and goes through the same
    // lookup.
    if (tenantId <= 0 && !resolveTenantIdForCorpId(corpId, &tenantId, err))
        return false;
    QString nodeId = event.nodeId.trimmed();
    if (nodeId.isEmpty())
        nodeId = m_config.nodeId;
    if (nodeId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_node_id"));
        return false;
    }

    AuditEvent row = event;
    row.eventType = eventType;
    row.severity = severity;
    row.corpId = corpId;
    row.tenantId = tenantId;
    row.nodeId = nodeId;
    // The classifiers read the caller's event and not the capped row, so the fingerprint covers
    // the full task and file ids. Two long ids that differ only after the 256th character still
    // get different fingerprints.
    row.eventCategory = kivsAuditEventCategory(event);
    row.sensitivityLevel = kivsAuditSensitivityLevel(event);
    row.targetFingerprint = kivsAuditTargetFingerprint(event);
    // Texts that may come from outside are kept to a bounded length (an unset text stays unset).
    for (QString *text : {&row.corpId, &row.username, &row.sourceIp, &row.taskId, &row.fileId, &row.srcNode,
                          &row.dstNode, &row.srcAddress, &row.dstAddress, &row.status, &row.errorCode,
                          &row.actionKey, &row.targetFingerprint, &row.requestIdentity}) {
        if (text->size() > kKivsAuditTextLimit)
            *text = kivsAuditCappedText(*text);
    }
    row.details = kivsAuditCappedDetails(row.details);
    return kivsDbInsertAuditEvent(m_db, row, QDateTime::currentSecsSinceEpoch(), err);
}

QString kivsAuditEventCategory(const AuditEvent &event)
{
    // Only the two known categories are taken from the caller; another value is ignored and the
    // category is worked out below.
    const QString given = trimmedLower(event.eventCategory);
    if (given == QLatin1String("system") || given == QLatin1String("transfer"))
        return given;
    if (!event.taskId.trimmed().isEmpty() || !event.fileId.trimmed().isEmpty())
        return QStringLiteral("transfer");
    const QString type = trimmedLower(event.eventType);
    // The words are tested at the start of the type only: "file.delete" is a transfer event, while
    // "profile.update" contains "file." but stays a system event.
    for (const char *prefix : {"task.", "file.", "transfer.", "upload.", "download.", "archive.", "preview.", "antivirus."}) {
        if (type.startsWith(QLatin1String(prefix)))
            return QStringLiteral("transfer");
    }
    return QStringLiteral("system");
}

QString kivsAuditSensitivityLevel(const AuditEvent &event)
{
    const QString given = trimmedLower(event.sensitivityLevel);
    if (given == QLatin1String("restricted") || given == QLatin1String("sensitive"))
        return given;
    // The "|" keeps the end of the type and the start of the action key from forming a word
    // together: "pass" and "word" give "pass|word", which does not match "password".
    const QString text = trimmedLower(event.eventType) + QLatin1Char('|') + trimmedLower(event.actionKey);
    // The stricter list must be tested first, because one text can match both:
    // "user.password_reset" holds "password" and "user." and has to come out as restricted.
    if (containsAny(text, {"password", "credential", "authorization", "secret", "permission", "role.", "role_",
                           "ip_whitelist", "ip-whitelist", "legal_hold", "legal-hold", "retention", "mtls",
                           "certificate"}))
        return QStringLiteral("restricted");
    if (containsAny(text, {"login", "logout", "session", "mfa", "sms", "user.", "user_", "directory", "department",
                           "approval", "policy", "share", "object_store", "object-store", "audit.export",
                           "log.export"}))
        return QStringLiteral("sensitive");
    return QStringLiteral("normal");
}

// A fingerprint supplied by the caller wins and is only trimmed and lowered, so the same value in
// another case compares equal.
QString kivsAuditTargetFingerprint(const AuditEvent &event)
{
    const QString given = event.targetFingerprint.trimmed();
    if (!given.isEmpty())
        return given.toLower();
    QStringList items;
    const QString task = event.taskId.trimmed();
    const QString file = event.fileId.trimmed();
    if (!task.isEmpty())
        items << QStringLiteral("task=") + task;
    if (!file.isEmpty())
        items << QStringLiteral("file=") + file;
    // With neither id there is nothing to identify, and a null string is returned instead of the
    // hash of an empty text, which would give all such records one common target.
    if (items.isEmpty())
        return QString();
    // Task T1 with file F1 hashes "task=T1|file=F1" into 64 lower-case hex digits. The labels keep
    // a task id and an equal file id apart; the ids keep their case, so "t1" gives another
    // fingerprint.
    return QString::fromLatin1(
        QCryptographicHash::hash(items.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha256).toHex());
}
