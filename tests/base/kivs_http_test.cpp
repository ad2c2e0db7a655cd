/*
 * Pins down how answers and error texts become HTTP responses and how JSON request fields are
 * read. Response checks mostly build a response and parse its body back into an object, so key
 * order does not matter. Storage errors also travel through a slot kept per thread: making an
 * error fills it, and building an error answer or taking the error by its code empties it. Tests
 * that run on one thread share that slot, so those that could see a leftover drain it first. The
 * reader tests work on literal JSON and need no such preparation.
 */
#include "base/kivs_http.h"
#include "base/kivs_storage_error.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <thread>

using kivstest::obj;

namespace {

// Parses the body again so that checks can name fields. A body that is not a JSON object gives an
// empty object, and the size and text checks then fail.
QJsonObject bodyOf(const KivsHttpResponse &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// Each test starts from an empty remembered-error slot on its thread.
void drainRemembered()
{
    // A take with a different code leaves the slot alone, so every listed code is tried to be sure
    // that whatever an earlier test left behind is gone.
    for (const QString &code : KivsStorageErrors::storageErrorCodes())
        KivsStorageErrors::takeRememberedError(code);
}

TEST(KivsHttpEnvelope, SuccessIsCompactDataEnvelope)
{
    const KivsHttpResponse r = jsonData(QJsonObject{{"a", 1}}, 201);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.contentType, "application/json");
    // Compared as raw bytes, because compact output without spaces is part of what is checked
    // here.
    EXPECT_EQ(r.body, R"({"data":{"a":1}})");
    EXPECT_TRUE(r.headers.isEmpty());
}

// The text before the colon is no storage code and the status is not 507, so nothing is cut off:
// the detail stays in "err" and no "code" or "message" is added.
TEST(KivsHttpEnvelope, PlainErrorKeepsWholeText)
{
    drainRemembered();
    const KivsHttpResponse r = jsonErr("task_insert_failed:UNIQUE constraint failed", 500);
    EXPECT_EQ(r.status, 500);
    // Comparing whole objects also fails on any additional field, which a lookup of "err" alone
    // would miss.
    EXPECT_EQ(bodyOf(r), obj(R"({"err":"task_insert_failed:UNIQUE constraint failed"})"));
    EXPECT_TRUE(r.headers.isEmpty());
}

// The part between the first and second colon is the wait in milliseconds.
// "policy_rate_limited:42:extra" gives 42, while a missing part or a word such as "soon" falls
// back to 1000. The detail never reaches "err" or "code".
TEST(KivsHttpEnvelope, RateLimitForm)
{
    struct Case {
        const char *error;
        qint64 retryAfterMs;
    } cases[] = {
        {"policy_rate_limited:250", 250},
        {"policy_rate_limited", 1000},
        {"policy_rate_limited:soon", 1000},
        {"policy_rate_limited:42:extra", 42},
    };
    for (const auto &c : cases) {
        const KivsHttpResponse r = jsonErr(c.error, 429);
        const QJsonObject b = bodyOf(r);
        EXPECT_EQ(r.status, 429) << c.error;
        EXPECT_EQ(b.value("err").toString(), "policy_rate_limited") << c.error;
        EXPECT_EQ(b.value("code").toString(), "policy_rate_limited") << c.error;
        EXPECT_EQ(b.value("message").toString(), QStringLiteral("当前传输已达到限速，请稍后继续"));
        EXPECT_EQ(b.value("retryAfterMs").toInteger(), c.retryAfterMs) << c.error;
        // Exactly err, code, message and retryAfterMs; clients of this form get no storage fields.
        EXPECT_EQ(b.size(), 4);
    }
}

// Two independent ways lead to the storage form: a known code before the colon, whatever the
// status, or status 507, whatever the text. Each half of the test uses one way without the other.
TEST(KivsHttpEnvelope, StorageFormByCodeOrStatus)
{
    drainRemembered();
    // A storage code with another status still takes the storage form.
    QJsonObject b = bodyOf(jsonErr("storage_volume_unavailable:disk gone", 409));
    EXPECT_EQ(b.value("err").toString(), "storage_volume_unavailable");
    EXPECT_EQ(b.value("code").toString(), "storage_volume_unavailable");
    EXPECT_EQ(b.value("message").toString(), QStringLiteral("服务器数据盘不可用，请联系管理员"));
    EXPECT_EQ(b.value("retryable").toBool(), true);
    // Nothing was remembered for this code, so the figures come from defaults: zero bytes and
    // retryable true.
    EXPECT_EQ(b.value("requiredBytes").toInteger(), 0);
    // These are the same eight keys that the storage error's toJson is expected to give further
    // down.
    EXPECT_EQ(b.size(), 8);
    // Any text with 507 takes the storage form with the general message.
    const KivsHttpResponse r = jsonErr("something_else:detail", 507);
    EXPECT_EQ(r.status, 507);
    b = bodyOf(r);
    // An unknown code is still cut at the colon here, since the status alone has chosen the
    // storage form.
    EXPECT_EQ(b.value("code").toString(), "something_else");
    EXPECT_EQ(b.value("message").toString(), QStringLiteral("存储操作失败"));
}

// The same call is made twice. The first answer takes the remembered details out of the slot, so
// the second has only the code to go by and shows the defaults. This keeps the figures of one
// failure out of a later answer.
TEST(KivsHttpEnvelope, RememberedStorageErrorIsUsedOnce)
{
    drainRemembered();
    // The returned error can be dropped because makeError also leaves it in this thread's slot,
    // where jsonErr finds it. Retryable is set to false since the default is true, which makes the
    // change in the second answer visible.
    KivsStorageErrors::makeError("tenant_quota_exceeded", "tenant", 500, 20, false, 30);
    QJsonObject b = bodyOf(jsonErr("tenant_quota_exceeded", 507));
    EXPECT_EQ(b.value("volumeRole").toString(), "tenant");
    EXPECT_EQ(b.value("requiredBytes").toInteger(), 500);
    EXPECT_EQ(b.value("availableBytes").toInteger(), 20);
    EXPECT_EQ(b.value("retryable").toBool(), false);
    EXPECT_EQ(b.value("retryAfterSeconds").toInt(), 30);
    b = bodyOf(jsonErr("tenant_quota_exceeded", 507));
    EXPECT_EQ(b.value("volumeRole").toString(), "");
    EXPECT_EQ(b.value("retryable").toBool(), true);
}

// Follows the slot through its states: an error without a code never enters it, a take with the
// wrong code leaves it filled, and a take with the right code empties it.
TEST(KivsStorageError, RememberAndTakeFollowTheCodePrefix)
{
    drainRemembered();
    KivsStorageErrors::rememberError(KivsStorageError{});  // no code: ignored
    EXPECT_FALSE(KivsStorageErrors::takeRememberedError(""));
    // An empty code gives an error that counts as not set even though its other fields are filled,
    // and the next take shows that it was not remembered.
    EXPECT_FALSE(KivsStorageErrors::makeError("", "data", 1, 1, true, 0).isSet());
    EXPECT_FALSE(KivsStorageErrors::takeRememberedError(""));

    KivsStorageErrors::makeError("source_storage_space_insufficient", "data", 10, 5, true, 0);
    // The mismatch must not use up the entry, or the matching take just below would come back
    // empty.
    EXPECT_FALSE(KivsStorageErrors::takeRememberedError("tenant_quota_exceeded"));
    // Only the part before the colon is matched, so a caller can pass the full error text with its
    // detail.
    const auto taken =
        KivsStorageErrors::takeRememberedError("source_storage_space_insufficient:any detail");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->volumeRole, "data");
    EXPECT_FALSE(KivsStorageErrors::takeRememberedError("source_storage_space_insufficient"));
}

