// The sign-in records the maintenance pass removes once they can no longer matter: a challenge
// or session whose expiry is more than a day past can never be used again.
#include "base/kivs_error.h"
#include "identity/kivs_account_housekeeping.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

qint64 KivsAccountHousekeeping::deleteExpiredSignInRecords(const std::function<bool()> &stopRequested, QString *err)
{
    static const char *const kTables[] = {"auth_captcha_challenge", "auth_session", "platform_session",
                                          "auth_mfa_challenge"};
    const qint64 cutoff = now() - kExpiredRecordGraceSeconds;
    qint64 deleted = 0;
    for (const char *table : kTables) {
        // Rows are found in id order, so the oldest (expired first) come first and a batch does
        // not walk the whole table; each batch is one statement and one short write.
        const QString sql = QStringLiteral("DELETE FROM %1 WHERE id IN (SELECT id FROM %1 WHERE expires_at IS NOT NULL"
                                           " AND expires_at<? ORDER BY id LIMIT ?)")
                                .arg(QLatin1String(table));
        for (int batch = 0; batch < kExpiredRecordMaxBatches; ++batch) {
            if (stopRequested && stopRequested())
                return deleted;
            QSqlQuery q(m_db);
            q.prepare(sql);
            q.addBindValue(cutoff);
            q.addBindValue(kExpiredRecordBatchRows);
            if (!execWrite(q)) {
                kivsSetErr(err, QStringLiteral("expired_sign_in_records_delete_failed:%1:%2")
                                    .arg(QLatin1String(table), q.lastError().text()));
                return -1;
            }
            const int rows = q.numRowsAffected();
            deleted += rows;
            if (rows < kExpiredRecordBatchRows)
                break;
        }
    }
    return deleted;
}
