#include "kivs_db_migration_support.h"

#include "kivs_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

void setErr(QString *err, const QString &text)
{
    if (err)
        *err = text;
}

QString codeWithDetail(const QString &code, const QString &detail)
{
    return detail.isEmpty() ? code : QStringLiteral("%1:%2").arg(code, detail);
}

bool exec(QSqlDatabase db, const QString &sql, QString *driverErr)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    setErr(driverErr, q.lastError().text());
    return false;
}

bool execBound(QSqlDatabase db, const QString &sql, const QVariantList &values, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        setErr(driverErr, q.lastError().text());
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    setErr(driverErr, q.lastError().text());
    return false;
}

QString versionStatement(int version)
{
    return QStringLiteral("INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(%1, strftime('%s','now'))")
        .arg(version);
}

bool foreignKeyCheck(QSqlDatabase db, QString *violation, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_key_check"))) {
        setErr(driverErr, q.lastError().text());
        return false;
    }
    if (q.next())
        *violation = QStringLiteral("%1:%2").arg(q.value(0).toString(), q.value(1).toString());
    else
        violation->clear();
    return true;
}

int foreignKeysState(QSqlDatabase db, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_keys")) || !q.next()) {
        setErr(driverErr, q.lastError().text());
        return -1;
    }
    return q.value(0).toInt();
}

bool tableColumns(QSqlDatabase db, const QString &table, QStringList *names, QString *err)
{
    QSqlQuery q(db);
    // The table name comes from the program's own lists, never from input.
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        setErr(err, QStringLiteral("table_info_failed:%1:%2").arg(table, q.lastError().text()));
        return false;
    }
    while (q.next())
        names->append(q.value(1).toString());
    return true;
}

QJsonObject parseJsonObject(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

void appendTenantGuardTriggers(QStringList &statements, const QStringList &tables)
{
    for (const QString &t : tables) {
        const QString required = QStringLiteral("COALESCE(NEW.corp_id, '')<>'' AND NEW.tenant_id IS NULL");
        const QString match = QStringLiteral(
            "COALESCE(NEW.corp_id, '')<>'' AND NEW.tenant_id IS NOT NULL AND NOT EXISTS "
            "(SELECT 1 FROM tenant_corp WHERE tenant_corp.id=NEW.tenant_id AND tenant_corp.corp_id=NEW.corp_id)");
        statements << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_required_ins BEFORE INSERT ON %1 "
                                     "WHEN %2 BEGIN SELECT RAISE(ABORT, 'tenant_id_required'); END")
                          .arg(t, required)
                   << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_required_upd BEFORE UPDATE OF corp_id, "
                                     "tenant_id ON %1 WHEN %2 BEGIN SELECT RAISE(ABORT, 'tenant_id_required'); END")
                          .arg(t, required)
                   << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_match_ins BEFORE INSERT ON %1 "
                                     "WHEN %2 BEGIN SELECT RAISE(ABORT, 'tenant_id_corp_mismatch'); END")
                          .arg(t, match)
                   << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_match_upd BEFORE UPDATE OF corp_id, "
                                     "tenant_id ON %1 WHEN %2 BEGIN SELECT RAISE(ABORT, 'tenant_id_corp_mismatch'); END")
                          .arg(t, match);
    }
}

QStringList moduleKeys()
{
    return {QStringLiteral("antivirus"), QStringLiteral("quantum_crypto"), QStringLiteral("blockchain_log"),
            QStringLiteral("archive"), QStringLiteral("watermark_preview")};
}

QStringList moduleCapabilityTenantSeedTriggerStatements()
{
    QStringList out;
    for (const QString &k : moduleKeys()) {
        out << QStringLiteral(
                   "CREATE TRIGGER IF NOT EXISTS trg_tenant_module_capability_seed_%1 AFTER INSERT ON tenant_corp "
                   "WHEN NEW.status=0 BEGIN INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, "
                   "module_key, enabled, config_json, updated_by, created_at, updated_at) VALUES(NEW.corp_id, NEW.id, "
                   "'%1', 0, '{}', NULL, strftime('%s','now'), strftime('%s','now')); END")
                   .arg(k);
    }
    return out;
}

QStringList taskRecipientSchemaStatements()
{
    QStringList out;
    out << QStringLiteral(
        "CREATE TABLE IF NOT EXISTS task_recipient ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
        "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, task_id TEXT NOT NULL, username TEXT NOT NULL, "
        "dst_node TEXT NOT NULL, dst_type TEXT NOT NULL DEFAULT 'user', dst_address TEXT, display_text TEXT, "
        "department_snapshot TEXT, title_snapshot TEXT, "
        "organization_info_source TEXT NOT NULL DEFAULT 'not_retained', "
        "ordinal INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
        "UNIQUE(tenant_id, task_id, username, dst_node))")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_recipient_user ON task_recipient(tenant_id, username, "
                          "dst_node, task_id)")
        << QStringLiteral(
               "INSERT OR IGNORE INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
               "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
               "created_at) SELECT id, corp_id, tenant_id, task_id, dst_user, COALESCE(dst_node, ''), "
               "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), '', NULL, NULL, 'not_retained', 0, "
               "created_at FROM task WHERE COALESCE(dst_user, '')<>'' AND tenant_id IS NOT NULL");
    appendTenantGuardTriggers(out, {QStringLiteral("task_recipient")});
    return out;
}