// An error remembered on one worker thread must not turn up in an answer built on another.
TEST(KivsStorageError, SlotBelongsToItsThread)
{
    drainRemembered();
    // The join makes sure the other thread has filled its own slot before the check. Without it
    // the check could pass simply because that thread had not run yet.
    std::thread([] {
        KivsStorageErrors::makeError("storage_volume_unavailable", "data", 0, 0, true, 0);
    }).join();
    EXPECT_FALSE(KivsStorageErrors::takeRememberedError("storage_volume_unavailable"));
}

// Negative figures become 0 instead of reaching a client: -5 required, -1 available and a wait of
// -3 all read back as 0.
TEST(KivsStorageError, MakeErrorClampsFiguresAndFillsMessage)
{
    const KivsStorageError e =
        KivsStorageErrors::makeError("storage_inode_space_insufficient", "data", -5, -1, false, -3);
    // Takes the error out again so that it cannot reach a later test on this thread.
    KivsStorageErrors::takeRememberedError(e.code);
    EXPECT_EQ(e.requiredBytes, 0);
    EXPECT_EQ(e.availableBytes, 0);
    EXPECT_EQ(e.retryAfterSeconds, 0);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.message, QStringLiteral("服务器可用文件节点不足，暂时无法写入新文件"));
    const QJsonObject j = e.toJson();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
    // order of writing.
    EXPECT_EQ(j.keys(), (QStringList{"availableBytes", "code", "err", "message", "requiredBytes",
                                     "retryAfterSeconds", "retryable", "volumeRole"}));
}

