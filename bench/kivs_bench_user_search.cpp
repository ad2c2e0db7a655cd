// The administrators' user search as their screen asks it: a page of 500 account rows posted to
// "/api/v2/organization-access/users/search" on the started server, with a tenant administrator's
// signed-in session on one kept-alive HTTP connection, over a tenant of 2,000 accounts (or the
// count given) placed in departments four levels deep, every third with an IP whitelist of its
// own. Each row carries its department path from the top down and its whitelist. The data is
// written straight into the server's database after it started, and the rounds are timed once
// every server worker has run the search. Each round's answer must be 200 with every account
// counted, a full page, and the right path and whitelist on its rows (checked after the timing).
// Beside the figure, from the same run and database file, timed in turn with it:
//  - raw SQLite: the statements the page runs (the tenant's account validity, the count, the page
//    of rows with their roles, the departments of the page and their ancestors, the page's
//    whitelist rules), stepped through the SQLite C API with every column read, without building
//    any JSON. As on the server's connection, the statements are compiled once for the run and
//    the five run in one read transaction, so neither side pays for compiling or for a
//    transaction per statement that the other does not; the ratio is what the rows (paths,
//    whitelists parsed, JSON written), the request gate and HTTP cost on top of the database
//    work, and its goal is at most 1.5.
// A page costs those five statements whatever its size; the rows built one at a time ran one
// statement per department level (kept prepared) and one whitelist statement, prepared anew, per
// row (about 2,500 for a page of 500), which the last line times raw.
//
//     kivs_bench_user_search [accounts=2000] [pageRow=500] [rounds=40]
#include "kivs_bench_server.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using kivsbench::millisPer;

constexpr double kGoal = 1.5;

// The page query of the search: the account columns over the same joins, in the same order.
const char kPageSql[] =
    "SELECT u.id, u.username, u.email, COALESCE(u.display_name, u.username), u.role, u.status, COALESCE(u.mobile, ''), "
    "COALESCE((SELECT GROUP_CONCAT(r.role_key) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
    "ur.user_id=u.id), ''), COALESCE(p.department_id, ''), COALESCE(d.dept_code, ''), COALESCE(d.name, ''), "
    "COALESCE(p.title_id, ''), COALESCE(p.title_name, ''), COALESCE(p.user_level, 0), "
    "CASE WHEN d.leader_user_id=u.id THEN 1 ELSE 0 END, u.tenant_id, u.corp_id, COALESCE(u.created_at, 0), "
    "COALESCE(u.last_login_at, 0), COALESCE(u.locked_until, 0), COALESCE(u.failed_login_count, 0)"
    " FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
    " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
    " WHERE u.tenant_id=? AND u.status!=9 ORDER BY COALESCE(p.sort_order, u.id), u.username ASC LIMIT ? OFFSET 0";

// The statements a round keeps prepared, as the server's connection keeps its own: one compile
// per text for the run, reset after each use.
class PreparedStatements {
public:
    explicit PreparedStatements(sqlite3 *db) : m_db(db) {}
    ~PreparedStatements()
    {
        for (const auto &[sql, st] : m_kept)
            sqlite3_finalize(st);
    }
    sqlite3_stmt *get(const char *sql)
    {
        sqlite3_stmt *&st = m_kept[sql];
        if (!st)
            kivsbench::check(sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare",
                             QString::fromUtf8(sqlite3_errmsg(m_db)));
        return st;
    }

private:
    sqlite3 *m_db;
    std::map<std::string, sqlite3_stmt *> m_kept;
};

// Binds the texts and integers given to `sql` (kept prepared in `kept`, else prepared anew), steps
// to the end reading every column; the rows. `columns` receives the texts of the columns asked
// for, row by row.
qint64 stepAll(sqlite3 *db, PreparedStatements *kept, const char *sql, const QList<QVariant> &binds,
               const QList<int> &wanted = {}, QList<QStringList> *columns = nullptr)
{
    sqlite3_stmt *st = nullptr;
    if (kept)
        st = kept->get(sql);
    else
        kivsbench::check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare",
                         QString::fromUtf8(sqlite3_errmsg(db)));
    QList<QByteArray> keep;
    for (int i = 0; i < binds.size(); ++i) {
        if (binds.at(i).typeId() == QMetaType::QString) {
            keep << binds.at(i).toString().toUtf8();
            sqlite3_bind_text(st, i + 1, keep.last().constData(), int(keep.last().size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_int64(st, i + 1, binds.at(i).toLongLong());
        }
    }
    qint64 rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            sqlite3_column_text(st, c);
        if (columns) {
            QStringList row;
            for (int c : wanted)
                row << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
            columns->append(row);
        }
    }
    if (kept) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    } else {
        sqlite3_finalize(st);
    }
    return rows;
}

void execRaw(sqlite3 *db, const char *sql)
{
    kivsbench::check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql,
                     QString::fromUtf8(sqlite3_errmsg(db)));
}

