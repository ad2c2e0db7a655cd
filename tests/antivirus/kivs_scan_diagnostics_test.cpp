// The administrators' scan record search: callers and tenants, request checks, filters, the
// terminal-conflict overwrite, the provider summary whitelist and the removed storage location.
#include "kivs_antivirus_fixture.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

using kivsavtest::ScanRecordDb;

// Runs adminScanDiagnostics against scan records inserted straight into the database and checks
// both what it refuses and what it returns. SetUp seeds the tenants, the task and the task file
// that the records refer to, after the base fixture has made the database usable. A test then adds
// rows through record(), whose return value is the scanId expected in the answers, and asks
// through search(), which builds a service from the current cfg for each call. Three callers, an
// administrator, a plain user of the same tenant and a platform administrator, share these
// helpers.
class ScanDiagnostics : public ScanRecordDb {
protected:
    void SetUp() override
    {
        ScanRecordDb::SetUp();
        // Both corps exist, but only corp9 has status 1, which is how the platform case gets
        // corp_not_found for it. corp8 belongs to a tenant other than the administrator's and
        // gives the forbidden case.
        exec("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(8, 'corp8', 'T8', 0, 1, 1),"
             " (9, 'corp9', 'T9', 1, 1, 1)");
        // Ids 11 and 21 are the defaults for task_pk and file_pk in record(), so a default scan
        // record resolves to this task and the file below. The task rows supply the 000011 and
        // node-b expected later.
        exec("INSERT INTO task(id, task_id, display_no, tenant_id, corp_id, local_node, src_node, dst_node, stage, status, "
             "created_at, updated_at) VALUES(11, 'TASK-11', '000011', 7, 'corp7', 'node-a', 'node-a', 'node-b', 'D', 'F', 1, "
             "1)");
        exec("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
             "created_at, updated_at) VALUES(21, 11, 'F000001', 'a', 1, 1, 1, X'00', 'D', 'F', 1, 1)");
        admin.userId = 1;
        admin.tenantId = 7;
        admin.corpId = QStringLiteral("corp7");
        admin.role = QStringLiteral("admin");
        // The copy has to follow the assignments to admin, because plain takes over tenant 7 and
        // corp7 and differs only in role and user id.
        plain = admin;
        plain.role = QStringLiteral("user");
        plain.userId = 2;
        // No tenant or corp is set for the platform caller, so its requests have to name a corpId;
        // without one the answer is missing_corp_id.
        platform.actorType = KivsActorType::Platform;
        platform.role = QStringLiteral("admin");
        platform.userId = 3;
        cfg.tenant.mode = KivsTenantMode::Multi;
    }

    qint64 record(const QVariantMap &values)
    {
        // The defaults describe one clean scan of the seeded task file. The storage key is filled
        // in on purpose, so that its absence from an answer shows that it was dropped and not that
        // it was empty.
        QVariantMap v{{"corp_id", "corp7"},  {"tenant_id", 7},         {"target_type", "task_file"},
                      {"target_id", "F000001"}, {"task_pk", 11},       {"file_pk", 21},
                      {"file_name", "dir/sub/a.txt"}, {"file_size", 10}, {"sha256", QString(64, 'a')},
                      {"status", "clean"},      {"storage_key", "tenant-7/secret/path"}, {"updated_at", 100},
                      {"policy_fingerprint", "fp"}, {"executor_node_id", "node-a"}, {"details_json", "{}"}};
        // Inserting an existing key replaces the default. A null QVariant therefore also replaces
        // it, which is how library rows lose the default task_pk 11 and file_pk 21.
        for (auto it = values.begin(); it != values.end(); ++it)
            v.insert(it.key(), it.value());
        return kivstest::insertRow(first->db(), "antivirus_scan_record", v);
    }