QStringList taskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns)
{
    QStringList out;
    if (columns.isEmpty())
        return out;
    if (!columns.contains(QLatin1String("department_snapshot")))
        out << QStringLiteral("ALTER TABLE task_recipient ADD COLUMN department_snapshot TEXT");
    if (!columns.contains(QLatin1String("title_snapshot")))
        out << QStringLiteral("ALTER TABLE task_recipient ADD COLUMN title_snapshot TEXT");
    if (!columns.contains(QLatin1String("organization_info_source")))
        out << QStringLiteral(
            "ALTER TABLE task_recipient ADD COLUMN organization_info_source TEXT NOT NULL DEFAULT 'not_retained'");
    return out;
}

namespace {

// Runs `statements` optionally inside a transaction of its own, with the three codes of `base`.
bool runSnapshotStatements(QSqlDatabase db, const QStringList &statements, bool own, const QString &base, QString *err)
{
    if (own && !db.transaction()) {
        setErr(err, QStringLiteral("%1_begin_failed:%2").arg(base, db.lastError().text()));
        return false;
    }
    for (const QString &s : statements) {
        QString e;
        if (!exec(db, s, &e)) {
            if (own)
                db.rollback();
            setErr(err, QStringLiteral("%1_failed:%2").arg(base, e));
            return false;
        }
    }
    if (own && !db.commit()) {
        setErr(err, QStringLiteral("%1_commit_failed:%2").arg(base, db.lastError().text()));
        return false;
    }
    return true;
}

} // namespace

bool ensureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool own)
{
    QStringList columns;
    if (!tableColumns(db, QStringLiteral("task_recipient"), &columns, err))
        return false;
    QStringList statements = taskRecipientOrganizationSnapshotAlterStatements(columns);
    statements << QStringLiteral("DROP TRIGGER IF EXISTS trg_task_recipient_organization_snapshot");
    return runSnapshotStatements(db, statements, own, QStringLiteral("task_recipient_organization_schema"), err);
}

bool ensureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool own)
{
    struct Table {
        QString name;
        QList<QPair<QString, QString>> columns;
    };
    const QString text = QStringLiteral("TEXT");
    const QString source = QStringLiteral("TEXT NOT NULL DEFAULT 'not_retained'");
    const QList<Table> tables = {
        {QStringLiteral("approval_request"),
         {{QStringLiteral("requester_username_snapshot"), text},
          {QStringLiteral("requester_name_snapshot"), text},
          {QStringLiteral("requester_display_snapshot"), text},
          {QStringLiteral("requester_department_snapshot"), text},
          {QStringLiteral("requester_title_snapshot"), text},
          {QStringLiteral("requester_organization_info_source"), source}}},
        {QStringLiteral("approval_step"),
         {{QStringLiteral("actor_department_snapshot"), text},
          {QStringLiteral("actor_title_snapshot"), text},
          {QStringLiteral("actor_organization_info_source"), source},
          {QStringLiteral("decided_by_username_snapshot"), text},
          {QStringLiteral("decided_by_name_snapshot"), text},
          {QStringLiteral("decided_by_display_snapshot"), text},
          {QStringLiteral("decided_by_department_snapshot"), text},
          {QStringLiteral("decided_by_title_snapshot"), text},
          {QStringLiteral("decided_by_organization_info_source"), source}}},
        {QStringLiteral("approval_event"),
         {{QStringLiteral("actor_username_snapshot"), text},
          {QStringLiteral("actor_name_snapshot"), text},
          {QStringLiteral("actor_display_snapshot"), text},
          {QStringLiteral("actor_department_snapshot"), text},
          {QStringLiteral("actor_title_snapshot"), text},
          {QStringLiteral("actor_organization_info_source"), source}}},
    };
    QList<QStringList> existing;
    for (const Table &t : tables) {
        QStringList names;
        if (!tableColumns(db, t.name, &names, err))
            return false;
        existing << names;
    }
    QStringList statements;
    for (int i = 0; i < tables.size(); ++i) {
        for (const auto &c : tables[i].columns) {
            if (!existing[i].contains(c.first))
                statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(tables[i].name, c.first, c.second);
        }
    }
    return runSnapshotStatements(db, statements, own, QStringLiteral("approval_history_snapshot_schema"), err);
}

