// Bearer-session validation rate with 10 and with 10,000 users and sessions in the tenant. Every
// protected request validates its session, so its cost must not grow with the tenant's size; the
// two rates should stay within 20% of each other. Both databases stay open and are measured in
// alternating batches so that a change in machine load hits both alike.
//
// Usage: kivs_bench_session [validations per batch]   (default 2000)
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "identity/kivs_auth.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <memory>

namespace {

struct Tenant {
    QTemporaryDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> db;
    QList<QByteArray> headers;
    qint64 clock = 0;

    bool build(int users, QString *err)
    {
        config.nodeId = QStringLiteral("bench");
        config.tenant.mode = KivsTenantMode::Multi;
        config.dbPath = dir.filePath(QStringLiteral("db/kivs.db"));
        config.dataRoot = dir.filePath(QStringLiteral("data"));
        config.auth.sessionPepper = QByteArray("bench-session-pepper");
        config.auth.passwordPepper = QByteArray("bench-password-pepper");
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        QDir().mkpath(config.dataRoot);
        db = std::make_unique<KivsDb>(config);
        if (!db->open(err) || !db->init(err))
            return false;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlDatabase h = db->db();
        QSqlQuery q(h);
        if (!q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                                   " VALUES(1,'corp-a','A',0,%1,%1)")
                        .arg(now))) {
            *err = q.lastError().text();
            return false;
        }
        // Idle timeout on, so the activity table is consulted on every validation.
        q.exec(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=3600 WHERE corp_id='corp-a'"));
        h.transaction();
        QSqlQuery ins(h);
        ins.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, password_hash, salt,"
                                   " iterations, role, status, created_at, updated_at)"
                                   " VALUES('corp-a',1,?,?,x'00',x'00',1,'user',0,?,?)"));
        for (int i = 0; i < users; ++i) {
            ins.addBindValue(QStringLiteral("user%1").arg(i));
            ins.addBindValue(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')));
            ins.addBindValue(now);
            ins.addBindValue(now);
            if (!ins.exec()) {
                *err = ins.lastError().text();
                return false;
            }
        }
        KivsAuth auth(config, h);
        QSqlQuery sess(h);
        sess.prepare(QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, token_hash,"
                                    " created_at, last_seen_at, expires_at, credential_version)"
                                    " VALUES(?,?,1,'corp-a','local',?,?,?,?,1)"));
        for (int i = 0; i < users; ++i) {
            const QString token = base64Url(randomBytes(48));
            sess.addBindValue(base64Url(randomBytes(16)));
            sess.addBindValue(i + 1);
            sess.addBindValue(auth.tokenHash(token));
            sess.addBindValue(now);
            sess.addBindValue(now);
            sess.addBindValue(now + 86400);
            if (!sess.exec()) {
                *err = sess.lastError().text();
                return false;
            }
            headers.append(QByteArray("Bearer ") + token.toUtf8());
        }
        h.commit();
        // The clock stands still for the measurement: a session's activity write happens at most
        // once a minute and is left out, so that both tenants are measured on the same work.
        clock = now;
        auth.setClock([this] { return clock; });
        // First validation of every session, outside the measurement.
        for (const QByteArray &header : headers)
            if (!auth.validateBearer(header, nullptr, err))
                return false;
        return true;
    }

    // Seconds for `count` validations spread over all sessions.
    double batch(int count, int *cursor, QString *err)
    {
        KivsAuth auth(config, db->db());
        auth.setClock([this] { return clock; });
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < count; ++i) {
            const QByteArray &header = headers.at((*cursor)++ % headers.size());
            if (!auth.validateBearer(header, nullptr, err))
                return -1;
        }
        return t.nsecsElapsed() / 1e9;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int perBatch = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 2000;
    Tenant small;
    Tenant large;
    QString err;
    const int largeUsers = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 10000;
    if (!small.build(10, &err) || !large.build(largeUsers, &err)) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(err));
        return 1;
    }
    double smallSecs = 0;
    double largeSecs = 0;
    int smallCursor = 0;
    int largeCursor = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        const double a = small.batch(perBatch, &smallCursor, &err);
        const double b = large.batch(perBatch, &largeCursor, &err);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "validation failed: %s\n", qPrintable(err));
            return 1;
        }
        smallSecs += a;
        largeSecs += b;
    }
    const double total = double(perBatch) * kRounds;
    const double smallRate = total / smallSecs;
    const double largeRate = total / largeSecs;
    std::printf("session validations/s with 10 users and sessions:     %.0f\n", smallRate);
    std::printf("session validations/s with 10000 users and sessions:  %.0f\n", largeRate);
    std::printf("ratio (10000 / 10): %.2f (goal: at least 0.80)\n", largeRate / smallRate);
    return 0;
}