    QJsonObject search(const AuthUser &user, const QJsonObject &body, QString *err = nullptr, int *status = nullptr)
    {
        // The service gets real variables even when the test passes no pointers, so callers may
        // leave out the error and the status.
        QString e;
        int s = 0;
        const QJsonObject r = KivsAntivirusService(cfg, first->db()).adminScanDiagnostics(user, body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return r;
    }

    AuthUser admin, plain, platform;
};

TEST_F(ScanDiagnostics, RequestChecksAndCallers)
{
    // A page size may come as text with spaces around the number, but a fraction, a boolean or
    // null is refused and not rounded or defaulted. The corp8 case gets 403 while an unusable corp
    // named by the platform gets 404.
    struct Case {
        const char *name;
        AuthUser *user;
        QJsonObject body;
        int status;
        const char *error;
    } cases[] = {
        {"page size as spaced text", &admin, {{"pageRow", " 30 "}}, 200, ""},
        {"page size 0", &admin, {{"pageRow", 0}}, 400, "bad_page_row"},
        {"page size not numeric", &admin, {{"pageRow", "x"}}, 400, "bad_page_row"},
        {"page size fractional", &admin, {{"pageRow", 2.5}}, 400, "bad_page_row"},
        {"page size boolean", &admin, {{"pageRow", true}}, 400, "bad_page_row"},
        {"page size null", &admin, {{"pageRow", QJsonValue::Null}}, 400, "bad_page_row"},
        {"negative page", &admin, {{"pageIdx", -1}}, 400, "bad_page_idx"},
        {"page past 32 bits of offset", &admin, {{"pageIdx", 2147483647}, {"pageRow", 200}}, 200, ""},
        {"status alias in capitals", &admin, {{"scanStatus", "SERVICE_UNAVAILABLE"}}, 200, ""},
        {"unknown status", &admin, {{"scanStatus", "dirty"}}, 400, "bad_scan_status"},
        {"scan id 0", &admin, {{"scanId", 0}}, 400, "bad_scan_id"},
        {"scan id text", &admin, {{"scanId", "abc"}}, 400, "bad_scan_id"},
        {"from 0", &admin, {{"from", "0"}}, 400, "bad_time_range"},
        {"from unreadable", &admin, {{"fromAt", "later"}}, 400, "bad_time_range"},
        {"another tenant's corp", &admin, {{"corpId", "corp8"}}, 403, "forbidden"},
        {"plain user without the permission", &plain, {}, 403, "permission_denied"},
        {"platform without corp", &platform, {}, 400, "missing_corp_id"},
        {"platform with a disabled corp", &platform, {{"corpId", "corp9"}}, 404, "corp_not_found"},
        {"platform with a corp", &platform, {{"corpId", "corp7"}}, 200, ""},
    };
    // One row of the tenant is enough here, and the total at the end of the test counts exactly
    // this one.
    record({});
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject r = search(*c.user, c.body, &err, &status);
        EXPECT_EQ(status, c.status) << c.name << " " << err.toStdString();
        // Only the text before the first colon is compared, so an error may carry details after
        // its code.
        EXPECT_EQ(err.section(':', 0, 0), QLatin1String(c.error)) << c.name;
        // A refused request has to return an empty object, with no partial page beside the error.
        if (c.status != 200) {
            EXPECT_TRUE(r.isEmpty()) << c.name;
        }
    }
    // A page size above the limit is cut to 200, whereas 0 is refused in the table above.
    EXPECT_EQ(search(admin, {{"pageRow", 1000}}).value("pageRow").toInt(), 200);
    // 2147483647 times 200 is about 429 billion, more than 32 bits hold, so the offset needs
    // 64-bit arithmetic. The total still counts the one matching row, although the page lies far
    // past it.
    EXPECT_EQ(search(admin, {{"pageIdx", 2147483647}, {"pageRow", 200}}).value("total").toInt(), 1);
}

