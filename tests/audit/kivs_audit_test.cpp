/*
 * Checks how audit events are classified, completed, length-limited and refused, and how a
 * finished user operation turns into one audit row. The classification tests call free functions
 * on an event in memory, while the writer tests pass an event through KivsAuditService into the
 * database of a PolicyDb and read the stored columns back. The user-operation tests enter one step
 * earlier, with a request, a response and an HTTP status, and expect the same kind of row.
 * Expected tenant ids rest on the fixture: corp-a is tenant 1, corp-off is the disabled tenant 2
 * and corp-b is tenant 3. A test that writes builds its own PolicyDb, so row counts start at zero
 * and a dropped table stays within that test.
 */
#include "audit/kivs_audit.h"
#include "audit/kivs_audit_user_operation.h"
#include "support/kivs_policy_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

namespace {

// Recomputes an expected fingerprint from its readable source text, so a failing test shows which
// text was meant to be hashed. toHex() gives lowercase digits, and the comparisons are
// case-sensitive.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Leaves the corp empty on purpose: a writer test has to name one itself or rely on the configured
// corp.
AuditEvent event(const char *type, const char *actionKey = nullptr)
{
    AuditEvent e;
    e.eventType = QString::fromUtf8(type);
    if (actionKey)
        e.actionKey = QString::fromUtf8(actionKey);
    return e;
}

// The last row written, as a map of column to value.
QVariantMap lastRow(QSqlDatabase db)
{
    QSqlQuery q(db);
    // The check is EXPECT because ASSERT can only be used in a function returning void. Ordering
    // by id makes "last" mean the newest insert, whatever its timestamp.
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT * FROM audit_event ORDER BY id DESC LIMIT 1")));
    QVariantMap row;
    // An empty table gives an empty map, in which a looked-up column is an invalid QVariant that
    // also reports isNull(). A test of a NULL column therefore needs a check of some real value
    // beside it to prove that a row was there.
    if (!q.next())
        return row;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        row.insert(rec.fieldName(i), q.value(i));
    return row;
}

// COUNT(*) yields one row even for an empty table, so next() has a value to land on and the result
// is 0.
int rowCount(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    q.next();
    return q.value(0).toInt();
}

} // namespace

// For "user.operation" the action key decides: policy.create gives sensitive, role.create gives
// restricted. A level given by the caller is trimmed and lowercased first, so "  Sensitive " lifts
// task.cancel from normal to sensitive. An unknown word such as "secret-level" is ignored and the
// derived level stands.
TEST(AuditClassification, SensitivityFollowsEventTypeActionKeyAndCallerLevel)
{
    // A null action or given means that the event field is left unset, which is a different case
    // from setting it to an empty text.
    struct Case {
        const char *type;
        const char *action;
        const char *given;
        const char *want;
    } cases[] = {
        {"credential.password.changed", nullptr, nullptr, "restricted"},
        {"login.session_issued", nullptr, nullptr, "sensitive"},
        {"task.cancel", nullptr, nullptr, "normal"},
        {"user.operation", "policy.create", nullptr, "sensitive"},
        {"user.operation", "role.create", nullptr, "restricted"},
        {"user.operation", "approval.decide", nullptr, "sensitive"},
        {"task.cancel", nullptr, "  Sensitive ", "sensitive"},
        {"task.cancel", nullptr, "RESTRICTED", "restricted"},
        {"credential.password.changed", nullptr, "normal", "restricted"}, // "normal" is derived over
        {"task.cancel", nullptr, "secret-level", "normal"},
    };
    for (const Case &c : cases) {
        AuditEvent e = event(c.type, c.action);
        if (c.given)
            e.sensitivityLevel = QString::fromUtf8(c.given);
        // Converting to std::string makes this a comparison of contents with the C string, not of
        // pointers.
        EXPECT_EQ(kivsAuditSensitivityLevel(e).toStdString(), c.want) << c.type << " " << (c.action ? c.action : "");
    }
}