QString jsonList(const QStringList &items)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(items)).toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int accounts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int pageRow = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 500) : 500;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;

    kivsbench::StartedServer server;
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    QSqlDatabase db = fx.db();
    const QString corp = QString::fromLatin1(kivsbench::StartedServer::kCorp);
    const qint64 tenant = server.addTenant();
    const qint64 adminId = fx.addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    // A top department, four under it, four under each of those and four under each of those:
    // accounts are placed at the fourth level.
    QStringList level = {QStringLiteral("T")};
    QStringList deepest;
    const auto addDepartment = [&](const QString &code, const QString &parent) {
        kivsbench::insert(db, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                             "parent_dept_code, name, status, created_at, updated_at) VALUES('corp', ?, ?, "
                                             "?, ?, ?, 0, 1, 1)"),
                          {tenant, QStringLiteral("dept_") + code, code, parent.isEmpty() ? QVariant() : QVariant(parent),
                           QStringLiteral("Dept ") + code});
    };
    addDepartment(QStringLiteral("T"), QString());
    for (int depth = 2; depth <= 4; ++depth) {
        QStringList next;
        for (const QString &parent : std::as_const(level))
            for (int c = 0; c < 4; ++c) {
                next << parent + QString::number(c);
                addDepartment(next.last(), parent);
            }
        level = next;
    }
    deepest = level;
    {
        QSqlQuery role(db);
        kivsbench::check(role.exec(QStringLiteral("SELECT id FROM role WHERE role_key='user' AND scope IN ('builtin', "
                                                  "'platform') LIMIT 1"))
                             && role.next(),
                         "user role", role.lastError().text());
        const qint64 roleId = role.value(0).toLongLong();
        QSqlQuery place(db), grant(db), rule(db);
        place.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, "
                                     "user_level, sort_order, status, created_at, updated_at) VALUES('corp', ?, ?, ?, "
                                     "'Engineer', 1, ?, 0, 1, 1)"));
        grant.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"));
        rule.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, "
                                    "subject_key, action_key, effect, conditions_json, enabled, priority, created_at, "
                                    "updated_at) VALUES('corp', ?, ?, 'wl', 'user', ?, '*', 'deny', ?, 1, 10, 1, 1)"));
        for (int u = 0; u < accounts; ++u) {
            const QString name = QStringLiteral("user%1").arg(u, 5, 10, QLatin1Char('0'));
            const qint64 id = fx.addUser(tenant, corp, name);
            for (const QVariant &v : QVariantList{tenant, id, QStringLiteral("dept_") + deepest.at(u % deepest.size()), u + 1})
                place.addBindValue(v);
            kivsbench::check(place.exec(), "placement", place.lastError().text());
            grant.addBindValue(id);
            grant.addBindValue(roleId);
            kivsbench::check(grant.exec(), "role", grant.lastError().text());
            if (u % 3 == 0) {
                const QString conditions = QStringLiteral("{\"sourceIpNotIn\":[\"10.0.%1.%2\"],\"username\":\"%3\"}")
                                               .arg(u / 250)
                                               .arg(u % 250)
                                               .arg(name);
                for (const QVariant &v : QVariantList{tenant, QStringLiteral("USER-IP-ID-%1").arg(id), QString::number(id),
                                                      conditions})
                    rule.addBindValue(v);
                kivsbench::check(rule.exec(), "whitelist", rule.lastError().text());
            }
        }
    }
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("ANALYZE")), "analyze");
    std::printf("filled %d accounts in %lld departments four deep, every third with a whitelist; page %d rows, %d rounds\n",
                accounts, static_cast<long long>(1 + 4 + 16 + deepest.size()), pageRow, rounds);
    std::fflush(stdout);

    const QByteArray route = "/api/v2/organization-access/users/search";
    kivsbench::SignedInClient client(server, fx.sessionFor(adminId));
    const QJsonObject body{{"corpId", corp}, {"pageRow", pageRow}};
    client.warmWorkers(route, body);
    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(server.launcher.dbPath()), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    // The page's statements stay prepared and run in one read transaction, as the server runs them.
    PreparedStatements kept(raw);
    const auto rawPage = [&] {
        execRaw(raw, "BEGIN");
        stepAll(raw, &kept, "SELECT COALESCE(account_valid_days, 0) FROM account_policy WHERE tenant_id=? AND corp_id=?",
                {tenant, corp});
        stepAll(raw, &kept,
                "SELECT COUNT(*) FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
                " WHERE u.tenant_id=? AND u.status!=9",
                {tenant});
        QList<QStringList> page;
        stepAll(raw, &kept, kPageSql, {tenant, pageRow}, {0, 1, 9}, &page);
        QStringList codes, policies;
        for (const QStringList &row : std::as_const(page)) {
            if (!row.at(2).isEmpty() && !codes.contains(row.at(2)))
                codes << row.at(2);
            policies << QStringLiteral("USER-IP-ID-") + row.at(0) << QStringLiteral("USER-IP-") + row.at(1);
        }
        stepAll(raw, &kept,
                "WITH RECURSIVE wanted(code) AS (SELECT value FROM json_each(?) UNION"
                " SELECT d.parent_dept_code FROM org_department d JOIN wanted w ON d.dept_code=w.code"
                " WHERE d.tenant_id=? AND d.status=0 AND COALESCE(d.parent_dept_code, '')<>'')"
                " SELECT d.dept_code, d.name, COALESCE(d.parent_dept_code, '') FROM org_department d"
                " WHERE d.tenant_id=? AND d.status=0 AND d.dept_code IN (SELECT code FROM wanted)",
                {jsonList(codes), tenant, tenant});
        stepAll(raw, &kept,
                "SELECT policy_id, conditions_json FROM access_policy WHERE tenant_id=? AND corp_id=? AND enabled=1"
                " AND policy_id IN (SELECT value FROM json_each(?))",
                {tenant, corp, jsonList(policies)});
        execRaw(raw, "COMMIT");
    };
    // The answer and its raw reads timed in turn, so a change in the machine's speed during the
    // run weighs on both alike.
    kivsbench::KeptAnswers answers;
    const auto [ms, rawMs] = kivsbench::millisPerInterleaved(rounds, [&] { answers.add(client.post(route, body)); },
                                                             rawPage);
    QJsonObject answer;
    for (const QByteArray &a : answers.all()) {
        answer = kivsbench::dataOf(a);
        const QJsonArray rows = answer.value("rows").toArray();
        kivsbench::check(answer.value("total").toInt() == accounts + 1 && rows.size() == std::min(accounts + 1, pageRow),
                         "user search",
                         QStringLiteral("total %1, %2 rows").arg(answer.value("total").toInt()).arg(rows.size()));
        for (const QJsonValue &v : rows) {
            const QJsonObject row = v.toObject();
            const QString code = row.value("deptCode").toString();
            if (code.isEmpty())
                continue;
            const QString path = QStringLiteral("Dept T/Dept %1/Dept %2/Dept %3").arg(code.left(2), code.left(3), code);
            kivsbench::check(row.value("departmentPath").toString() == path, "department path",
                             row.value("username").toString() + " " + row.value("departmentPath").toString());
            const int u = row.value("username").toString().mid(4).toInt();
            kivsbench::check(row.value("ipWhitelist").toArray().size() == (u % 3 == 0 ? 1 : 0), "whitelist",
                             row.value("username").toString());
        }
    }

    // The reads of rows built one account at a time, raw: what the batching saves before any JSON.
    QList<QStringList> page;
    stepAll(raw, &kept, kPageSql, {tenant, pageRow}, {0, 1, 9}, &page);
    qint64 statements = 0;
    const double perRowMs = millisPer(std::max(1, rounds / 4), [&] {
        statements = 0;
        for (const QStringList &row : std::as_const(page)) {
            QString code = row.at(2);
            while (!code.isEmpty()) {
                QList<QStringList> found;
                stepAll(raw, &kept,
                        "SELECT name, COALESCE(parent_dept_code, '') FROM org_department WHERE tenant_id=? AND "
                        "dept_code=? AND status=0 LIMIT 1",
                        {tenant, code}, {1}, &found);
                ++statements;
                code = found.isEmpty() ? QString() : found.first().first();
            }
            stepAll(raw, nullptr,
                    "SELECT policy_id, conditions_json FROM access_policy WHERE tenant_id=? AND corp_id=? AND enabled=1"
                    " AND policy_id IN (?, ?) ORDER BY CASE WHEN policy_id=? THEN 0 ELSE 1 END",
                    {tenant, corp, QStringLiteral("USER-IP-ID-") + row.at(0), QStringLiteral("USER-IP-") + row.at(1),
                     QStringLiteral("USER-IP-ID-") + row.at(0)});
            ++statements;
        }
    });
    sqlite3_close_v2(raw); // the kept statements are finalized after it, at the end of main
    const double ratio = rawMs > 0 ? ms / rawMs : 0.0;
    std::printf("%-34s %6s %5s %9s %9s %7s %6s\n", "search", "total", "rows", "HTTP ms", "raw ms", "ratio", "goal");
    std::printf("%-34s %6d %5lld %9.2f %9.2f %7.2f %6s %s\n", "users, page of rows (batched)",
                answer.value("total").toInt(), static_cast<long long>(answer.value("rows").toArray().size()), ms, rawMs,
                ratio, "<= 1.5", ratio <= kGoal ? "met" : "MISSED");
    std::printf("raw reads of the same page built row by row: %.2f ms in %lld statements (batched raw: %.2f ms in 5)\n",
                perRowMs, static_cast<long long>(statements + 3), rawMs);
    return 0;
}