TEST_F(ScanDiagnostics, FiltersAsATableOfCases)
{
    // The three rows of tenant 7 have the times 100, 200 and 300, which makes the newest-first
    // order unambiguous.
    const qint64 clean = record({{"updated_at", 100}});
    // This row carries percent, underscore and backslash, the characters with a meaning in LIKE
    // patterns. As a pattern, T__1 would match the target id T%_1, so the empty result expected
    // for it shows that underscores are taken literally. Its target id is not F000001 either, yet
    // the file id filter finds it, through file_pk 21.
    const qint64 weird = record({{"status", "unavailable"}, {"reason_code", "clamav_connect_failed"},
                                 {"file_name", "50%_off\\x.txt"}, {"target_id", "T%_1"}, {"updated_at", 200},
                                 {"executor_node_id", "node-b"}, {"sha256", QString(64, 'c')}});
    const qint64 skipped = record({{"status", "skipped"}, {"updated_at", 300}, {"target_type", "library_file"},
                                   {"task_pk", QVariant()}, {"file_pk", QVariant()}, {"target_id", "L1"}});
    // The newest row of all belongs to tenant 8, so a missing tenant condition would put it at the
    // head of the unfiltered list.
    record({{"tenant_id", 8}, {"corp_id", "corp8"}, {"updated_at", 400}});
    // Second 150 lies between the rows at 100 and 200, so from keeps the two later rows and to
    // keeps the earliest.
    const QString iso = QDateTime::fromSecsSinceEpoch(150).toUTC().toString(Qt::ISODate);
    // When scanStatus is present it decides alone: an empty one switches the status filter off
    // even with status set to clean beside it.
    struct Case {
        const char *name;
        QJsonObject body;
        QList<qint64> expected;
    } cases[] = {
        {"all of the tenant, newest first", {}, {skipped, weird, clean}},
        {"status", {{"status", "clean"}}, {clean}},
        {"disabled reads skipped", {{"scanStatus", "disabled"}}, {skipped}},
        {"empty scanStatus beside status sets no filter", {{"scanStatus", ""}, {"status", "clean"}}, {skipped, weird, clean}},
        {"scan id", {{"scanId", QString::number(weird)}}, {weird}},
        {"executor node", {{"executorNodeId", "node-b"}}, {weird}},
        {"task by display number", {{"taskNo", "000011"}}, {weird, clean}},
        {"file id", {{"fileId", "F000001"}}, {weird, clean}},
        {"file name with a backslash", {{"fileName", "\\x"}}, {weird}},
        {"keyword with percent and underscore literally", {{"kw", "%_"}}, {weird}},
        {"keyword with underscore only matches literally", {{"kw", "T__1"}}, {}},
        {"admin reason", {{"diagnosticCode", "clamav_connect_failed"}}, {weird}},
        {"from as ISO with zone", {{"from", iso}}, {skipped, weird}},
        {"to as seconds", {{"toAt", "150"}}, {clean}},
        {"inverted range", {{"from", "250"}, {"to", "150"}}, {}},
    };
    for (const Case &c : cases) {
        QString err;
        const QJsonObject r = search(admin, c.body, &err);
        ASSERT_TRUE(err.isEmpty()) << c.name << " " << err.toStdString();
        QList<qint64> ids;
        for (const QJsonValue &v : r.value("rows").toArray())
            ids << v.toObject().value("scanId").toInteger();
        // Lists are compared, so the order of the rows counts as well as their presence.
        EXPECT_EQ(ids, c.expected) << c.name;
        // The total counts the rows left by the filter, for example 1 for status clean, and not
        // the three rows of the tenant.
        EXPECT_EQ(r.value("total").toInt(), c.expected.size()) << c.name;
    }
}

