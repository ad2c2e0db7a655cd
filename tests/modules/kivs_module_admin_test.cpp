// The module-management scope, the capabilities view and the module event search, against a
// freshly initialised database.
#include "kivs_module_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace kivsmodules;

namespace {

// Lowers only the role of a tenant 7 administrator, so a refusal of this user comes from the role
// and not from a missing or foreign tenant.
AuthUser plainUser()
{
    AuthUser u = kivstest::tenantAdmin(2, 7, "corp7", "alice");
    u.role = QStringLiteral("user");
    return u;
}

// Sets no tenant id and no corp, so the tenant such a user acts on has to come from the corpId in
// the request body.
AuthUser platformAdmin()
{
    AuthUser u;
    u.userId = 3;
    u.username = QStringLiteral("root");
    u.role = QStringLiteral("admin");
    u.actorType = KivsActorType::Platform;
    return u;
}

TEST_F(ModuleDb, ScopeDecidesWhichTenantTheRequestSpeaksFor)
{
    // Tenant 8 has a corp id made only of digits, needed for the case that sends corpId as a JSON
    // number. Tenant 9 has status 1, which the lookup must treat as disabled and report exactly
    // like an unknown corp.
    exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                        "VALUES(8, '12345', 'Numeric', 0, 1, 1), (9, 'gone', 'Gone', 1, 1, 1)"));
    const AuthUser admin = kivstest::tenantAdmin(1, 7, "corp7");
    const AuthUser numericAdmin = kivstest::tenantAdmin(4, 8, "12345");
    // Keeps the administrator role and drops only the tenant id, so the role check alone can't
    // explain the refusal.
    AuthUser noTenant = admin;
    noTenant.tenantId = 0;
    // Refused rows expect an empty corp and tenant 0, so a refusal must not hand out a
    // half-resolved scope. A numeric corpId loses its fraction and is not rounded: 12345.7 gives
    // "12345", not "12346". A blank corpId is not the same as an absent one: it is refused here,
    // while an absent one or a boolean falls back to the caller's own corp.
    const struct {
        const char *name;
        KivsTenantMode mode;
        AuthUser user;
        QJsonObject body;
        const char *err;  // null: admitted
        int status;
        const char *corp;
        qint64 tenant;
    } cases[] = {
        {"own corp by default", KivsTenantMode::Single, admin, {}, nullptr, 200, "corp7", 7},
        {"own corp named, trimmed", KivsTenantMode::Single, admin, {{"corpId", " corp7 "}}, nullptr, 200, "corp7", 7},
        {"own numeric corp as a number", KivsTenantMode::Single, numericAdmin, {{"corpId", 12345.7}}, nullptr, 200,
         "12345", 8},
        {"another corp", KivsTenantMode::Single, admin, {{"corpId", "corp-config"}}, "permission_denied", 403, "", 0},
        {"blank corp is the configured one", KivsTenantMode::Single, admin, {{"corpId", "  "}}, "permission_denied",
         403, "", 0},
        {"not a string or number: own corp", KivsTenantMode::Single, admin, {{"corpId", true}}, nullptr, 200, "corp7",
         7},
        {"no tenant", KivsTenantMode::Single, noTenant, {}, "permission_denied", 403, "", 0},
        {"without module:manage", KivsTenantMode::Single, plainUser(), {}, "permission_denied", 403, "", 0},
        {"platform admin on a multi-tenant node", KivsTenantMode::Multi, platformAdmin(), {{"corpId", "corp7"}},
         nullptr, 200, "corp7", 7},
        {"platform admin, unknown corp", KivsTenantMode::Multi, platformAdmin(), {{"corpId", "nowhere"}},
         "tenant_not_found", 404, "", 0},
        {"platform admin, disabled tenant", KivsTenantMode::Multi, platformAdmin(), {{"corpId", "gone"}},
         "tenant_not_found", 404, "", 0},
        {"platform admin on a single-tenant node", KivsTenantMode::Single, platformAdmin(), {{"corpId", "corp7"}},
         "permission_denied", 403, "", 0},
    };
    for (const auto &c : cases) {
        // Has to be set before the call, since the mode alone decides some rows: the platform
        // administrator asking for corp7 is admitted under Multi and refused under Single.
        cfg.tenant.mode = c.mode;
        // Fresh for each case, so a result left by the row before can't satisfy a check. The
        // status starts at 0, which means 200 must be written on success too.
        QString corp;
        qint64 tenant = 0;
        QString err;
        int status = 0;
        const bool admitted = service().resolveTenantScope(c.user, c.body, &corp, &tenant, &err, &status);
        EXPECT_EQ(admitted, c.err == nullptr) << c.name;
        EXPECT_EQ(err, c.err ? QString::fromUtf8(c.err) : QString()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(corp, QString::fromUtf8(c.corp)) << c.name;
        EXPECT_EQ(tenant, c.tenant) << c.name;
    }
    // Every out-parameter may be null.
    cfg.tenant.mode = KivsTenantMode::Single;
    // Uses an admitted request because that path has a corp and a tenant to deliver, and so
    // reaches the writes that must be skipped for null pointers.
    EXPECT_TRUE(service().resolveTenantScope(admin, {}, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ModuleDb, CapabilitiesListTheFiveStatesOfTheScopedTenant)
{
    QString err;
    int status = 0;
    const QJsonObject answer = service().capabilities(kivstest::tenantAdmin(1, 7, "corp7"), {}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(answer.value("corpId").toString(), QStringLiteral("corp7"));
    // Compared as a JSON value and not through toString(), so the type counts: the id must be the
    // string "7", and a number 7 would fail.
    EXPECT_EQ(answer.value("tenantId"), QJsonValue(QStringLiteral("7")));
    const QJsonArray modules = answer.value("modules").toArray();
    // Fatal on a wrong count, because the loop below uses the same index for the answer and the
    // catalogue. The loop also pins the order of the modules.
    ASSERT_EQ(modules.size(), 5);
    for (int i = 0; i < modules.size(); ++i)
        EXPECT_EQ(modules[i].toObject().value("moduleKey").toString(), moduleCatalog()[i].key);

    // Reuses err and status from the successful call, where err was empty, so the refusal has to
    // write its own error.
    EXPECT_EQ(service().capabilities(plainUser(), {}, &err, &status), QJsonObject());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
}

// Writes audit rows straight into the table and reads them back through the service, which lets a
// test choose times, tenants and malformed content freely.
class ModuleEvents : public ModuleDb {
protected:
    // Each row gets corp_id 'c', which is not the corp of the searching administrator. The
    // searches still find tenant 7's rows, so the tenant id is what ties an event to its owner.
    void event(qint64 tenant, const QString &module, const QString &type, const QString &status, qint64 createdAt,
               const QVariant &reason = {}, const QVariant &actor = {}, const QVariant &details = {})
    {
        // An omitted details argument is bound as NULL and stored as '{}' by COALESCE, while an
        // omitted reason or actor stays NULL. The bound list follows the column order, so
        // createdAt goes last although it comes earlier in the parameters.
        exec(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                            "reason_code, actor_username, details_json, created_at) "
                            "VALUES('c', ?, ?, ?, ?, ?, ?, COALESCE(?, '{}'), ?)"),
             {tenant, module, type, status, reason, actor, details, createdAt});
    }

    // Only for searches that must succeed; refusals call eventsSearch directly. The checks are
    // EXPECT because gtest's ASSERT macros need a function returning void, so after a failure the
    // caller still goes on with whatever page came back.
    QJsonObject search(const QJsonObject &body)
    {
        QString err;
        int status = 0;
        const QJsonObject page = service().eventsSearch(kivstest::tenantAdmin(1, 7, "corp7"), body, &err, &status);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(status, 200);
        return page;
    }

    // Reduces a page to its creation times in row order. Where each event has its own time, as in
    // the paging test, that list identifies the rows and their order.
    static QList<qint64> times(const QJsonObject &page)
    {
        QList<qint64> out;
        for (const QJsonValue &row : page.value("rows").toArray())
            out << row.toObject().value("createdAt").toInteger();
        return out;
    }
};

TEST_F(ModuleEvents, PagesNewestFirstWithinTheCallersTenant)
{
    // 45 events of tenant 7 at times 1..45 (alternating modules); tenant 8's never show.
    for (int t = 1; t <= 45; ++t)
        event(7, t % 2 ? QStringLiteral("antivirus") : QStringLiteral("archive"), QStringLiteral("x.y"),
              QStringLiteral("success"), t);
    // Newer than all of tenant 7's events, so a leak across tenants would show at once as the
    // first row and as a total of 46.
    event(8, QStringLiteral("antivirus"), QStringLiteral("x.y"), QStringLiteral("success"), 100);

    // pageIdx and pageRow are the values the answer must echo, which may differ from those sent:
    // an oversized pageRow comes back clamped, yet pageIdx -3 comes back unchanged while the first
    // page is served. Pages count from 0, so index 2 with 20 rows skips 40 and leaves times 5 to
    // 1. The archive events have the even times, 22 of them. The module filter is trimmed but
    // case-sensitive, and an unknown key matches nothing instead of being ignored.
    const struct {
        const char *name;
        QJsonObject body;
        int pageIdx;
        int pageRow;
        int total;
        QList<qint64> first;  // the first times of the page
        int rows;
    } cases[] = {
        {"defaults", {}, 0, 20, 45, {45, 44}, 20},
        {"pageRow 0 becomes 1", {{"pageRow", 0}}, 0, 1, 45, {45}, 1},
        {"pageRow 500 becomes 200", {{"pageRow", 500}}, 0, 200, 45, {45, 44}, 45},
        {"pageRow abc becomes 20", {{"pageRow", "abc"}}, 0, 20, 45, {45}, 20},
        {"pageRow as text", {{"pageRow", " 5 "}}, 0, 5, 45, {45}, 5},
        {"pageRow fraction becomes 20", {{"pageRow", 2.5}}, 0, 20, 45, {45}, 20},
        {"pageIdx 2 skips 40", {{"pageIdx", 2}, {"pageRow", 20}}, 2, 20, 45, {5, 4, 3, 2, 1}, 5},
        {"negative pageIdx is the first page", {{"pageIdx", -3}, {"pageRow", 20}}, -3, 20, 45, {45}, 20},
        {"pageIdx text", {{"pageIdx", "1"}, {"pageRow", 40}}, 1, 40, 45, {5, 4}, 5},
        {"module filter", {{"moduleKey", " archive "}, {"pageRow", 3}}, 0, 3, 22, {44, 42, 40}, 3},
        {"key outside the catalogue", {{"moduleKey", "Archive"}}, 0, 20, 0, {}, 0},
    };
    for (const auto &c : cases) {
        const QJsonObject page = search(c.body);
        EXPECT_EQ(page.value("pageIdx").toInt(), c.pageIdx) << c.name;
        EXPECT_EQ(page.value("pageRow").toInt(), c.pageRow) << c.name;
        EXPECT_EQ(page.value("total").toInt(), c.total) << c.name;
        // Rounds up: 45 events at 20 a page give 64 / 20 = 3 pages, and no events give 19 / 20 =
        // 0.
        EXPECT_EQ(page.value("pageCnt").toInt(), (c.total + c.pageRow - 1) / c.pageRow) << c.name;
        const QList<qint64> got = times(page);
        EXPECT_EQ(got.size(), c.rows) << c.name;
        // Compares only the leading times, as the row count is checked above. mid() shortens
        // itself when the page has too few rows, so that case fails the comparison without reading
        // past the end.
        EXPECT_EQ(got.mid(0, c.first.size()), c.first) << c.name;
    }
}

TEST_F(ModuleEvents, RowsAreShownThroughTheSanitiser)
{
    // The two sensitive details are treated differently: apiKey disappears with its key, while
    // note keeps its key and has its text replaced.
    event(7, QStringLiteral("antivirus"), QStringLiteral("antivirus.task_scan.skipped"), QStringLiteral("failure"), 10,
          QStringLiteral("module_config_missing"), QStringLiteral("alice"),
          QStringLiteral(R"({"file":"F000001","apiKey":"k","note":"my secret"})"));
    // Shares time 10 with the event before it, so only the id can order the two. Its type and
    // empty status must come out as the generic "module.event" and "unknown".
    event(7, QStringLiteral("archive"), QStringLiteral("archive.token.refresh"), QStringLiteral(""), 10);
    // Written past the schema's check: a key outside the catalogue and unparsable details.
    exec(QStringLiteral("PRAGMA ignore_check_constraints=ON"));
    event(7, QStringLiteral("Legacy"), QStringLiteral("legacy.thing"), QStringLiteral("done"), 5, {}, {},
          QStringLiteral("{bad"));
    // Restores the checks once the malformed row is in, so later writes on this connection are
    // held to the schema again.
    exec(QStringLiteral("PRAGMA ignore_check_constraints=OFF"));

    const QJsonArray rows = search({}).value("rows").toArray();
    ASSERT_EQ(rows.size(), 3);
    // Same second: the newer id comes first.
    EXPECT_EQ(rows[0].toObject(),
              (QJsonObject{{"moduleKey", "archive"},
                           {"moduleLabel", "归档能力"},
                           {"eventType", "module.event"},
                           {"status", "unknown"},
                           {"reasonCode", ""},
                           {"reasonText", "模块状态已记录，请联系管理员查看详情"},
                           {"actorUsername", ""},
                           {"details", QJsonObject()},
                           {"createdAt", 10}}));
    // Compares the whole object, so an extra field in the answer, such as the removed apiKey,
    // would fail as surely as a wrong value.
    EXPECT_EQ(rows[1].toObject(),
              (QJsonObject{{"moduleKey", "antivirus"},
                           {"moduleLabel", "病毒查杀"},
                           {"eventType", "antivirus.task_scan.skipped"},
                           {"status", "failure"},
                           {"reasonCode", "module_config_missing"},
                           {"reasonText", "模块运行配置不完整"},
                           {"actorUsername", "alice"},
                           {"details", QJsonObject{{"file", "F000001"}, {"note", "已隐藏敏感信息"}}},
                           {"createdAt", 10}}));
    // Without a catalogue entry the raw key serves as the label, and unparsable details become an
    // empty object without costing the row.
    EXPECT_EQ(rows[2].toObject().value("moduleLabel").toString(), QStringLiteral("Legacy"));
    EXPECT_EQ(rows[2].toObject().value("details").toObject(), QJsonObject());
}

TEST_F(ModuleEvents, RefusedScopeAndDatabaseFailuresAreErrors)
{
    QString err;
    int status = 0;
    EXPECT_EQ(service().eventsSearch(plainUser(), {}, &err, &status), QJsonObject());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);

    // With the table gone the count is the query that fails, hence the prefix expected below. Only
    // the start of the message is compared, as SQLite's own text follows it.
    exec(QStringLiteral("DROP TABLE module_audit_event"));
    EXPECT_EQ(service().eventsSearch(kivstest::tenantAdmin(1, 7, "corp7"), {}, &err, &status), QJsonObject());
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_event_count_failed:no such table"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

} // namespace