bool ensureModuleCapabilityRows(QSqlDatabase db, QString *err)
{
    for (const QString &k : moduleKeys()) {
        QString e;
        if (!execBound(db,
                       QStringLiteral("INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, module_key, "
                                      "enabled, config_json, updated_by, created_at, updated_at) SELECT corp_id, id, ?, "
                                      "0, '{}', NULL, strftime('%s','now'), strftime('%s','now') FROM tenant_corp "
                                      "WHERE status=0"),
                       {k}, &e)) {
            setErr(err, QStringLiteral("module_capability_runtime_seed_failed:%1:%2").arg(k, e));
            return false;
        }
    }
    return true;
}

namespace {

QString findSchemaFile()
{
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                        : QDir::currentPath();
    const QStringList candidates = {
        QDir(appDir).filePath(QStringLiteral("../sql/j5kivs.sql")),
        QDir(appDir).filePath(QStringLiteral("../j5kiv/sql/j5kivs.sql")),
        QDir::current().filePath(QStringLiteral("sql/j5kivs.sql")),
    };
    for (const QString &c : candidates) {
        if (QFileInfo::exists(c))
            return QFileInfo(c).absoluteFilePath();
    }
    return QString();
}

} // namespace

bool applySchemaTablesOnly(QSqlDatabase db, QString *err)
{
    const QString path = findSchemaFile();
    if (path.isEmpty()) {
        setErr(err, QStringLiteral("schema_not_found"));
        return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        setErr(err, QStringLiteral("schema_open_failed:%1").arg(path));
        return false;
    }
    const QString text = QString::fromUtf8(f.readAll());
    f.close();
    int i = -1;
    for (const QString &fragment : text.split(QLatin1Char(';'))) {
        const QString s = fragment.trimmed();
        if (s.isEmpty())
            continue;
        ++i;
        if (!s.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive))
            continue;
        QString e;
        if (!exec(db, s, &e)) {
            QString shown = s;
            shown.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
            setErr(err, QStringLiteral("schema_exec_failed:%1:%2:%3:%4").arg(path).arg(i).arg(e, shown.left(240)));
            return false;
        }
    }
    return true;
}

bool isInsideManagedRoot(const QString &path, const QString &root)
{
    if (path.trimmed().isEmpty() || root.trimmed().isEmpty())
        return false;
    const QString p = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const QString r = QDir::cleanPath(QDir::current().absoluteFilePath(root));
    const QString rSlash = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (p == r || !p.startsWith(rSlash))
        return false;
    const QString cp = QFileInfo(p).canonicalFilePath();
    const QString cr = QFileInfo(r).canonicalFilePath();
    if (cp.isEmpty() || cr.isEmpty())
        return true;
    const QString crSlash = cr.endsWith(QLatin1Char('/')) ? cr : cr + QLatin1Char('/');
    return cp != cr && cp.startsWith(crSlash);
}

bool runPlainStep(KivsDb &kdb, int from, const QStringList &statements, QString *err, bool tolerateDuplicateColumn)
{
    QSqlDatabase db = kdb.db();
    const QString prefix = QStringLiteral("schema_migration_%1_%2").arg(from).arg(from + 1);
    if (!db.transaction()) {
        setErr(err, QStringLiteral("%1_begin_failed:%2").arg(prefix, db.lastError().text()));
        return false;
    }
    for (const QString &s : statements) {
        QString e;
        if (exec(db, s, &e))
            continue;
        if (tolerateDuplicateColumn && e.contains(QLatin1String("duplicate column"), Qt::CaseInsensitive))
            continue;
        db.rollback();
        setErr(err, QStringLiteral("%1_failed:%2").arg(prefix, e));
        return false;
    }
    if (!db.commit()) {
        setErr(err, QStringLiteral("%1_commit_failed:%2").arg(prefix, db.lastError().text()));
        return false;
    }
    return true;
}

bool StepTx::begin(const QString &beginCode)
{
    if (m_db.transaction())
        return true;
    setErr(m_err, QStringLiteral("%1:%2").arg(beginCode, m_db.lastError().text()));
    return false;
}

bool StepTx::fail(const QString &code, const QString &detail)
{
    m_db.rollback();
    setErr(m_err, codeWithDetail(code, detail));
    return false;
}

bool StepTx::closeWithVersion(KivsDb &kdb, const QString &prefix, int version, bool rollbackOnCommitFailure)
{
    QString verr;
    if (!kdb.insertSchemaVersion(version, m_err ? &verr : nullptr))
        return fail(prefix + QStringLiteral("version_failed"), verr);
    QString violation;
    QString e;
    if (!foreignKeyCheck(m_db, &violation, &e))
        return fail(prefix + QStringLiteral("foreign_key_check_failed"), e);
    if (!violation.isEmpty())
        return fail(prefix + QStringLiteral("foreign_key_violation"), violation);
    if (!m_db.commit()) {
        const QString text = m_db.lastError().text();
        if (rollbackOnCommitFailure)
            m_db.rollback();
        setErr(m_err, QStringLiteral("%1commit_failed:%2").arg(prefix, text));
        return false;
    }
    return true;
}

} // namespace kivsmig
