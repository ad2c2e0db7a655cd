// Group search as a client's screen asks it: a page of 500 group rows posted to
// "/api/v2/contacts-groups/groups/search" on the started server, with a tenant administrator's
// signed-in session on one kept-alive HTTP connection, over a tenant of 2,000 active groups (or
// the count given), each with six members placed in departments, an approved "group.create"
// request with a decided step, and for every other group an open role step whose candidates the
// row lists. The data is written straight into the server's database after it started, and the
// rounds are timed once every server worker has run the search (SignedInClient::warmWorkers). Each
// round's answer must be 200 with every group counted and a full page of rows (checked after the
// timing, so the client's JSON parser is no part of the figure). Beside the figure, from the same
// run and database file:
//  - raw SQLite: the same statements the batched rows run (count, page of ids, groups, latest
//    requests, steps, role candidates, members, people) prepared and stepped through the SQLite
//    C API with every column read, without building any JSON; the ratio is what the row objects,
//    Qt's SQL layer, the request gate and HTTP cost on top of the database work, and its goal is
//    at most 3.
// A page costs a fixed number of statements whatever its size; building each row on its own would
// issue its request, step, candidate and member statements and one person lookup per member for
// every group (about 5,000 statements for a page of 500).
//
//     kivs_bench_workspace_search [groups=2000] [pageRow=500] [rounds=20]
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

namespace {

using kivsbench::millisPer;

// The result row prints its goal as the separate text "<= 3", so a new value here needs that text
// changed too.
constexpr double kGoal = 3.0;

// Prepares, binds the texts and integers given, steps to the end reading every column; the rows.
qint64 stepAll(sqlite3 *db, const char *sql, const QList<QVariant> &binds, QStringList *firstColumn = nullptr)
{
    // Each call prepares and finalises its own statement, so the cost of parsing and planning the
    // SQL is part of every raw figure.
    sqlite3_stmt *st = nullptr;
    kivsbench::check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare",
                     QString::fromUtf8(sqlite3_errmsg(db)));
    // Owns the UTF-8 bytes of the text parameters until the function returns. They are bound with
    // SQLITE_STATIC, which tells SQLite to keep the pointer and make no copy, so the bytes must
    // outlive the last step. Growing the list moves the QByteArray handles, not the characters
    // they point to.
    QList<QByteArray> keep;
    for (int i = 0; i < binds.size(); ++i) {
        // Only a QString is bound as text; a value of another type goes through toLongLong. A null
        // QVariant would therefore be bound as 0 and not as NULL.
        if (binds.at(i).typeId() == QMetaType::QString) {
            keep << binds.at(i).toString().toUtf8();
            // SQLite numbers its parameters from 1 while the list starts at 0, and the length it
            // takes is in bytes, so it comes from the encoded text and not from the QString.
            sqlite3_bind_text(st, i + 1, keep.last().constData(), int(keep.last().size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_int64(st, i + 1, binds.at(i).toLongLong());
        }
    }
    qint64 rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        // Asking for the text makes SQLite fetch every value and convert integers as well, so the
        // cost of reading a row is counted although the result is dropped.
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            sqlite3_column_text(st, c);
        // Rows are appended and the list is not cleared first, so a caller that wants only this
        // statement's values must pass an empty list. The text is copied at once because SQLite's
        // pointer lasts only until the next step.
        if (firstColumn)
            firstColumn->append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))));
    }
    // Ends SQLite's use of the bytes in keep, which are released after this on return.
    sqlite3_finalize(st);
    return rows;
}

