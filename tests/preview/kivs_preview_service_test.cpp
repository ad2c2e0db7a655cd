// The preview service's pure parts: size limits by preview type, the MIME type recorded for a file
// and the type its bytes are served with, preview ids, the source-type dispatch with its aliases,
// corp scoping, and the manifest of each state.
#include "preview/kivs_preview_internal.h"
#include "preview/kivs_preview_service.h"
#include "preview/kivs_preview_sources.h"

#include "base/kivs_security.h"

#include <QDateTime>
#include <QJsonDocument>

#include <QSqlDatabase>

#include <gtest/gtest.h>

namespace {

// Type names are matched exactly: "pdf" gets 52428800 bytes (50 * 1024 * 1024), while "PDF" gets
// 0, the same answer as "office" and the empty type.
TEST(PreviewLimits, ByPreviewType)
{
    struct Case {
        const char *type;
        qint64 limit;
    };
    for (const Case &c : {Case{"text", 1048576}, Case{"image", 2097152}, Case{"pdf", 52428800}, Case{"office", 0},
                          Case{"", 0}, Case{"PDF", 0}})
        EXPECT_EQ(kivsPreviewLimitFor(QLatin1String(c.type)), c.limit) << c.type;
}

// The order of precedence is what counts here. A stored type is trimmed and beats the file name,
// so "a.bin" stored as "  image/png " stays image/png. With no stored type the name's suffix
// decides, whatever its case, and an unknown suffix ends at application/octet-stream.
TEST(PreviewMime, StoredTypeThenNameThenTable)
{
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("a.bin"), QStringLiteral("  image/png ")), QStringLiteral("image/png"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("a.pdf"), QString()), QStringLiteral("application/pdf"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("photo.JPG"), QString()), QStringLiteral("image/jpeg"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("blob.zzqq"), QString()), QStringLiteral("application/octet-stream"));
}

// These tests pass a default-constructed QSqlDatabase, which has no connection behind it. The
// expected answers must therefore come from the request, the user and the config alone; a query
// moved ahead of these checks would have no database to run on.
class PreviewDispatch : public ::testing::Test {
protected:
    KivsConfig single()
    {
        KivsConfig cfg;
        cfg.tenant.mode = KivsTenantMode::Single;
        cfg.tenant.corpId = QStringLiteral("corp-a");
        return cfg;
    }
};

TEST_F(PreviewDispatch, UnknownSourceTypesAreRefusedBeforeAnyLookup)
{
    const KivsConfig cfg = single();
    const KivsPreviewService svc(cfg, QSqlDatabase());
    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    struct Case {
        const char *name;
        QJsonObject body;
    };
    // "type" is read only when "sourceType" doesn't supply a string: a blank string still counts
    // as supplied, so the valid "task" beside it is not used. Matching is case-sensitive, so
    // "Task" is not "task".
    const Case cases[] = {
        {"capitalised", {{"sourceType", "Task"}}},
        {"a number", {{"sourceType", 5}}},
        {"blank string wins over type", {{"sourceType", " "}, {"type", "task"}}},
        {"nothing", {}},
    };
    for (const Case &c : cases) {
        QString err;
        // Starting from 200 makes the later check prove that open() itself set the status.
        int status = 200;
        EXPECT_TRUE(svc.open(user, c.body, &err, &status).isEmpty()) << c.name;
        EXPECT_EQ(err, QStringLiteral("missing_preview_source")) << c.name;
        EXPECT_EQ(status, 400) << c.name;
    }
    // The alias reaches the task resolver, which first scopes the corp.
    QString err;
    int status = 200;
    // With no "sourceType" the alias in "type" is used. Single mode is configured for corp-a and
    // the request asks for corp-b, so "forbidden" rather than "missing_preview_source" shows that
    // dispatch succeeded and the corp check answered before any task lookup.
    svc.open(user, QJsonObject{{"type", "taskFile"}, {"corpId", "corp-b"}, {"taskId", "T"}, {"fileId", "F"}}, &err,
             &status);
    EXPECT_EQ(err, QStringLiteral("forbidden"));
    EXPECT_EQ(status, 403);
}