// Shows the order of precedence: a valid given category first, then a task id on the event, then
// the prefix of the event type. The prefix is matched without regard to case, as
// "Download.Started" shows.
TEST(AuditClassification, CategoryFromGivenValueTargetsOrEventTypePrefix)
{
    AuditEvent given = event("login.failed");
    given.eventCategory = QStringLiteral(" TRANSFER ");
    EXPECT_EQ(kivsAuditEventCategory(given), QStringLiteral("transfer"));

    // The type alone would give "system", as the plain login.failed below does; the task id is
    // what moves it to "transfer".
    AuditEvent withTask = event("login.failed");
    withTask.taskId = QStringLiteral(" T1 ");
    EXPECT_EQ(kivsAuditEventCategory(withTask), QStringLiteral("transfer"));

    EXPECT_EQ(kivsAuditEventCategory(event("Download.Started")), QStringLiteral("transfer"));
    EXPECT_EQ(kivsAuditEventCategory(event("antivirus.scan")), QStringLiteral("transfer"));
    EXPECT_EQ(kivsAuditEventCategory(event("login.failed")), QStringLiteral("system"));

    // "other" is not an accepted category, so it is dropped rather than stored, and task.cancel is
    // classified by its type.
    AuditEvent bogus = event("task.cancel");
    bogus.eventCategory = QStringLiteral("other");
    EXPECT_EQ(kivsAuditEventCategory(bogus), QStringLiteral("transfer"));
}

// A given fingerprint is only trimmed and lowercased, never hashed again. Otherwise the trimmed
// ids are joined in a fixed order, task before file, and the result is hashed; changing the
// labels, the separator or the order would change the fingerprint of the same target.
TEST(AuditClassification, TargetFingerprintHashesTaskAndFileOrKeepsGivenValue)
{
    AuditEvent given = event("x");
    given.targetFingerprint = QStringLiteral(" ABCDEF ");
    EXPECT_EQ(kivsAuditTargetFingerprint(given), QStringLiteral("abcdef"));

    AuditEvent both = event("x");
    both.taskId = QStringLiteral("T1");
    both.fileId = QStringLiteral(" F2 ");
    EXPECT_EQ(kivsAuditTargetFingerprint(both), sha256Hex(QStringLiteral("task=T1|file=F2")));

    // With no task the text is "file=F2", without an empty "task=" part or a leading separator.
    AuditEvent fileOnly = event("x");
    fileOnly.fileId = QStringLiteral("F2");
    EXPECT_EQ(kivsAuditTargetFingerprint(fileOnly), sha256Hex(QStringLiteral("file=F2")));

    // With no target at all the result is empty, not the hash of an empty text; the writer stores
    // this as NULL.
    EXPECT_TRUE(kivsAuditTargetFingerprint(event("x")).isEmpty());
}

// Feeds the writer a record with gaps and stray blanks, then checks that each column was trimmed,
// filled from defaults or the configuration, or left NULL.
TEST(AuditWriter, WritesCompletedAndClassifiedRecord)
{
    PolicyDb db;
    KivsAuditService audit(db.config, db.db());
    AuditEvent e = event("  task.cancel ");
    e.corpId = QStringLiteral("corp-a");
    // A severity of blanks counts as missing and becomes "info".
    e.severity = QStringLiteral("   ");
    e.taskId = QStringLiteral("T1");
    // User id 0 stands for no user and must be stored as NULL, while the username beside it is
    // still kept.
    e.userId = 0;
    e.username = QStringLiteral("alice");
    e.sourceIp = QString(""); // set but empty: stored as empty text
    e.requestIdentity = QStringLiteral(" rid-1 ");
    QString err;
    ASSERT_TRUE(audit.writeAuditEvent(e, &err)) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());

    const QVariantMap row = lastRow(db.db());
    EXPECT_EQ(row["event_type"].toString(), QStringLiteral("task.cancel"));
    EXPECT_EQ(row["severity"].toString(), QStringLiteral("info"));
    EXPECT_EQ(row["corp_id"].toString(), QStringLiteral("corp-a"));
    // The event carries no tenant id, so this 1 was looked up from corp-a.
    EXPECT_EQ(row["tenant_id"].toLongLong(), 1);
    EXPECT_EQ(row["node_id"].toString(), QStringLiteral("node-test"));
    EXPECT_TRUE(row["user_id"].isNull());
    EXPECT_EQ(row["username"].toString(), QStringLiteral("alice"));
    // Together with the file_id check below, this keeps two cases apart: a text set to empty is
    // stored as empty text, while one never set is stored as NULL.
    EXPECT_FALSE(row["source_ip"].isNull());
    EXPECT_TRUE(row["file_id"].isNull());
    EXPECT_TRUE(row["action_key"].isNull());
    EXPECT_EQ(row["event_category"].toString(), QStringLiteral("transfer"));
    EXPECT_EQ(row["sensitivity_level"].toString(), QStringLiteral("normal"));
    EXPECT_EQ(row["target_fingerprint"].toString(), sha256Hex(QStringLiteral("task=T1")));
    EXPECT_EQ(row["request_identity"].toString(), QStringLiteral("rid-1"));
    // An event without details still stores a valid JSON object, so a reader can parse the column
    // without a special case.
    EXPECT_EQ(row["details_json"].toString(), QStringLiteral("{}"));
    EXPECT_GT(row["created_at"].toLongLong(), 1700000000);
}