// All sixteen storage codes in table order, each with its message, and the 507 answer each makes:
// the storage error's JSON form built from the code before the ":" even when nothing was remembered.
TEST(KivsStorageError, CodeTable)
{
    drainRemembered();
    const struct {
        const char *code;
        const char16_t *message;
    } table[] = {
        {"tenant_quota_exceeded", u"企业存储配额不足，请清理可管理内容或联系节点管理员扩容"},
        {"source_storage_space_insufficient", u"服务器存储空间不足，暂时无法上传文件"},
        {"target_storage_space_insufficient", u"目标节点存储空间不足，任务将等待空间恢复"},
        {"archive_storage_space_insufficient", u"归档存储空间不足，归档任务将等待空间恢复"},
        {"download_preparation_storage_insufficient", u"服务器没有足够空间准备下载文件"},
        {"storage_inode_space_insufficient", u"服务器可用文件节点不足，暂时无法写入新文件"},
        {"storage_volume_unavailable", u"服务器数据盘不可用，请联系管理员"},
        {"storage_metadata_unavailable", u"存储控制状态不可用，已停止新增写入"},
        {"storage_reservation_expired", u"原空间预留已过期，系统正在重新申请"},
        {"storage_reservation_not_found", u"空间预留记录不存在，系统将重新申请"},
        {"storage_reservation_owner_mismatch", u"空间预留与当前任务不匹配"},
        {"storage_reservation_not_active", u"空间预留已结束，系统将重新申请"},
        {"storage_reservation_role_missing", u"空间预留未覆盖当前处理阶段"},
        {"storage_reservation_insufficient", u"空间预留不足，系统将按当前阶段重新申请"},
        {"peer_storage_admission_unsupported", u"目标节点版本暂不支持容量预检"},
        {"client_disk_space_insufficient", u"磁盘空间不足，请清理空间或选择其他存储位置"},
    };
    // Collected in table order and compared with the library's own list at the end, so adding,
    // dropping or moving a code there fails until this table follows.
    QStringList codes;
    for (const auto &row : table) {
        const QString code = QLatin1String(row.code);
        const QString message = QString::fromUtf16(row.message);
        codes << code;
        EXPECT_TRUE(KivsStorageErrors::isStorageErrorCode(code + QStringLiteral(":detail"))) << row.code;
        EXPECT_EQ(KivsStorageErrors::messageForCode(code + QStringLiteral(":detail")), message) << row.code;
        // 507 would give the storage form for any text; 409 gives it only because the code is
        // recognised.
        for (int status : {507, 409}) {
            const KivsHttpResponse r = jsonErr(code + QStringLiteral(":detail"), status);
            EXPECT_EQ(r.status, status) << row.code;
            const QJsonObject body = bodyOf(r);
            EXPECT_EQ(body.value("err").toString(), code) << row.code;
            EXPECT_EQ(body.value("code").toString(), code) << row.code;
            EXPECT_EQ(body.value("message").toString(), message) << row.code;
            EXPECT_TRUE(body.value("retryable").toBool()) << row.code;
            // The fallback of -1 tells a missing field from one that really holds 0.
            EXPECT_EQ(body.value("requiredBytes").toInt(-1), 0) << row.code;
        }
    }
    EXPECT_EQ(KivsStorageErrors::storageErrorCodes(), codes);

    // Codes outside the table: the general message, and an ordinary error answer unless the status
    // itself is 507.
    for (const char *other : {"", "nope", "Storage_volume_unavailable", "storage_volume", "x:storage_volume_unavailable"}) {
        // The near misses show that a code must match in full and in case, and must stand before
        // the first colon: "x:storage_volume_unavailable" has the code "x".
        EXPECT_FALSE(KivsStorageErrors::isStorageErrorCode(QLatin1String(other))) << other;
        EXPECT_EQ(KivsStorageErrors::messageForCode(QLatin1String(other)), QStringLiteral("存储操作失败")) << other;
    }
    EXPECT_EQ(bodyOf(jsonErr(QStringLiteral("nope:x"), 409)), obj(R"({"err":"nope:x"})"));
    const QJsonObject as507 = bodyOf(jsonErr(QStringLiteral("nope:x"), 507));
    EXPECT_EQ(as507.value("code").toString(), QStringLiteral("nope"));
    EXPECT_EQ(as507.value("message").toString(), QStringLiteral("存储操作失败"));
}