// Packs the ids into one compact JSON array that is bound as a single text parameter and unpacked
// by json_each, so the SQL and its number of parameters stay the same for any page size. The ids
// G000001 and G000000 become ["G000001","G000000"]; an empty list becomes [], for which json_each
// yields no rows and the IN test matches nothing.
QString jsonList(const QStringList &ids)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the first database is opened, because Qt needs the application object to
    // load its SQL driver plugin.
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, so "abc" or a negative count ends as 1 group; only
    // a missing argument gives the default.
    const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    // Held to 1 to 500: an argument of 0 becomes 1 and 900 becomes 500. The same value goes into
    // the request body and the raw LIMIT, so both sides read pages of one size.
    const int pageRow = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 500) : 500;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

    kivsbench::StartedServer server;
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    QSqlDatabase db = fx.db();
    const QString corp = QString::fromLatin1(kivsbench::StartedServer::kCorp);
    const qint64 tenant = server.addTenant();
    const qint64 adminId = fx.addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
    // One transaction around the whole fill: 2,000 groups mean about 19,000 inserts for groups,
    // members, requests and steps, and without it each would be a commit of its own. IMMEDIATE
    // takes the write lock here, so a competing writer shows up at this line and not midway
    // through the fill.
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    QList<qint64> users;
    for (int d = 0; d < 10; ++d)
        kivsbench::insert(db, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, "
                                             "status, created_at, updated_at) VALUES('corp', ?, ?, ?, ?, 0, 1, 1)"),
                          {tenant, QStringLiteral("D%1").arg(d), QStringLiteral("D%1").arg(d), QStringLiteral("Dept %1").arg(d)});
    // Users are named user000 to user199 and spread evenly over the ten departments, 20 in each:
    // user017 goes to D7. The list keeps their ids in this order, so users.at(1) is user001, which
    // the decided steps rely on.
    for (int u = 0; u < 200; ++u) {
        const qint64 id = fx.addUser(tenant, corp, QStringLiteral("user%1").arg(u, 3, 10, QLatin1Char('0')));
        users << id;
        kivsbench::insert(db, QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                             "title_name, status, created_at, updated_at) VALUES('corp', ?, ?, ?, 'Engineer', 0, 1, 1)"),
                          {tenant, id, QStringLiteral("D%1").arg(u % 10)});
    }
    // The key 'auditor' is repeated as the actor_ref of the open steps and as a parameter of both
    // candidate queries; a change here has to reach all of them.
    const qint64 roleId = kivsbench::insert(db, QStringLiteral("INSERT INTO role(corp_id, tenant_id, role_key, name, status, "
                                                               "created_at, updated_at) VALUES('corp', ?, 'auditor', "
                                                               "'Auditor', 0, 1, 1)"),
                                            {tenant});
    for (int u = 0; u < 20; ++u)
        kivsbench::insert(db, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {users.at(u), roleId});
    {
        // Each insert is prepared once and run again for every row. addBindValue fills the
        // placeholders from left to right and starts over after exec, so the value lists below
        // must keep the order and number of the columns. The enclosing block destroys the four
        // queries before the COMMIT.
        QSqlQuery group(db), member(db), request(db), step(db);
        group.prepare(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, "
                                     "leader_user_id, status, approved_at, created_at, updated_at) VALUES('corp', ?, ?, ?, "
                                     "?, ?, 'active', ?, ?, ?)"));
        member.prepare(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                      "member_role, status, created_at, updated_at) VALUES('corp', ?, ?, ?, ?, 'active', 1, 1)"));
        request.prepare(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                                       "target_type, target_id, requester_user_id, approval_scenario, status, payload_json, "
                                       "created_at, updated_at) VALUES('corp', ?, ?, 'group.create', 'group', ?, ?, "
                                       "'group.create', ?, ?, ?, ?)"));
        step.prepare(QStringLiteral("INSERT INTO approval_step(request_id, level, actor_type, actor_ref, actor_user_id, "
                                    "actor_username_snapshot, actor_display_snapshot, actor_organization_info_source, status, "
                                    "decided_by, decided_by_username_snapshot, decided_by_display_snapshot, "
                                    "decided_by_organization_info_source, decided_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                    "?, ?, ?)"));
        for (int g = 0; g < groups; ++g) {
            const QString id = QStringLiteral("G%1").arg(g, 6, 10, QLatin1Char('0'));
            const qint64 owner = users.at(g % users.size());
            // A distinct, rising time for each group makes the newest-first order definite: with
            // 2,000 groups and a page of 500, the page runs from G001999 down to G001500.
            const qint64 at = 1700000000 + g;
            for (const QVariant &v : QVariantList{tenant, id, QStringLiteral("Group %1").arg(g), owner, owner, at, at, at})
                group.addBindValue(v);
            kivsbench::check(group.exec(), "group", group.lastError().text());
            for (int m = 0; m < 6; ++m) {
                // The owner is the leader, and the other five lie 7, 14, 21, 28 and 35 places
                // further on in the user list: group 0 gets users 0, 7, 14, 21, 28 and 35. As
                // these distances stay below 200, the wrap-around never puts one user into a group
                // twice.
                for (const QVariant &v : QVariantList{tenant, id, m == 0 ? owner : users.at((g + m * 7) % users.size()),
                                                      m == 0 ? "leader" : "member"})
                    member.addBindValue(v);
                kivsbench::check(member.exec(), "member", member.lastError().text());
            }
            const QString requestId = QStringLiteral("R%1").arg(g, 8, 10, QLatin1Char('0'));
            // Odd groups stay pending and get a second step, even ones are approved with one step.
            // A page of 500 consecutive groups thus holds 250 open requests and 750 steps.
            const bool open = g % 2 == 1;
            for (const QVariant &v : QVariantList{tenant, requestId, id, owner, open ? "pending" : "approved",
                                                  QStringLiteral("{\"groupId\":\"%1\",\"name\":\"Group %2\"}").arg(id).arg(g),
                                                  at, at})
                request.addBindValue(v);
            kivsbench::check(request.exec(), "request", request.lastError().text());
            for (const QVariant &v : QVariantList{requestId, 1, "user", "user001", users.at(1), "user001", "User 1",
                                                  "snapshot", "approved", users.at(1), "user001", "User 1", "snapshot", at})
                step.addBindValue(v);
            kivsbench::check(step.exec(), "step", step.lastError().text());
            if (open) {
                // The null values are stored as NULL: a step addressed to a role has no single
                // actor, and while it is pending it has no decision.
                for (const QVariant &v : QVariantList{requestId, 2, "role", "auditor", QVariant(), QVariant(), QVariant(),
                                                      "not_retained", "pending", QVariant(), QVariant(), QVariant(),
                                                      "not_retained", QVariant()})
                    step.addBindValue(v);
                kivsbench::check(step.exec(), "step", step.lastError().text());
            }
        }
    }
    // Until this commit other connections can't see the rows, so it has to come before the workers
    // are warmed and the raw connection is opened.
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    // Gathers the index statistics SQLite's planner uses, once the tables hold their final
    // content.
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("ANALYZE")), "analyze");
    std::printf("filled %d groups (6 members, a request with 1-2 steps each); page %d rows, %d rounds\n", groups, pageRow,
                rounds);
    // Output to a pipe or file is buffered, so without this the line might not appear until the
    // rounds are over.
    std::fflush(stdout);

    const QByteArray route = "/api/v2/contacts-groups/groups/search";
    kivsbench::SignedInClient client(server, fx.sessionFor(adminId));
    const QJsonObject body{{"pageRow", pageRow}};
    client.warmWorkers(route, body);
    sqlite3 *raw = nullptr;
    // A connection of its own, opened read-only, so the raw reads go through neither Qt's SQL
    // layer nor the server and can't alter the data being measured.
    kivsbench::check(sqlite3_open_v2(qPrintable(server.launcher.dbPath()), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    // Eight statements, some feeding others: the page's ids select the groups, requests and
    // members, the request ids select the steps, and the member ids select the people. The last
    // printed line states the 8 as fixed text, so it must follow a change here.
    const auto rawPage = [&] {
        stepAll(raw, "SELECT COUNT(*) FROM project_workspace w WHERE w.tenant_id=?", {tenant});
        QStringList ids;
        stepAll(raw, "SELECT w.workspace_id FROM project_workspace w WHERE w.tenant_id=? ORDER BY w.created_at DESC, "
                     "w.id DESC LIMIT ? OFFSET 0",
                {tenant, pageRow}, &ids);
        const QString list = jsonList(ids);
        // These rows come back in w.id order; the page's newest-first order exists only in ids.
        stepAll(raw, "SELECT w.workspace_id, w.name, COALESCE(w.description, ''), COALESCE(w.owner_user_id, 0), "
                     "COALESCE(w.leader_user_id, 0), w.status, w.created_at, w.updated_at, COALESCE(w.approved_at, 0), "
                     "COALESCE(w.closed_at, 0) FROM project_workspace w WHERE w.tenant_id=? AND w.workspace_id IN "
                     "(SELECT value FROM json_each(?)) ORDER BY w.id",
                {tenant, list});
        QStringList requests;
        // Numbers each group's requests from the latest update down and keeps number 1: of two
        // requests updated at 10 and 20, the one at 20 stays, and equal times go to the higher id.
        // The list is bound twice, first to limit the targets and then to admit approval types
        // other than group.create. Selecting request_id first is what lets stepAll collect it for
        // the steps.
        stepAll(raw, "SELECT request_id, target_id, approval_type, status, created_at, updated_at, payload FROM (SELECT "
                     "ar.target_id, ar.request_id, ar.approval_type, ar.status, ar.created_at, ar.updated_at, "
                     "COALESCE(ar.payload_json, '{}') AS payload, ROW_NUMBER() OVER (PARTITION BY ar.target_id ORDER BY "
                     "ar.updated_at DESC, ar.id DESC) AS n FROM approval_request ar WHERE ar.tenant_id=? AND "
                     "ar.target_type='group' AND ar.target_id IN (SELECT value FROM json_each(?)) AND "
                     "(ar.approval_type='group.create' OR ar.target_id IN (SELECT value FROM json_each(?)))) WHERE n=1",
                {tenant, list, list}, &requests);
        stepAll(raw, "SELECT s.request_id, s.level, s.actor_type, s.actor_ref, s.actor_user_id, s.actor_username_snapshot, "
                     "s.actor_name_snapshot, s.actor_display_snapshot, s.actor_department_snapshot, s.actor_title_snapshot, "
                     "s.actor_organization_info_source, s.status, s.decided_by, s.decided_by_username_snapshot, "
                     "s.decided_by_name_snapshot, s.decided_by_display_snapshot, s.decided_by_department_snapshot, "
                     "s.decided_by_title_snapshot, s.decided_by_organization_info_source, s.decided_at, s.comment FROM "
                     "approval_step s WHERE s.request_id IN (SELECT value FROM json_each(?)) ORDER BY s.request_id, s.level",
                {jsonList(requests)});
        // EXISTS keeps a user who holds the role to one row, however many role rows match. The
        // status tests on profile and department sit in the ON clauses, so a user without an
        // active one is still listed, with empty texts; in the WHERE clause they would drop that
        // user.
        stepAll(raw, "SELECT u.id, u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                     "COALESCE(p.title_name, '') FROM app_user u LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id "
                     "AND p.user_id=u.id AND p.status=0 LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND "
                     "d.department_id=p.department_id AND d.status=0 WHERE u.tenant_id=? AND u.status=0 AND (u.role=? OR "
                     "EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=u.id AND "
                     "r.role_key=? AND r.status=0)) ORDER BY u.username, u.id LIMIT 200",
                {tenant, QStringLiteral("auditor"), QStringLiteral("auditor")});
        QStringList memberIds;
        // user_id must stay the first column, as stepAll collects that one. The CASE sorts each
        // group's leader ahead of its other members.
        stepAll(raw, "SELECT m.user_id, m.workspace_id, COALESCE(m.member_role, 'member'), COALESCE(m.status, '') FROM "
                     "project_workspace_member m WHERE m.tenant_id=? AND m.workspace_id IN (SELECT value FROM json_each(?)) "
                     "AND m.status IN ('active', 'pending') ORDER BY m.workspace_id, CASE m.member_role WHEN 'leader' THEN "
                     "0 ELSE 1 END, m.id",
                {tenant, list}, &memberIds);
        // A page of 500 groups gives 3,000 member rows but only 200 different users, so the next
        // statement reads each person once.
        memberIds.removeDuplicates();
        // The ids are joined without quotes, unlike in jsonList, so json_each yields integers to
        // compare with u.id: 7 and 14 become [7,14].
        stepAll(raw, "SELECT u.id, COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(department.name, ''), "
                     "COALESCE(profile.title_name, '') FROM app_user u LEFT JOIN user_org_profile profile ON "
                     "profile.tenant_id=u.tenant_id AND profile.user_id=u.id AND profile.status=0 LEFT JOIN org_department "
                     "department ON department.tenant_id=profile.tenant_id AND department.department_id=profile.department_id "
                     "AND department.status=0 WHERE u.tenant_id=? AND u.id IN (SELECT value FROM json_each(?)) ORDER BY u.id",
                {tenant, QStringLiteral("[%1]").arg(memberIds.join(QLatin1Char(',')))});
    };
    // The answer and its raw reads timed in turn, so a change in the machine's speed during the
    // run weighs on both alike.
    kivsbench::KeptAnswers answers;
    const auto [ms, rawMs] = kivsbench::millisPerInterleaved(rounds, [&] { answers.add(client.post(route, body)); },
                                                             rawPage);
    QJsonObject answer;
    // After the loop, answer holds the last round's reply, from which the result row takes its
    // total and row count.
    for (const QByteArray &a : answers.all()) {
        answer = kivsbench::dataOf(a);
        // A tenant smaller than the page fills only part of it: 300 groups with a page of 500 must
        // give 300 rows.
        kivsbench::check(answer.value("total").toInt() == groups
                             && answer.value("rows").toArray().size() == std::min(groups, pageRow),
                         "groups search", QStringLiteral("total %1, %2 rows")
                                              .arg(answer.value("total").toInt())
                                              .arg(answer.value("rows").toArray().size()));
    }

    // The reads of rows built one group at a time, raw: what the batching saves before any JSON.
    qint64 statements = 0;
    const double perGroupMs = millisPer(rounds, [&] {
        // Reset in every round, so the printed count is that of one page and not the sum of all
        // rounds.
        statements = 0;
        QStringList ids;
        stepAll(raw, "SELECT w.workspace_id FROM project_workspace w WHERE w.tenant_id=? ORDER BY w.created_at DESC, "
                     "w.id DESC LIMIT ? OFFSET 0",
                {tenant, pageRow}, &ids);
        for (const QString &id : std::as_const(ids)) {
            stepAll(raw, "SELECT workspace_id, name, description, owner_user_id, leader_user_id, status, created_at, "
                         "updated_at, approved_at, closed_at FROM project_workspace WHERE tenant_id=? AND workspace_id=?",
                    {tenant, id});
            // Declared inside the loop because stepAll appends: a list kept across groups would
            // leave the first group's request at index 0 for all of them. The same holds for
            // members below.
            QStringList request;
            stepAll(raw, "SELECT request_id, approval_type, status, created_at, updated_at, payload_json FROM "
                         "approval_request ar WHERE ar.tenant_id=? AND ar.target_type='group' AND ar.target_id=? ORDER BY "
                         "ar.updated_at DESC, ar.id DESC LIMIT 1",
                    {tenant, id}, &request);
            stepAll(raw, "SELECT * FROM approval_step s WHERE s.request_id=? ORDER BY s.level", {request.value(0)});
            stepAll(raw, "SELECT u.id, u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                         "COALESCE(p.title_name, '') FROM app_user u LEFT JOIN user_role ur ON ur.user_id=u.id LEFT JOIN "
                         "role r ON r.id=ur.role_id AND r.status=0 LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id "
                         "AND p.user_id=u.id AND p.status=0 LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND "
                         "d.department_id=p.department_id AND d.status=0 WHERE u.tenant_id=? AND u.status=0 AND (u.role=? "
                         "OR r.role_key=?) ORDER BY u.username, u.id LIMIT 200",
                    {tenant, QStringLiteral("auditor"), QStringLiteral("auditor")});
            QStringList members;
            stepAll(raw, "SELECT m.user_id, COALESCE(m.member_role, 'member'), COALESCE(m.status, '') FROM "
                         "project_workspace_member m WHERE m.tenant_id=? AND m.workspace_id=? AND m.status IN ('active', "
                         "'pending') ORDER BY CASE m.member_role WHEN 'leader' THEN 0 ELSE 1 END, m.id",
                    {tenant, id}, &members);
            // Counts the five fixed statements above for this group; the query for the page's ids
            // is left out of the count.
            statements += 5;
            // Runs one lookup per member and two more, which fall past the end of the list and
            // look up id 0. With six members that is 8 lookups, so 13 statements a group and 6,500
            // for a page of 500.
            for (int i = 0; i < members.size() + 2; ++i, ++statements)
                stepAll(raw, "SELECT COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(department.name, ''), "
                             "COALESCE(profile.title_name, '') FROM app_user u LEFT JOIN user_org_profile profile ON "
                             "profile.tenant_id=u.tenant_id AND profile.user_id=u.id AND profile.status=0 LEFT JOIN "
                             "org_department department ON department.tenant_id=profile.tenant_id AND "
                             "department.department_id=profile.department_id AND department.status=0 WHERE u.tenant_id=? "
                             "AND u.id=? LIMIT 1",
                        {tenant, members.value(i, QStringLiteral("0")).toLongLong()});
        }
    });
    sqlite3_close(raw);
    // Guards the division when the raw time comes out as zero.
    const double ratio = rawMs > 0 ? ms / rawMs : 0.0;
    std::printf("%-30s %6s %5s %9s %9s %7s %6s\n", "search", "total", "rows", "HTTP ms", "raw ms", "ratio", "goal");
    std::printf("%-30s %6d %5lld %9.2f %9.2f %7.2f %6s %s\n", "groups, page of rows (batched)",
                answer.value("total").toInt(), static_cast<long long>(answer.value("rows").toArray().size()), ms, rawMs,
                ratio, "<= 3", ratio <= kGoal ? "met" : "MISSED");
    std::printf("raw reads of the same page built group by group: %.2f ms in %lld statements (batched raw: %.2f ms in 8)\n",
                perGroupMs, static_cast<long long>(statements), rawMs);
    // The exit code is 0 whether the goal was met or missed; a script has to read the printed
    // word.
    return 0;
}