TEST(AuditWriter, DetailsAreCompactWithSortedKeysAndNoFingerprintIsNull)
{
    PolicyDb db;
    AuditEvent e = event("login.failed");
    e.corpId = QStringLiteral("corp-a");
    e.userId = 7;
    // "zeta" is listed first but must come out second, because QJsonObject keeps its keys sorted.
    // The blank inside "a b" shows that compact output removes space between tokens only, not
    // within values.
    e.details = QJsonObject{{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), QStringLiteral("a b")}};
    // No error pointer is passed here, so the writer has to accept its absence.
    ASSERT_TRUE(KivsAuditService(db.config, db.db()).writeAuditEvent(e));
    const QVariantMap row = lastRow(db.db());
    EXPECT_EQ(row["details_json"].toString(), QStringLiteral("{\"alpha\":\"a b\",\"zeta\":1}"));
    EXPECT_EQ(row["user_id"].toLongLong(), 7);
    EXPECT_TRUE(row["target_fingerprint"].isNull());
    EXPECT_EQ(row["sensitivity_level"].toString(), QStringLiteral("sensitive"));
}

// Outside texts (a user name from a refused sign-in, an address, strings inside the details at
// any depth) are cut to a bounded length and marked, so one record stays small.
TEST(AuditWriter, OutsideTextsAreCappedAndMarked)
{
    PolicyDb db;
    const QString huge(100000, QLatin1Char('u'));
    AuditEvent e = event("login.failed");
    e.corpId = QStringLiteral("corp-a");
    e.username = huge;
    e.sourceIp = huge;
    e.errorCode = huge;
    // The long text sits both at the top level and inside an array in an object, so the cut has to
    // recurse. The number 5 and the short text must come through unchanged.
    e.details = QJsonObject{{QStringLiteral("username"), huge},
                            {QStringLiteral("nested"), QJsonObject{{QStringLiteral("list"), QJsonArray{huge, 5}}}},
                            {QStringLiteral("short"), QStringLiteral("kept")}};
    ASSERT_TRUE(KivsAuditService(db.config, db.db()).writeAuditEvent(e));
    const QVariantMap row = lastRow(db.db());
    // The marker gives the length of the whole original text, not of the removed part: 100000
    // here, although the first kKivsAuditTextLimit characters are still present.
    const QString cut = QString(kKivsAuditTextLimit, QLatin1Char('u')) + QStringLiteral("...[cut 100000 chars]");
    for (const char *column : {"username", "source_ip", "error_code"}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(row[QLatin1String(column)].toString(), cut);
    }
    // Parsing the column again proves that the strings were cut one by one before serialising;
    // cutting the finished JSON text would have left it unparsable.
    const QJsonObject details = QJsonDocument::fromJson(row["details_json"].toString().toUtf8()).object();
    EXPECT_EQ(details.value(QStringLiteral("username")).toString(), cut);
    const QJsonArray list = details.value(QStringLiteral("nested")).toObject().value(QStringLiteral("list")).toArray();
    EXPECT_EQ(list.at(0).toString(), cut);
    EXPECT_EQ(list.at(1).toInt(), 5);
    EXPECT_EQ(details.value(QStringLiteral("short")).toString(), QStringLiteral("kept"));

    // A text of exactly the limit is kept whole.
    const QString limit(kKivsAuditTextLimit, QLatin1Char('v'));
    EXPECT_EQ(kivsAuditCappedText(limit), limit);

    // A character of two UTF-16 units across the limit goes whole, never half of it.
    const QString file = QString::fromUtf8("\xF0\x9F\x93\x84"); // a document emoji
    // The emoji takes the last unit within the limit and the first one beyond it. A cut at the
    // limit would leave half a surrogate pair, so the kept part ends one unit earlier. The marker
    // then reports the full size, limit - 1 + 2 + 100 = limit + 101.
    const QString across = QString(kKivsAuditTextLimit - 1, QLatin1Char('w')) + file + QString(100, QLatin1Char('x'));
    EXPECT_EQ(kivsAuditCappedText(across),
              QString(kKivsAuditTextLimit - 1, QLatin1Char('w')) + QStringLiteral("...[cut %1 chars]").arg(across.size()));
    // Here the emoji ends exactly at the limit, and only the final "x" makes the text too long.
    // The pair must be kept, which shows that the cut steps back only when it would split a
    // character.
    const QString within = QString(kKivsAuditTextLimit - 2, QLatin1Char('w')) + file + QStringLiteral("x");
    EXPECT_TRUE(kivsAuditCappedText(within).startsWith(QString(kKivsAuditTextLimit - 2, QLatin1Char('w')) + file));
}