TEST_F(PreviewDispatch, CorpScopingAndTheUnavailableManifest)
{
    const KivsConfig cfg = single();
    const KivsPreviewService one(cfg, QSqlDatabase());
    const KivsPreviewSources oneSources(cfg, QSqlDatabase());
    AuthUser user;
    // The user's own corp is deliberately not the configured one: in single mode the configured
    // corp decides access and the user's corpId is not consulted.
    user.corpId = QStringLiteral("corp-b");
    EXPECT_TRUE(oneSources.canAccessCorp(user, QStringLiteral("corp-a"))) << "single mode: only the configured corp";
    EXPECT_FALSE(oneSources.canAccessCorp(user, QStringLiteral("corp-b")));
    user.corpId.clear();
    // With neither the request nor the user naming a corp, the configured one is the fallback. A
    // corpId in the request takes precedence over it, and a number is read as its decimal text, 12
    // becoming "12".
    EXPECT_EQ(oneSources.effectiveCorp(user, QJsonObject{}), QStringLiteral("corp-a"));
    EXPECT_EQ(oneSources.effectiveCorp(user, QJsonObject{{"corpId", 12}}), QStringLiteral("12"));

    KivsConfig multi = single();
    multi.tenant.mode = KivsTenantMode::Multi;
    const KivsPreviewSources many(multi, QSqlDatabase());
    // The user's corp and the requested corp are both empty here, and two empty ids must not pass
    // as a match.
    EXPECT_FALSE(many.canAccessCorp(user, QString())) << "a tenant user without a corp reaches none";
    AuthUser platform;
    // A platform admin has no corpId set and still reaches corp-z, so access in multi mode depends
    // on the actor type and role as well as on equal corps.
    platform.actorType = KivsActorType::Platform;
    platform.role = QStringLiteral("admin");
    EXPECT_TRUE(many.canAccessCorp(platform, QStringLiteral("corp-z")));

    // Neither ready nor processing is set, which is what leads to "unavailable". Such a manifest
    // carries no preview id and hence no lifetime, but it still describes the file, with name and
    // size each given under two keys.
    KivsPreviewService::Source s;
    s.sourceType = QStringLiteral("task");
    s.fileName = QStringLiteral("a.bin");
    s.fileSize = 3;
    s.sha256 = QString(64, QLatin1Char('a'));
    const QJsonObject m = one.manifestFor(s);
    EXPECT_EQ(m.value("state").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(m.value("reason").toString(), QStringLiteral("unsupported_preview"));
    EXPECT_FALSE(m.contains("previewId"));
    EXPECT_FALSE(m.contains("expiresInSec"));
    EXPECT_EQ(m.value("name"), m.value("fileName"));
    EXPECT_EQ(m.value("size"), m.value("fileSize"));
    EXPECT_FALSE(m.value("hashBase58").toString().isEmpty());
}

TEST(PreviewServedType, FromThePreviewTypeNeverFromTheStoredText)
{
    struct Case {
        const char *previewType;
        const char *mime;
        const char *name;
        const char *served;
    };
    // Text is served as text/plain whatever was stored, so a browser shows HTML source instead of
    // rendering it. For images a stored image type wins over the name (image/jpeg beats x.png); a
    // stored type that is no image is ignored and the suffix decides, as for photo.PNG. A pdf
    // preview is application/pdf even for a .docx name, since the preview type alone settles it.
    // Other preview types give an empty string.
    const Case cases[] = {
        {"text", "text/html", "page.html", "text/plain; charset=utf-8"},
        {"text", "application/xhtml+xml", "notes.txt", "text/plain; charset=utf-8"},
        {"image", "image/svg+xml", "logo.svg", "image/svg+xml"},
        {"image", "application/xhtml+xml", "photo.PNG", "image/png"},
        {"image", "image/jpeg", "x.png", "image/jpeg"},
        {"image", "", "a.JPEG", "image/jpeg"},
        {"image", "", "a.gif", "image/gif"},
        {"pdf", "text/plain", "report.docx", "application/pdf"},
        {"office", "application/msword", "a.doc", ""},
        {"", "text/html", "a.html", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kivsPreviewServedType(QLatin1String(c.previewType), QLatin1String(c.mime), QLatin1String(c.name)),
                  QLatin1String(c.served))
            << c.name;
    }
    // SVG is a document format that can contain script, unlike PNG, so it is the image type that
    // needs the sandbox.
    EXPECT_TRUE(kivsPreviewServedTypeNeedsSandbox(QStringLiteral("image/svg+xml")));
    EXPECT_FALSE(kivsPreviewServedTypeNeedsSandbox(QStringLiteral("image/png")));
}

TEST(PreviewHelpers, LocalNamesAndLenientDecoding)
{
    EXPECT_EQ(kivsPreviewSafeLocalFileName(QStringLiteral("a/b/report.docx")), QStringLiteral("report.docx"));
    // None of these leaves a usable last path component, so a fixed name takes its place; "." and
    // ".." would otherwise refer to directories.
    for (const char *name : {"..", "dir/", "", "."})
        EXPECT_EQ(kivsPreviewSafeLocalFileName(QLatin1String(name)), QStringLiteral("preview-source")) << name;
    EXPECT_EQ(kivsPreviewSafeLocalFileName(QStringLiteral("a\\b.txt")), QStringLiteral("a\\b.txt"));
    // Names longer than a file system takes are cut in their stem, whole characters only, and keep
    // their extension.
    const struct {
        QString name;
        QString extension;
    } longNames[] = {
        {QString(100, QChar(0x62A5)) + QStringLiteral(".docx"), QStringLiteral(".docx")},
        {QString::fromUtf8("\xF0\x9F\x93\x84").repeated(80) + QStringLiteral(".pdf"), QStringLiteral(".pdf")},
        {QString(300, QLatin1Char('x')), QString()},
        {QStringLiteral("a.") + QString(300, QLatin1Char('y')), QString()},
    };
    for (const auto &c : longNames) {
        const QString local = kivsPreviewSafeLocalFileName(c.name);
        EXPECT_LE(local.toUtf8().size(), 160) << c.name.toStdString();
        // The lower bound catches a cut that throws away far more of the name than the limit
        // demands.
        EXPECT_GT(local.toUtf8().size(), 100) << c.name.toStdString();
        EXPECT_TRUE(local.endsWith(c.extension)) << local.toStdString();
        // Half a surrogate pair has no valid UTF-8 form, so it would not survive the round trip.
        EXPECT_EQ(QString::fromUtf8(local.toUtf8()), local) << "no character cut in half";
        EXPECT_TRUE(c.name.startsWith(local.chopped(c.extension.size()))) << local.toStdString();
    }
    bool ok = false;
    EXPECT_EQ(kivsPreviewBase64UrlDecode(QStringLiteral("aGk"), &ok), QByteArray("hi"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(kivsPreviewBase64UrlDecode(QStringLiteral(" a G k = = "), &ok), QByteArray("hi"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(kivsPreviewBase64UrlDecode(QStringLiteral("!!"), &ok).isEmpty());
    EXPECT_FALSE(ok);
    // The previous call left ok false, so true here proves that decoding an empty string succeeds
    // and sets the flag. An id with an empty half relies on this.
    kivsPreviewBase64UrlDecode(QString(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kivsPreviewHashText(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

class PreviewIds : public ::testing::Test {
protected:
    void SetUp() override { cfg.auth.sessionPepper = "pepper-one"; }

    KivsPreviewService::Source source() const
    {
        KivsPreviewService::Source s;
        s.sourceType = QStringLiteral("task");
        s.corpId = QStringLiteral("corp-a");
        s.fileId = QStringLiteral("F1");
        s.taskId = QStringLiteral("T1");
        s.policyId = QStringLiteral("EX1");
        return s;
    }
    // An id over `payload` signed with `key`.
    static QString sign(const QByteArray &payload, const QByteArray &key)
    {
        // The HMAC covers the raw payload bytes, not their base64url text. This must match what
        // decodePreviewId verifies, or the hand-made ids below would fail at the signature instead
        // of at the check they target.
        return base64Url(payload) + QLatin1Char('.') + base64Url(hmacSha256(key, payload));
    }

    KivsConfig cfg;
};

TEST_F(PreviewIds, MintedIdsVerifyAndCarryTheSource)
{
    const KivsPreviewService svc(cfg, QSqlDatabase());
    const QString a = svc.makePreviewId(source());
    const QString b = svc.makePreviewId(source());
    EXPECT_NE(a, b) << "a fresh nonce every time";
    QJsonObject payload;
    QString err;
    ASSERT_TRUE(svc.decodePreviewId(a, &payload, &err)) << err.toStdString();
    EXPECT_EQ(payload.value("taskId").toString(), QStringLiteral("T1"));
    // source() does set policyId, so its absence shows that it was left out on purpose; groupId is
    // missing because it is empty.
    EXPECT_FALSE(payload.contains("policyId")) << "only public ids carry the policy";
    EXPECT_FALSE(payload.contains("groupId"));
    EXPECT_EQ(payload.value("nonce").toString().size(), 36);
    // Padding and stray characters do not change the decoded bytes.
    EXPECT_TRUE(svc.decodePreviewId(a + QStringLiteral("=="), &payload, &err));

    KivsPreviewService::Source pub = source();
    pub.isPublic = true;
    pub.policyId.clear();
    ASSERT_TRUE(svc.decodePreviewId(svc.makePreviewId(pub), &payload, &err));
    EXPECT_TRUE(payload.value("public").toBool());
    // For public ids the keys are present even when empty. Comparing with a QJsonValue holding an
    // empty string checks that, because a missing key would give an undefined value, which is not
    // equal to it.
    EXPECT_EQ(payload.value("policyId"), QJsonValue(QString()));
    EXPECT_EQ(payload.value("grantId"), QJsonValue(QString()));
}

TEST_F(PreviewIds, RefusalsInOrder)
{
    const KivsPreviewService svc(cfg, QSqlDatabase());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto payloadAt = [](qint64 iat) {
        return QJsonDocument(QJsonObject{{"sourceType", "task"}, {"iat", double(iat)}}).toJson(QJsonDocument::Compact);
    };
    const QString good = sign(payloadAt(now), cfg.auth.sessionPepper);
    struct Case {
        const char *name;
        QString id;
        const char *code; // nullptr: valid
    };
    // The cases pin the order of checks: one dot exactly, a decodable payload, the signature, a
    // JSON object, then the age. A lone dot has two empty halves, which decode, so it fails only
    // at the signature, whereas "!!" fails at decoding. Non-JSON signed with another key reports
    // the signature, so content is not judged before it is authenticated. A missing, textual or
    // negative iat counts as expired. The accepted case at 3590 s leaves ten seconds for a slow
    // run before the 3600 s lifetime ends.
    const Case cases[] = {
        {"no dot", QStringLiteral("abc"), "invalid_preview_id"},
        {"two dots", good + QStringLiteral(".x"), "invalid_preview_id"},
        {"a dot alone", QStringLiteral("."), "invalid_preview_signature"},
        {"payload that decodes to nothing", QStringLiteral("!!.") + good.section('.', 1), "invalid_preview_id"},
        {"another key", sign(payloadAt(now), "pepper-two"), "invalid_preview_signature"},
        {"signature one byte short", good.left(good.size() - 2), "invalid_preview_signature"},
        {"signed non-JSON with another key", sign("not json", "pepper-two"), "invalid_preview_signature"},
        {"signed array", sign("[1,2]", cfg.auth.sessionPepper), "invalid_preview_payload"},
        {"no iat", sign("{\"a\":1}", cfg.auth.sessionPepper), "preview_id_expired"},
        {"iat text", sign("{\"iat\":\"abc\"}", cfg.auth.sessionPepper), "preview_id_expired"},
        {"iat negative", sign(payloadAt(-5), cfg.auth.sessionPepper), "preview_id_expired"},
        {"minted 3601 s ago", sign(payloadAt(now - 3601), cfg.auth.sessionPepper), "preview_id_expired"},
        {"minted 3590 s ago", sign(payloadAt(now - 3590), cfg.auth.sessionPepper), nullptr},
    };
    for (const Case &c : cases) {
        // The marker shows that the output object is written only on success, so a caller never
        // sees fields of a refused id.
        QJsonObject payload{{"untouched", true}};
        QString err;
        const bool ok = svc.decodePreviewId(c.id, &payload, &err);
        if (!c.code) {
            EXPECT_TRUE(ok) << c.name << " " << err.toStdString();
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_TRUE(payload.value("untouched").toBool()) << c.name << ": the payload stays as it was";
    }
}

TEST_F(PreviewIds, ManifestsOfReadyAndProcessingSources)
{
    const KivsPreviewService svc(cfg, QSqlDatabase());
    KivsPreviewService::Source s = source();
    // The space and the slash are there to test escaping: "R/2" must become "R%2F2", or its slash
    // would add a path segment to the download URL.
    s.groupId = QStringLiteral("G 1");
    s.resourceId = QStringLiteral("R/2");
    s.ready = true;
    QJsonObject m = svc.manifestFor(s);
    EXPECT_EQ(m.value("state").toString(), QStringLiteral("ready"));
    EXPECT_EQ(m.value("expiresInSec").toInt(), 3600);
    // The expected URL uses the id from this same manifest, because minting another would give a
    // different nonce and so a different id.
    EXPECT_EQ(m.value("resourceUrl").toString(),
              QStringLiteral("/api/v2/file-access/preview/resource/") + m.value("previewId").toString());
    EXPECT_EQ(m.value("downloadUrl").toString(), QStringLiteral("/group-resource/download/G%201/R%2F2/F1"));
    EXPECT_FALSE(m.contains("reason"));
    s.isPublic = true;
    EXPECT_TRUE(svc.manifestFor(s).value("resourceUrl").toString().startsWith("/api/public/v2/file-access/preview/resource/"));

    // The source stays public from here on. Without ready there is no resource URL, and the
    // download URL, present above by default, goes once downloadAllowed is false. The preview id
    // remains, unlike in the unavailable state.
    s.ready = false;
    s.processing = true;
    s.downloadAllowed = false;
    s.previewJobKey = QStringLiteral("k");
    m = svc.manifestFor(s);
    EXPECT_EQ(m.value("state").toString(), QStringLiteral("processing"));
    EXPECT_EQ(m.value("reason").toString(), QStringLiteral("conversion_pending"));
    EXPECT_EQ(m.value("previewJobKey").toString(), QStringLiteral("k"));
    EXPECT_FALSE(m.contains("resourceUrl"));
    EXPECT_FALSE(m.contains("downloadUrl"));
    EXPECT_TRUE(m.contains("previewId"));
}

} // namespace