// The page count is total divided by rows, rounded up: 41 rows at 20 a page need 3 pages, 40 need
// 2. A page size of 0 gives 0 pages instead of a division by zero. The last case has the largest
// int as total, where rounding up by first adding pageRow - 1 in int would overflow.
TEST(KivsHttpPaging, PageEnvelopeCounts)
{
    struct Case {
        int total, pageRow, pageCnt;
    } cases[] = {{0, 20, 0}, {41, 20, 3}, {40, 20, 2}, {5, 0, 0}, {2147483647, 2, 1073741824}};
    for (const auto &c : cases) {
        const QJsonObject o = kivsPageData(c.total, 1, c.pageRow, QJsonArray{1});
        EXPECT_EQ(o.value("pageCnt").toInt(), c.pageCnt) << c.total << "/" << c.pageRow;
        EXPECT_EQ(o.value("total").toInt(), c.total);
        EXPECT_EQ(o.value("pageIdx").toInt(), 1);
        // The rows are passed through as given; their number is not checked against the total.
        EXPECT_EQ(o.value("rows").toArray().size(), 1);
    }
}

// The page size must lie between 1 and the given maximum of 200. Outside it the result is 0 with
// an error, so 500 is refused and not lowered to 200. A missing or non-numeric value gives the
// default 20 without an error. The error text is written only on failure, hence the clear calls
// between the groups.
TEST(KivsHttpPaging, IndexAndRowParameters)
{
    QString err;
    EXPECT_EQ(pageRowFrom(obj(R"({"pageRow":500})"), 200, &err), 0);
    EXPECT_EQ(err, "bad_page_row");
    err.clear();
    EXPECT_EQ(pageRowFrom(obj("{}"), 200, &err), 20);
    EXPECT_EQ(pageRowFrom(obj(R"({"pageRow":200})"), 200, &err), 200);
    EXPECT_EQ(pageRowFrom(obj(R"({"pageRow":"7"})"), 200, &err), 20);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(pageRowFrom(obj(R"({"pageRow":0})"), 200, &err), 0);
    EXPECT_EQ(err, "bad_page_row");
    err.clear();
    EXPECT_EQ(pageIdxFrom(obj(R"({"pageIdx":3})"), &err), 3);
    // A fraction gives 0 and sets no error, unlike the negative index below, so a caller looking
    // only at the error text does not notice it.
    EXPECT_EQ(pageIdxFrom(obj(R"({"pageIdx":2.5})"), &err), 0);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(pageIdxFrom(obj(R"({"pageIdx":-1})"), &err), 0);
    EXPECT_EQ(err, "bad_page_idx");
}

TEST(KivsHttpReaders, StringIntBool)
{
    const QJsonObject o = obj(R"({"n":7.6,"neg":-7.6,"s":"  hi ","e":"","null":null,"i":" 42 ",
        "f":"4.2","big":3000000000,"w":12,"h":1.5,"st":"Enabled","bt":true,"bz":0,"by":"YES",
        "huge":1e300,"arr":[1]})");
    // Numbers are cut towards zero, not rounded: 7.6 gives "7" and -7.6 gives "-7".
    EXPECT_EQ(kivsReqString(o, "n", "d"), "7");
    EXPECT_EQ(kivsReqString(o, "neg", "d"), "-7");
    EXPECT_EQ(kivsReqString(o, "s", "d"), "hi");
    // An empty string counts as a value that was sent; only null or a missing key brings in the
    // default.
    EXPECT_EQ(kivsReqString(o, "e", "d"), "");
    EXPECT_EQ(kivsReqString(o, "null", "d"), "d");
    EXPECT_EQ(kivsReqString(o, "missing", "d"), "d");
    // A number beyond the 64-bit range stops at the largest value.
    EXPECT_EQ(kivsReqString(o, "huge", "d"), "9223372036854775807");

    // The preferred key of a chain wins whenever it is a string or a number, even an empty one.
    EXPECT_EQ(kivsReqStringChain(o, "e", "s", "d"), "");
    EXPECT_EQ(kivsReqStringChain(o, "n", "s", "d"), "7");
    // Null and arrays are passed over, so the chain goes on to the second key and then to the
    // default.
    EXPECT_EQ(kivsReqStringChain(o, "null", "s", "d"), "hi");
    EXPECT_EQ(kivsReqStringChain(o, "arr", "missing", "d"), "d");

    // Text is trimmed and may hold a whole number. Anything that does not fit an int exactly gives
    // the default: "4.2", 1.5, and 3000000000, which is above 2147483647 and must not wrap round.
    EXPECT_EQ(kivsReqInt(o, "i", -1), 42);
    EXPECT_EQ(kivsReqInt(o, "f", -1), -1);
    EXPECT_EQ(kivsReqInt(o, "big", -1), -1);
    EXPECT_EQ(kivsReqInt(o, "w", -1), 12);
    EXPECT_EQ(kivsReqInt(o, "h", -1), -1);
    EXPECT_EQ(kivsReqInt(o, "arr", -1), -1);

    EXPECT_TRUE(kivsReqBool(o, "st", "x", false));
    // The same text "Enabled" that reads as true in the form with two keys does not do so with a
    // single key.
    EXPECT_FALSE(kivsReqBool(o, "st", false));
    EXPECT_TRUE(kivsReqBool(o, "missing", "bt", false));
    EXPECT_FALSE(kivsReqBool(o, "bz", "bt", true));  // present key wins over the alternative
    EXPECT_FALSE(kivsReqBool(o, "h", true));         // a fraction reads as false
    EXPECT_TRUE(kivsReqBool(o, "by", false));
    EXPECT_TRUE(kivsReqBool(o, "arr", true));
}