// A refusal has to leave a code in err and no row in the table. A disabled tenant and an unknown
// corp give the same code, so a caller can't tell them apart.
TEST(AuditWriter, RefusesIncompleteRecordsAndWritesNothing)
{
    PolicyDb db;
    struct Case {
        const char *name;
        AuditEvent e;
        const char *code;
    };
    // The type is trimmed before it is checked, so blanks alone count as missing. The corp is
    // valid, which leaves the type as the only reason to refuse.
    AuditEvent blank = event("   ");
    blank.corpId = QStringLiteral("corp-a");
    AuditEvent disabled = event("login.failed");
    disabled.corpId = QStringLiteral("corp-off");
    AuditEvent unknown = event("login.failed");
    unknown.corpId = QStringLiteral("corp-zz");
    const Case cases[] = {
        {"blank type", blank, "missing_event_type"},
        {"disabled tenant", disabled, "corp_not_found"},
        {"unknown corp", unknown, "corp_not_found"},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_FALSE(KivsAuditService(db.config, db.db()).writeAuditEvent(c.e, &err)) << c.name;
        EXPECT_EQ(err.toStdString(), c.code) << c.name;
    }
    // Counted after all the cases, so a row written by any of them in spite of its refusal would
    // show up here.
    EXPECT_EQ(rowCount(db.db()), 0);

    // A positive tenant id needs no lookup, so a disabled tenant's corp is written.
    disabled.tenantId = 2;
    EXPECT_TRUE(KivsAuditService(db.config, db.db()).writeAuditEvent(disabled));
    EXPECT_EQ(rowCount(db.db()), 1);
}

// A record of no tenant is filed under the configured one even while that tenant is disabled:
// the platform administrators' sign-ins and changes are never silenced by it.
TEST(AuditWriter, ARecordOfNoTenantIsKeptWhileTheConfiguredTenantIsDisabled)
{
    PolicyDb db;
    // Only the configured corp changes. The copy still works on the same database, where corp-off
    // is disabled.
    KivsConfig offConfigured = db.config;
    offConfigured.tenant.corpId = QStringLiteral("corp-off");
    QString err;
    ASSERT_TRUE(KivsAuditService(offConfigured, db.db()).writeAuditEvent(event("login.session_issued"), &err))
        << err.toStdString();
    const QVariantMap row = lastRow(db.db());
    EXPECT_EQ(row["corp_id"].toString(), QStringLiteral("corp-off"));
    EXPECT_EQ(row["tenant_id"].toLongLong(), 2);
    // A record that names the disabled corp itself is still not written.
    AuditEvent named = event("login.failed");
    named.corpId = QStringLiteral("corp-off");
    EXPECT_FALSE(KivsAuditService(offConfigured, db.db()).writeAuditEvent(named, &err));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
}

