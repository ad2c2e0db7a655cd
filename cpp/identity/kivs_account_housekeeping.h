// KivsAccountHousekeeping: the sign-in records the maintenance pass keeps in bounds, built per run
// from the configuration and the run's database handle. It disables tenant accounts idle past
// their tenant's inactive-account days (app_user.status, their auth_session rows revoked, an audit
// record each; kivs_inactive_accounts.cpp) and deletes the expired captcha challenges, sessions
// and one-time-code challenges (kivs_expired_sign_in_records.cpp). Keeps nothing between runs.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

class QSqlQuery;

class KivsAccountHousekeeping {
public:
    KivsAccountHousekeeping(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAccountHousekeeping(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Unix seconds that idle time and expiry are measured against; tests move it.
    void setClock(std::function<qint64()> nowSecs) { m_nowSecs = std::move(nowSecs); }

    // Disables tenant accounts idle past their tenant's inactive-account days, revokes their open
    // sessions and audits each, one account per transaction. The number disabled, or -1 with
    // `err` when the run or an account failed (the other accounts are still handled).
    int disableInactiveAccounts(QString *err = nullptr);

    // Deletes captcha challenges, tenant and platform sessions and one-time-code challenges (used
    // or not) whose expiry is more than a day past, in batches of at most kExpiredRecordBatchRows
    // rows, each its own short write, up to kExpiredRecordMaxBatches batches per table in one
    // call (the next pass takes the rest). `stopRequested` (may be empty) is asked between
    // batches. The number of rows deleted, or -1 with `err`.
    static constexpr int kExpiredRecordGraceSeconds = 86400;
    static constexpr int kExpiredRecordBatchRows = 500;
    static constexpr int kExpiredRecordMaxBatches = 100;
    qint64 deleteExpiredSignInRecords(const std::function<bool()> &stopRequested, QString *err = nullptr);

private:
    qint64 now() const;
    bool execWrite(QSqlQuery &query) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowSecs;
};
