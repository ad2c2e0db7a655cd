#include "server/kivs_drogon_service_dispatch.h"

#include "identity/kivs_request_gate.h"

#include "audit/kivs_audit_user_operation.h"

#include <QDebug>
#include <QHash>

#include <memory>

bool kivsDrogonAuthorizeAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                  AuthUser *user, KivsDb &db, QString *err, int *status)
{
    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    if (kivsAuthorizeRequest(config, meta, user, err, status)) {
        if (db.open(err))
            return true;
        *status = 500;
        return false;
    }
    if (err->isEmpty())
        *err = QStringLiteral("unauthorized");
    return false;
}

namespace {

// One connection per database file for the life of the thread.
struct ThreadDbs {
    QHash<QString, KivsDb *> byPath;
    ~ThreadDbs() { qDeleteAll(byPath); }
};

} // namespace

KivsDb *kivsDrogonThreadDb(const KivsConfig &config, QString *err)
{
    thread_local ThreadDbs dbs;
    const QString key = config.configPath + QLatin1Char('\n') + config.dbPath;
    KivsDb *db = dbs.byPath.value(key);
    if (db && db->db().isOpen()) {
        // A transaction an earlier unit of work left open must not leak into this one; with none
        // open the rollback fails harmlessly.
        QSqlDatabase handle = db->db();
        handle.rollback();
        return db;
    }
    delete db;
    dbs.byPath.remove(key);
    auto fresh = std::make_unique<KivsDb>(config);
    if (!fresh->open(err))
        return nullptr;
    db = fresh.release();
    dbs.byPath.insert(key, db);
    return db;
}

KivsDb *kivsDrogonAuthorizeAndThreadDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                       AuthUser *user, QString *err, int *status)
{
    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    if (!kivsAuthorizeRequest(config, meta, user, err, status)) {
        if (err->isEmpty())
            *err = QStringLiteral("unauthorized");
        return nullptr;
    }
    KivsDb *db = kivsDrogonThreadDb(config, err);
    if (!db)
        *status = 500;
    return db;
}

void kivsDrogonWriteUserOperation(const KivsConfig &config, KivsDb &db, const AuthUser &user,
                                  const KivsDrogonRequest &request, const QJsonObject &body,
                                  const QJsonObject &result, int status, const QString &err)
{
    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    QString auditErr;
    if (!kivsWriteDeclaredUserOperation(config, db.db(), user, meta.path, meta.sourceIp, meta.requestIdentity,
                                        body, result, status, err, &auditErr)) {
        qWarning("user operation audit failed path=%s err=%s", qUtf8Printable(meta.path),
                 qUtf8Printable(auditErr));
    }
}