// Corp and node normally fall back to the configuration, so both fallbacks are removed to reach
// the two errors.
TEST(AuditWriter, MissingCorpAndNodeWithoutConfiguration)
{
    PolicyDb db;
    KivsConfig bare = db.config;
    bare.tenant.corpId.clear();
    bare.nodeId.clear();
    QString err;
    // Both values are missing here, and the corp is the one reported, so it is checked before the
    // node. The second write supplies a corp and thereby gets as far as the node error.
    EXPECT_FALSE(KivsAuditService(bare, db.db()).writeAuditEvent(event("login.failed"), &err));
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    AuditEvent e = event("login.failed");
    e.corpId = QStringLiteral("corp-a");
    EXPECT_FALSE(KivsAuditService(bare, db.db()).writeAuditEvent(e, &err));
    EXPECT_EQ(err, QStringLiteral("missing_node_id"));
}

// The writer must take part in the transaction its caller has opened. If it committed by itself,
// the row would survive the ROLLBACK and record a change that was undone.
TEST(AuditWriter, InsertFailureIsReportedAndRowGoesWithCallersRollback)
{
    PolicyDb db;
    AuditEvent e = event("login.failed");
    e.corpId = QStringLiteral("corp-a");
    ASSERT_TRUE(kivspolicytest::exec(db.db(), QStringLiteral("BEGIN IMMEDIATE")));
    ASSERT_TRUE(KivsAuditService(db.config, db.db()).writeAuditEvent(e));
    ASSERT_TRUE(kivspolicytest::exec(db.db(), QStringLiteral("ROLLBACK")));
    EXPECT_EQ(rowCount(db.db()), 0);

    // The event is the one written successfully above, so the missing table is the only possible
    // cause of the failure.
    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE audit_event"));
    QString err;
    EXPECT_FALSE(KivsAuditService(db.config, db.db()).writeAuditEvent(e, &err));
    // Only the prefix is fixed; what follows the colon is left open, so code that reacts to this
    // error should match the prefix alone.
    EXPECT_TRUE(err.startsWith(QStringLiteral("audit_insert_failed:"))) << err.toStdString();
}

// ---------------------------------------------------------------- user-operation record

