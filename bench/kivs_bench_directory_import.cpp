// A directory import as an administrator's screen sends it: one file of 2,000 new users (or the
// count given) posted to "/api/v2/contacts-groups/directory-import-export/import" on the started
// server, each round with names of its own, placed in a department, with a password each. Every
// row's password costs one PBKDF2 derivation of the account's iteration count, which the import
// derives on the password service's pool of threads (the machine's cores less one) before its
// write transaction. Beside the figure, from the same run, timed in turn with it:
//  - the same derivations for the same passwords on a pool of the same size in this process
//    (KivsPasswordService::createPasswordHashes), plus the rows the import writes (the account,
//    its placement, its role) inserted raw through the SQLite C API in one transaction into the
//    server's database; the ratio is what the import's checks, its statements, the request and
//    HTTP cost on top of that work, and its goal is at most 1.5. Deriving the hashes one after
//    another on the request's thread made the import cost about the cores-less-one times as much.
//
//     kivs_bench_directory_import [users=2000] [rounds=2]
#include "identity/kivs_password_service.h"
#include "kivs_bench_server.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kGoal = 1.5;

QString passwordOf(int round, int user)
{
    return QStringLiteral("Import-%1-pass-%2").arg(round).arg(user);
}

QJsonArray importRows(int round, int users)
{
    QJsonArray rows;
    for (int u = 0; u < users; ++u) {
        const QString name = QStringLiteral("imp%1.%2").arg(round).arg(u);
        rows.append(QJsonObject{{"username", name}, {"displayName", "User " + name}, {"mobile", ""},
                                {"email", name + "@example.test"}, {"status", "0"}, {"role", "user"}, {"userLevel", 1},
                                {"department", "HQ"}, {"titleId", ""}, {"titleName", "Engineer"},
                                {"departmentLeader", false}, {"auditor", false}, {"ipWhitelist", ""},
                                {"password", passwordOf(round, u)}, {"confirmPassword", passwordOf(round, u)}});
    }
    return rows;
}

void exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    kivsbench::check(sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK, sql, QString::fromUtf8(msg ? msg : ""));
    sqlite3_free(msg);
}

