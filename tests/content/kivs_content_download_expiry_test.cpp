// The end of a task file's download period: its own expiry time when it has one, else the
// expiry event written when its download cache was cleared.
#include "kivs_content_fixture.h"

#include <QDateTime>

namespace {

using kivscontenttest::ContentDb;

class DownloadExpiry : public ContentDb {};

TEST_F(DownloadExpiry, ExpiryTimeDecidesElseTheExpiryEvent)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 task = addTask();
    struct Case {
        const char *name;
        QVariant expiresAt;
        bool event;
        bool expired;
    };
    const Case cases[] = {
        {"no time, no event", QVariant(), false, false},
        {"no time, expiry event", QVariant(), true, true},
        {"time reached", now, false, true},
        {"time passed, no event", now - 10, false, true},
        {"time ahead wins over an event", now + 3600, true, false},
    };
    for (const Case &c : cases) {
        const qint64 file = addFile(task, {{"expires_at", c.expiresAt}});
        if (c.event)
            insert(QStringLiteral("task_event"), {{"task_pk", task}, {"file_pk", file},
                                                  {"event_type", "file.cache.download_expired"}, {"created_at", now}});
        // Another event type, or the event of another file, never counts.
        insert(QStringLiteral("task_event"),
               {{"task_pk", task}, {"file_pk", file}, {"event_type", "file.cache.upload_cleanup"}, {"created_at", now}});
        QString err;
        EXPECT_EQ(kivsFileCacheDownloadExpired(db(), file, &err), c.expired) << c.name;
        EXPECT_TRUE(err.isEmpty()) << c.name << ": " << err.toStdString();
    }
}

TEST_F(DownloadExpiry, UnknownFileAndFailedLookupAreErrors)
{
    QString err;
    EXPECT_FALSE(kivsFileCacheDownloadExpired(db(), 987654, &err));
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
    exec(QStringLiteral("DROP TABLE task_event"));
    const qint64 file = addFile(addTask());
    err.clear();
    EXPECT_FALSE(kivsFileCacheDownloadExpired(db(), file, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("file_cache_expiry_lookup_failed:"))) << err.toStdString();
}

} // namespace