TEST(UserOperationTarget, StableValuesAndDottedPaths)
{
    // The ids array mixes repeats, a number and a text of the same digits, and a nested array.
    // Flattened, turned into text, deduplicated and sorted it becomes 1, 2, 3, B, b.
    const QJsonObject obj = QJsonDocument::fromJson(
        R"({"ids":[3,1,3,"1",[2,"b","B"]],"n":12,"f":2.5,"s":"  x  ","blank":"  ","sel":{"userIds":[10,9]},"flat":5})")
                                .object();
    // Sorting is by text and not by number, so "10" comes before "9", and capitals come before
    // small letters. A blank text gives no value at all, and 2.5 gives "0" because it is not a
    // whole number.
    struct Case {
        const char *path;
        QStringList want;
    } cases[] = {
        {"ids", {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("B"), QStringLiteral("b")}},
        {"n", {QStringLiteral("12")}},
        {"f", {QStringLiteral("0")}},
        {"s", {QStringLiteral("x")}},
        {"blank", {}},
        {"sel.userIds", {QStringLiteral("10"), QStringLiteral("9")}},
        {"flat.inner", {}},
        {"missing", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stableValues(dottedValue(obj, QString::fromLatin1(c.path))), c.want) << c.path;
    // Stepping into a number gives a JSON null, not an undefined value.
    EXPECT_TRUE(dottedValue(obj, QStringLiteral("flat.inner")).isNull());
    // Empty path segments are skipped, so a path made only of dots selects the whole object.
    EXPECT_EQ(dottedValue(obj, QStringLiteral("..")).toObject(), obj);
}

// Each field is looked up separately, first in the request and then in the response, and the parts
// follow the order of the field list.
TEST(UserOperationTarget, RequestWinsOverResponseAndBlanksFallThrough)
{
    const QString fields = QStringLiteral("taskId,id");
    // The false under "id" does not count as a value, and the response has no "id" either, so the
    // field is left out of the hashed text.
    const QJsonObject req{{QStringLiteral("taskId"), QStringLiteral("  T-9 ")}, {QStringLiteral("id"), false}};
    const QJsonObject resp{{QStringLiteral("taskId"), QStringLiteral("T-other")}};
    EXPECT_EQ(kivsUserOperationTargetFingerprint(QStringLiteral("transfer.send"), fields, req, resp),
              sha256Hex(QStringLiteral("transfer.send|taskId=T-9")));

    // An empty text and a null both fall through to the response. This is how a create request,
    // which can't know its new id yet, still names its target.
    const QJsonObject emptyReq{{QStringLiteral("taskId"), QStringLiteral("")}, {QStringLiteral("id"), QJsonValue()}};
    const QJsonObject created{{QStringLiteral("taskId"), QStringLiteral("T-new")}, {QStringLiteral("id"), 5}};
    EXPECT_EQ(kivsUserOperationTargetFingerprint(QStringLiteral("transfer.send"), fields, emptyReq, created),
              sha256Hex(QStringLiteral("transfer.send|taskId=T-new|id=5")));

    // A number and a text of the same digits name the same target.
    EXPECT_EQ(kivsUserOperationTargetFingerprint(QStringLiteral("a.b"), QStringLiteral("id"),
                                                 QJsonObject{{QStringLiteral("id"), 42}}, {}),
              kivsUserOperationTargetFingerprint(QStringLiteral("a.b"), QStringLiteral("id"),
                                                 QJsonObject{{QStringLiteral("id"), QStringLiteral("42")}}, {}));
    // With no field found the result is empty, not a hash of the action key alone, which would
    // make unrelated operations look like the same target.
    EXPECT_TRUE(kivsUserOperationTargetFingerprint(QStringLiteral("a.b"), QStringLiteral("x"), {}, {}).isEmpty());
}

TEST(UserOperationRecord, StatusSeverityErrorCodeAndCategory)
{
    PolicyDb db;
    AuthUser user;
    user.userId = 11;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    user.username = QStringLiteral("alice");
    // Statuses 400 and 429 are stored as denied and 500 as failed, all three with severity
    // warning. The error code is the text before the first colon: "policy_rate_limited:1200" is
    // stored as "policy_rate_limited".
    struct Case {
        const char *action;
        int status;
        const char *error;
        const char *wantStatus;
        const char *wantSeverity;
        const char *wantCode;
        const char *wantCategory;
        const char *wantLevel;
    } cases[] = {
        {"transfer.send", 200, "", "success", "info", "", "transfer", "sensitive"},
        {"share.create", 400, "bad_input", "denied", "warning", "bad_input", "system", "sensitive"},
        {"role.update", 429, "policy_rate_limited:1200", "denied", "warning", "policy_rate_limited", "system", "restricted"},
        {"file.library.delete", 500, "db_failed:disk I/O error", "failed", "warning", "db_failed", "transfer", "sensitive"},
    };
    for (const Case &c : cases) {
        KivsUserOperation operation;
        operation.user = user;
        operation.path = QStringLiteral("/api/v2/x");
        operation.clientAddress = QStringLiteral("10.1.2.3");
        operation.requestIdentity = QStringLiteral("rid");
        // The task id reaches the fingerprint only. It does not turn the category into "transfer",
        // since share.create with the same request stays "system".
        operation.request = QJsonObject{{QStringLiteral("taskId"), QStringLiteral("T1")}};
        operation.httpStatus = c.status;
        operation.errorText = QString::fromLatin1(c.error);
        QString err;
        ASSERT_TRUE(kivsWriteUserOperationRecord(db.config, db.db(), QString::fromLatin1(c.action),
                                                 QStringLiteral("taskId,id"), operation, &err))
            << err.toStdString();
        const QVariantMap row = lastRow(db.db());
        EXPECT_EQ(row["event_type"].toString(), QStringLiteral("user.operation"));
        EXPECT_EQ(row["status"].toString().toStdString(), c.wantStatus) << c.action;
        EXPECT_EQ(row["severity"].toString().toStdString(), c.wantSeverity) << c.action;
        EXPECT_EQ(row["error_code"].toString().toStdString(), c.wantCode) << c.action;
        // Success stores an empty error code, not NULL.
        EXPECT_FALSE(row["error_code"].isNull()) << c.action;
        EXPECT_EQ(row["event_category"].toString().toStdString(), c.wantCategory) << c.action;
        EXPECT_EQ(row["sensitivity_level"].toString().toStdString(), c.wantLevel) << c.action;
        EXPECT_EQ(row["action_key"].toString().toStdString(), c.action);
        EXPECT_EQ(row["user_id"].toLongLong(), 11);
        EXPECT_EQ(row["source_ip"].toString(), QStringLiteral("10.1.2.3"));
        // The hashed text starts with the action key, so two actions on the same task get
        // different fingerprints.
        EXPECT_EQ(row["target_fingerprint"].toString(),
                  sha256Hex(QString::fromLatin1(c.action) + QStringLiteral("|taskId=T1")));
        // The details hold just the status and the path; neither the request body nor the full
        // error text is copied into them.
        EXPECT_EQ(row["details_json"].toString(),
                  QStringLiteral("{\"httpStatus\":%1,\"path\":\"/api/v2/x\"}").arg(c.status));
    }
}

TEST(UserOperationRecord, NoActionKeyWritesNothingAndUserWithoutTenantResolvesFromCorp)
{
    PolicyDb db;
    AuthUser user;
    user.corpId = QStringLiteral("corp-b");
    KivsUserOperation operation;
    operation.user = user;
    operation.path = QStringLiteral("/p");
    // An empty action key means that there is nothing to record. That counts as success, so a
    // caller must not read true as proof that a row exists.
    EXPECT_TRUE(kivsWriteUserOperationRecord(db.config, db.db(), QString(), QString(), operation));
    EXPECT_EQ(rowCount(db.db()), 0);
    ASSERT_TRUE(kivsWriteUserOperationRecord(db.config, db.db(), QStringLiteral("policy.read"),
                                             QStringLiteral("category"), operation));
    const QVariantMap row = lastRow(db.db());
    // The user has a corp but no tenant id, so the 3 was looked up from corp-b.
    EXPECT_EQ(row["tenant_id"].toLongLong(), 3);
    EXPECT_TRUE(row["target_fingerprint"].isNull());
}

TEST(UserOperationRecord, DeclaredRoutesWithActionKeyOnly)
{
    PolicyDb db;
    AuthUser user;
    user.userId = 5;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    KivsUserOperation operation;
    operation.user = user;
    operation.request = QJsonObject{{QStringLiteral("policyId"), QStringLiteral("P1")}};
    // One path stands for a route without an action key, the other for a route that is not
    // declared; both are skipped without an error.
    for (const char *path : {"/api/v2/audit-reporting/audit-logs/search", "/api/v2/not/declared"}) {
        operation.path = QString::fromLatin1(path);
        // Starts with an old text to prove that err is cleared on success even when nothing is
        // written.
        QString err = QStringLiteral("stale");
        EXPECT_TRUE(kivsWriteDeclaredUserOperation(db.config, db.db(), operation, &err)) << path;
        EXPECT_TRUE(err.isEmpty());
    }
    EXPECT_EQ(rowCount(db.db()), 0);

    KivsUserOperation denied = operation;
    denied.path = QStringLiteral("/api/v2/policies/policy-rules/create");
    denied.clientAddress = QStringLiteral("10.0.0.1");
    denied.requestIdentity = QStringLiteral("rid-7");
    denied.httpStatus = 403;
    denied.errorText = QStringLiteral("permission_denied");
    ASSERT_TRUE(kivsWriteDeclaredUserOperation(db.config, db.db(), denied));
    const QVariantMap row = lastRow(db.db());
    EXPECT_EQ(row["action_key"].toString(), QStringLiteral("policy.create"));
    // No field list is passed in this call: the action key and the "policyId" field both come from
    // the declaration of the route.
    EXPECT_EQ(row["target_fingerprint"].toString(), sha256Hex(QStringLiteral("policy.create|policyId=P1")));
    EXPECT_EQ(row["status"].toString(), QStringLiteral("denied"));
    EXPECT_EQ(row["request_identity"].toString(), QStringLiteral("rid-7"));

    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE audit_event"));
    QString err;
    // The same operation returned true with the earlier paths. Now that its route has an action
    // key, the missing table has to surface as a failure.
    operation.path = QStringLiteral("/api/v2/policies/policy-rules/create");
    EXPECT_FALSE(kivsWriteDeclaredUserOperation(db.config, db.db(), operation, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("audit_insert_failed:")));
}

// An answer the operation wrote as bytes names the target as the same answer as an object does:
// read when the record's own response is empty, never over it.
TEST(UserOperationRecord, ResponseWrittenAsBytesNamesTheTarget)
{
    PolicyDb db;
    AuthUser user;
    user.userId = 5;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    const struct {
        const char *name;
        QJsonObject response;
        const char *responseJson;
        const char *wantTarget;  // the fingerprinted text; nullptr: no fingerprint
    } cases[] = {
        {"bytes only", {}, R"({"policyId":"P2","other":[1]})", "policy.create|policyId=P2"},
        {"object wins over bytes", QJsonObject{{QStringLiteral("policyId"), QStringLiteral("P3")}},
         R"({"policyId":"P2"})", "policy.create|policyId=P3"},
        {"second field from bytes", {}, R"({"id":77})", "policy.create|id=77"},
        {"bytes that are no object", {}, "[1,2]", nullptr},
        {"neither", {}, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The request stays empty, because a value there would win and hide which form of the
        // response was read.
        KivsUserOperation operation;
        operation.user = user;
        operation.path = QStringLiteral("/api/v2/policies/policy-rules/create");
        operation.response = c.response;
        operation.responseJson = QByteArray(c.responseJson);
        QString err;
        ASSERT_TRUE(kivsWriteDeclaredUserOperation(db.config, db.db(), operation, &err)) << err.toStdString();
        const QVariantMap row = lastRow(db.db());
        EXPECT_EQ(row["action_key"].toString(), QStringLiteral("policy.create"));
        // Bytes holding an array, or no bytes at all, only cost the fingerprint; the row itself is
        // still written.
        if (c.wantTarget)
            EXPECT_EQ(row["target_fingerprint"].toString(), sha256Hex(QString::fromUtf8(c.wantTarget)));
        else
            EXPECT_TRUE(row["target_fingerprint"].isNull()) << row["target_fingerprint"].toString().toStdString();
    }
    // A route without an action key writes nothing, bytes or not.
    const int before = rowCount(db.db());
    KivsUserOperation plain;
    plain.user = user;
    plain.path = QStringLiteral("/api/v2/audit-reporting/audit-logs/search");
    plain.responseJson = QByteArrayLiteral(R"({"policyId":"P9"})");
    EXPECT_TRUE(kivsWriteDeclaredUserOperation(db.config, db.db(), plain));
    EXPECT_EQ(rowCount(db.db()), before);
}

TEST(AuditWriter, RecordWithoutCorpTakesConfiguredCorpAndItsTenant)
{
    PolicyDb db;
    AuditEvent e = event("login.session_issued");
    // A node id of blanks counts as missing and is replaced by the configured one.
    e.nodeId = QStringLiteral("  ");
    ASSERT_TRUE(KivsAuditService(db.config, db.db()).writeAuditEvent(e));
    const QVariantMap row = lastRow(db.db());
    EXPECT_EQ(row["corp_id"].toString(), QStringLiteral("corp-a"));
    EXPECT_EQ(row["tenant_id"].toLongLong(), 1);
    EXPECT_EQ(row["node_id"].toString(), QStringLiteral("node-test"));
    EXPECT_EQ(row["sensitivity_level"].toString(), QStringLiteral("sensitive"));
    EXPECT_EQ(row["event_category"].toString(), QStringLiteral("system"));
}
