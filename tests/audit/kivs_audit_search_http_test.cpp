// The audit, alert and crypto-diagnostics routes over real HTTP against the started server, and
// the alert evaluation on the server's background-jobs thread.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QDateTime>

#include <gtest/gtest.h>

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::ServerLauncher;

// Posts to each path twice, once with no Authorization header and once with a made-up bearer
// token, and expects 401 both times. Only the refusal is checked, so the bodies need not be valid
// requests for the route behind it. A further route is covered only once its path is in the list.
TEST(AuditRoutesHttp, RegisteredBehindTheRequestGate)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    HttpClient client(server.host(), server.port());
    const char *paths[] = {
        "/api/v2/audit-reporting/audit-logs/search",    "/api/v2/audit-reporting/audit-logs/read",
        "/api/v2/audit-reporting/alert-policies/read",  "/api/v2/audit-reporting/alert-policies/update",
        "/api/v2/audit-reporting/alert-events/search",  "/api/v2/admin/crypto/provider-diagnostics/search",
        "/api/v2/policies/policy-rules/search",         "/api/v2/policies/policy-rules/create",
        "/api/v2/policies/policy-rules/update",         "/api/v2/policies/policy-rules/delete",
        "/api/v2/policies/policy-rules/enable",         "/api/v2/policies/policy-rules/reorder",
        "/api/v2/policies/policy-rules/preview",        "/api/v2/policies/policy-rules/read-catalog",
    };
    for (const char *path : paths) {
        const HttpReply anonymous = client.request("POST", path, {{"Content-Type", "application/json"}}, "{}");
        // Without a reply the status and error code mean nothing, so a transport failure ends the
        // test here instead of showing up as wrong codes.
        ASSERT_TRUE(anonymous.ok) << path << anonymous.error.toStdString();
        EXPECT_EQ(anonymous.status, 401) << path;
        EXPECT_EQ(errOf(anonymous), QStringLiteral("missing_bearer")) << path;
        const HttpReply forged = client.request("POST", path,
                                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer nope"}},
                                                "{\"pageRow\":0}");
        EXPECT_EQ(forged.status, 401) << path;
    }
    // Policy-rule routes take GET as well; the audit search only POST.
    EXPECT_EQ(client.get("/api/v2/policies/policy-rules/read-catalog").status, 401);
    // This GET must not be answered with 401; which other status comes back is left open.
    EXPECT_NE(client.get("/api/v2/audit-reporting/audit-logs/search").status, 401);
}

TEST(AlertEvaluationHttp, BackgroundJobsRaiseOnceAndNotAgainAfterRestart)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    // Records of the last hour: older ones would fall to the scheduled audit retention (365 days)
    // before the alert evaluator reads them.
    const qint64 base = QDateTime::currentSecsSinceEpoch() - 3600;
    // Declared outside the blocks because the sign-in inserted after the restart needs the same
    // tenant id.
    qint64 tenant = 0;
    {
        const kivstest::DbFile h(server.dbPath(), 5000);
        tenant = kivstest::scalar(h.db(), QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-test'"));
        // The tenant may already exist in the started server's database, so it is inserted only
        // when the lookup gives no usable id, and the generated id is then read back.
        if (tenant < 1) {
            kivstest::exec(h.db(), QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at)"
                                  " VALUES('corp-test','T',0,0,0)"));
            tenant = kivstest::scalar(h.db(), QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-test'"));
        }
        ASSERT_GT(tenant, 0);
        kivstest::exec(h.db(), QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at)"
                              " VALUES(77,'corp-test',%1,'walker',0,0)").arg(tenant));
        // QString::arg fills the lowest-numbered marker still left, so the chained calls must come
        // in the order tenant, address, time.
        const QString ins = QStringLiteral(
            "INSERT INTO audit_event(event_type, corp_id, tenant_id, user_id, username, source_ip, status, created_at)"
            " VALUES('login.session_issued','corp-test',%1,77,'walker','%2','success',%3)");
        // The two 192.168.5.x sources differ only in the last octet and lie 100 seconds apart. The
        // checks below expect a single alert row for all three sign-ins, not one per address.
        kivstest::exec(h.db(), ins.arg(tenant).arg(QStringLiteral("10.1.2.3")).arg(base + 1000));
        kivstest::exec(h.db(), ins.arg(tenant).arg(QStringLiteral("192.168.5.9")).arg(base + 2000));
        kivstest::exec(h.db(), ins.arg(tenant).arg(QStringLiteral("192.168.5.7")).arg(base + 2100));
        // The run once a second works the trail off: one alert with two occurrences.
        ASSERT_TRUE(kivstest::waitUntil([&] {
            // Waits for the cursor, not for the alert, so the counts below are not read while
            // records are still pending. MAX(id) is queried again at each poll, so audit records
            // the server adds meanwhile have to be passed too.
            return kivstest::scalar(h.db(), QStringLiteral("SELECT last_audit_event_id >= (SELECT MAX(id) FROM audit_event)"
                                           " FROM audit_alert_cursor")) == 1;
        }, 15000, 50)) << server.output().toStdString();
        EXPECT_EQ(kivstest::scalar(h.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_event")), 1);
        EXPECT_EQ(kivstest::scalar(h.db(), QStringLiteral("SELECT occurrence_count FROM audit_alert_event")), 2);
    }
    // The same launcher is started again, and the expected count of 3 further down relies on the
    // alert and cursor rows outliving the stop.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    {
        const kivstest::DbFile h(server.dbPath(), 5000);
        // A new record after the restart: the old ones are not examined again.
        kivstest::exec(h.db(), QStringLiteral("INSERT INTO audit_event(event_type, corp_id, tenant_id, user_id, username, source_ip,"
                              " status, created_at) VALUES('login.session_issued','corp-test',%1,77,'walker',"
                              "'192.168.5.8','success',%2)").arg(tenant).arg(base + 2200));
        // The insert comes before this wait, so the cursor has to move past the new sign-in before
        // the counts are read.
        ASSERT_TRUE(kivstest::waitUntil([&] {
            return kivstest::scalar(h.db(), QStringLiteral("SELECT last_audit_event_id >= (SELECT MAX(id) FROM audit_event)"
                                           " FROM audit_alert_cursor")) == 1;
        }, 15000, 50));
        EXPECT_EQ(kivstest::scalar(h.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_event")), 1);
        // The new sign-in raises the count from 2 to 3 on the existing alert. Counting the earlier
        // sign-ins again would push it above 3.
        EXPECT_EQ(kivstest::scalar(h.db(), QStringLiteral("SELECT occurrence_count FROM audit_alert_event")), 3);
        // The audit trail gets its own record when the alert is raised, and none for the later
        // occurrence or for the restart.
        EXPECT_EQ(kivstest::scalar(h.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='alert.created'")), 1);
    }
}