// A flag that must mean something when sent: the readings of kivsReqBool, and every value it
// would only default is told apart so that the caller can refuse it.
TEST(KivsHttpReaders, FlagReaderTellsAbsentTrueFalseAndUnrecognisedApart)
{
    // Text is compared without regard to case or surrounding spaces, and a number other than 0 is
    // true, even -3. Null is Unrecognised and not Absent, because the key itself was sent.
    const struct {
        QJsonValue value;
        KivsReqFlag expected;
    } cases[] = {
        {true, KivsReqFlag::True},         {false, KivsReqFlag::False},
        {1, KivsReqFlag::True},            {0, KivsReqFlag::False},
        {-3, KivsReqFlag::True},           {"true", KivsReqFlag::True},
        {" Yes ", KivsReqFlag::True},      {"1", KivsReqFlag::True},
        {"ENABLED", KivsReqFlag::True},    {"false", KivsReqFlag::False},
        {"no", KivsReqFlag::False},        {"0", KivsReqFlag::False},
        {"disabled", KivsReqFlag::False},  {"maybe", KivsReqFlag::Unrecognised},
        {"", KivsReqFlag::Unrecognised},   {QJsonValue::Null, KivsReqFlag::Unrecognised},
        {QJsonArray{true}, KivsReqFlag::Unrecognised}, {QJsonObject{}, KivsReqFlag::Unrecognised},
    };
    for (const auto &c : cases) {
        const QJsonObject o{{"flag", c.value}};
        EXPECT_EQ(kivsReqFlag(o, "flag"), c.expected) << QJsonDocument(o).toJson(QJsonDocument::Compact).constData();
    }
    // Absent is kept for an object without the key, which lets a caller apply its own default
    // there only.
    EXPECT_EQ(kivsReqFlag(QJsonObject{{"other", true}}, "flag"), KivsReqFlag::Absent);
}

TEST(KivsHttpRequestRecord, HeaderLookupAndBodyParsing)
{
    KivsHttpRequest r;
    // Two spellings of one header are stored side by side. The lookup is expected to return the
    // entry spelled exactly as asked, and otherwise to ignore case, as "authorization" shows.
    r.headers.insert("X-Kiv-Range", "bytes=0-1");
    r.headers.insert("x-kiv-range", "exact");
    r.headers.insert("Authorization", "Bearer t");
    EXPECT_EQ(r.header("x-kiv-range"), "exact");
    EXPECT_EQ(r.header("authorization"), "Bearer t");
    EXPECT_EQ(r.header("Missing"), "");

    QString err = "kept";
    r.body = R"({"a":1})";
    EXPECT_EQ(parseJsonBody(r, &err).value("a").toInt(), 1);
    EXPECT_EQ(err, "kept");  // not cleared on success
    // Only a JSON object is a valid body; empty input, an array, cut-off text and a bare string
    // are all refused with an empty object.
    for (const char *bad : {"", "[1]", "{", "\"s\""}) {
        err.clear();
        r.body = bad;
        EXPECT_TRUE(parseJsonBody(r, &err).isEmpty()) << bad;
        EXPECT_EQ(err, "bad_json") << bad;
    }
    EXPECT_EQ(emptyResponse(204, {{"X-A", "1"}}).headers.value("X-A"), "1");
    EXPECT_TRUE(emptyResponse(204).contentType.isEmpty());
}

} // namespace