// The account, placement and role rows of `records`, inserted raw in one write transaction.
void insertRaw(sqlite3 *db, qint64 tenant, qint64 roleId, int round, const QList<CredentialPasswordMaterial> &records)
{
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt *user = nullptr, *place = nullptr, *grant = nullptr;
    kivsbench::check(
        sqlite3_prepare_v2(db,
                           "INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, password_hash, salt, algo,"
                           " iterations, pepper_version, role, display_name, created_at, updated_at, status)"
                           " VALUES('corp', ?, ?, ?, NULL, ?, ?, 'pbkdf2_sha256', ?, 1, 'user', ?, 1, 1, 0)",
                           -1, &user, nullptr)
                == SQLITE_OK
            && sqlite3_prepare_v2(db,
                                  "INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name,"
                                  " user_level, sort_order, status, created_at, updated_at)"
                                  " VALUES('corp', ?, ?, 'dept_HQ', 'Engineer', 1, ?, 0, 1, 1)",
                                  -1, &place, nullptr)
                   == SQLITE_OK
            && sqlite3_prepare_v2(db, "INSERT INTO user_role(user_id, role_id) VALUES(?, ?)", -1, &grant, nullptr)
                   == SQLITE_OK,
        "prepare", QString::fromUtf8(sqlite3_errmsg(db)));
    for (int u = 0; u < records.size(); ++u) {
        const QByteArray name = QStringLiteral("raw%1.%2").arg(round).arg(u).toUtf8();
        const QByteArray email = name + "@example.test";
        const QByteArray display = "User " + name;
        const CredentialPasswordMaterial &m = records.at(u);
        sqlite3_bind_int64(user, 1, tenant);
        sqlite3_bind_text(user, 2, name.constData(), int(name.size()), SQLITE_STATIC);
        sqlite3_bind_text(user, 3, email.constData(), int(email.size()), SQLITE_STATIC);
        sqlite3_bind_blob(user, 4, m.passwordHash.constData(), int(m.passwordHash.size()), SQLITE_STATIC);
        sqlite3_bind_blob(user, 5, m.salt.constData(), int(m.salt.size()), SQLITE_STATIC);
        sqlite3_bind_int(user, 6, m.iterations);
        sqlite3_bind_text(user, 7, display.constData(), int(display.size()), SQLITE_STATIC);
        kivsbench::check(sqlite3_step(user) == SQLITE_DONE, "raw user", QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_reset(user);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(place, 1, tenant);
        sqlite3_bind_int64(place, 2, id);
        sqlite3_bind_int(place, 3, u + 2);
        kivsbench::check(sqlite3_step(place) == SQLITE_DONE, "raw placement", QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_reset(place);
        sqlite3_bind_int64(grant, 1, id);
        sqlite3_bind_int64(grant, 2, roleId);
        kivsbench::check(sqlite3_step(grant) == SQLITE_DONE, "raw role", QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_reset(grant);
    }
    for (sqlite3_stmt *st : {user, place, grant})
        sqlite3_finalize(st);
    exec(db, "COMMIT");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int users = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 2000) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

    kivsbench::StartedServer server;
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    const QString corp = QString::fromLatin1(kivsbench::StartedServer::kCorp);
    const qint64 tenant = server.addTenant();
    const qint64 adminId = fx.addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
    kivsbench::insert(fx.db(), QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, "
                                              "status, created_at, updated_at) VALUES('corp', ?, 'dept_HQ', 'HQ', 'Head "
                                              "office', 0, 1, 1)"),
                      {tenant});
    KivsSql role(fx.db(), QStringLiteral("SELECT id FROM role WHERE role_key='user' AND status=0 AND scope IN ('builtin', "
                                         "'platform') LIMIT 1"));
    kivsbench::check(role.ok() && role.next(), "user role", role.error());
    const qint64 roleId = role.value(0).toLongLong();
    role.finish();
    std::printf("importing %d users per file, %d rounds, derivation pool of %d threads (%d cores)\n", users, rounds,
                KivsPasswordService::derivationThreads(), QThread::idealThreadCount());
    std::fflush(stdout);

    const QByteArray route = "/api/v2/contacts-groups/directory-import-export/import";
    kivsbench::SignedInClient client(server, fx.sessionFor(adminId));
    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(server.launcher.dbPath()), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
                     "sqlite open");
    sqlite3_busy_timeout(raw, 10000);
    KivsConfig config;
    config.auth.passwordPepper = QByteArrayLiteral("bench-pepper");
    const KivsPasswordService passwords(config, fx.db());

    // Each piece of work gets the files of its own rounds, built before the timing.
    QList<QJsonObject> files;
    QList<QStringList> clearPasswords;
    for (int r = 0; r <= rounds; ++r) {
        files << QJsonObject{{"rows", importRows(r, users)}};
        QStringList list;
        for (int u = 0; u < users; ++u)
            list << passwordOf(r, u);
        clearPasswords << list;
    }
    int importRound = 0;
    int rawRound = 0;
    kivsbench::KeptAnswers answers;
    const auto [ms, rawMs] = kivsbench::millisPerInterleaved(
        rounds, [&] { answers.add(client.post(route, files.at(importRound++))); },
        [&] {
            const int r = rawRound++;
            insertRaw(raw, tenant, roleId, r, passwords.createPasswordHashes(clearPasswords.at(r)));
        },
        rounds);
    sqlite3_close(raw);
    for (const QByteArray &a : answers.all()) {
        const QJsonObject answer = kivsbench::dataOf(a);
        kivsbench::check(answer.value("accepted").toInt() == users, "import",
                         QStringLiteral("accepted %1").arg(answer.value("accepted").toInt()));
    }
    const double ratio = rawMs > 0 ? ms / rawMs : 0.0;
    std::printf("%-44s %6s %10s %10s %7s %6s\n", "work", "users", "HTTP ms", "ref ms", "ratio", "goal");
    std::printf("%-44s %6d %10.0f %10.0f %7.2f %6s %s\n", "directory import vs pool hashes + raw inserts", users, ms, rawMs,
                ratio, "<= 1.5", ratio <= kGoal ? "met" : "MISSED");
    return 0;
}