TEST_F(ScanDiagnostics, RowsAreEnrichedAndCarryNoStorageLocation)
{
    // The finish time gives this row a duration of 45 - 40 = 5, where the update time would have
    // given 10.
    const qint64 infected = record({{"status", "infected"}, {"updated_at", 50}, {"scan_started_at", 40},
                                    {"scan_finished_at", 45}, {"reason_code", "virus_signature_detected"}});
    // A later clean result for the same file contradicts the infected one. Having no finish time,
    // it is measured to its update time: 130 - 100 = 30.
    const qint64 clean = record({{"updated_at", 130}, {"scan_started_at", 100},
                                 {"details_json", R"({"engineVersion":"1.0","contentHash":"x","bytes":10})"}});
    const qint64 library = record({{"status", "error"}, {"target_type", "library_file"}, {"task_pk", QVariant()},
                                   {"file_pk", QVariant()}, {"target_id", "L9"}, {"updated_at", 90},
                                   {"scan_started_at", 100}});
    QHash<qint64, QJsonObject> rows;
    for (const QJsonValue &v : search(admin, {}).value("rows").toArray())
        rows.insert(v.toObject().value("scanId").toInteger(), v.toObject());
    // The count has to hold before the lookups below, since value() on a missing id returns an
    // empty object without complaint.
    ASSERT_EQ(rows.size(), 3);
    for (const QJsonObject &r : rows) {
        EXPECT_FALSE(r.contains("storageKey"));
        EXPECT_EQ(r.value("corpId").toString(), "corp7");
    }
    const QJsonObject c = rows.value(clean);
    // The stored status is clean. The answer turns it into an error and keeps the stored value in
    // providerStatus, with the earlier infected scan named as the reason for the conflict.
    EXPECT_EQ(c.value("status").toString(), "error");
    EXPECT_EQ(c.value("reasonCode").toString(), "virus_scan_terminal_conflict");
    EXPECT_EQ(c.value("publicReasonCode").toString(), "virus_scan_error");
    EXPECT_TRUE(c.value("terminalConflict").toBool());
    EXPECT_EQ(c.value("previousScanId").toInteger(), infected);
    EXPECT_EQ(c.value("previousStatus").toString(), "infected");
    EXPECT_EQ(c.value("providerStatus").toString(), "clean");
    EXPECT_TRUE(c.value("retryable").toBool());
    EXPECT_EQ(c.value("durationSeconds").toInt(), 30);
    // Only the last part of the stored dir/sub/a.txt is shown.
    EXPECT_EQ(c.value("fileName").toString(), "a.txt");
    const QJsonObject summary = c.value("providerSummary").toObject();
    EXPECT_EQ(summary.value("engineVersion").toString(), "1.0");
    EXPECT_EQ(summary.value("bytes").toInt(), 10);
    // contentHash was in the stored details, but only whitelisted keys pass. terminalConflict goes
    // the other way: it was not stored and is added to the summary.
    EXPECT_FALSE(summary.contains("contentHash"));
    EXPECT_TRUE(summary.value("terminalConflict").toBool());
    EXPECT_EQ(c.value("taskId").toString(), "TASK-11");
    EXPECT_EQ(c.value("displayNo").toString(), "000011");
    EXPECT_EQ(c.value("dstNode").toString(), "node-b");
    EXPECT_EQ(c.value("fileId").toString(), "F000001");

    const QJsonObject i = rows.value(infected);
    EXPECT_EQ(i.value("status").toString(), "infected");
    EXPECT_FALSE(i.value("retryable").toBool());
    EXPECT_EQ(i.value("durationSeconds").toInt(), 5);
    // This row's details are an empty object, and then the summary is left out altogether.
    EXPECT_FALSE(i.contains("providerSummary"));

    const QJsonObject l = rows.value(library);
    // The stored target id L9 does not appear: libraryFileId reads as empty and targetId shows the
    // target type in its place.
    EXPECT_EQ(l.value("libraryFileId").toString(), "");
    EXPECT_EQ(l.value("targetId").toString(), "library_file");
    // 90 - 100 would be negative, so the field is absent and not 0.
    EXPECT_FALSE(l.contains("durationSeconds")) << "updated before it started";
    EXPECT_FALSE(l.contains("taskId"));
}

} // namespace
