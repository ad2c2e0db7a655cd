// The identity layer's shared helpers (the tenant of a corp, the storage-aware write wrapper), the
// account security policy and the SMS readiness rules.
#include "identity/kivs_account_policy.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_auth_internal.h"
#include "storage/kivs_storage_volumes.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsauth {

// Every failure returns 0 with a code in err, so callers test for <= 0. A negative id from the
// lookup is a database error and 0 is an unknown tenant; the two get different codes because the
// status helpers below choose 404 or 500 by comparing the exact text.
qint64 tenantIdForCorp(QSqlDatabase db, const QString &corpId, QString *err)
{
    if (corpId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        return 0;
    }
    QString dbErr;
    const qint64 id = kivsActiveTenantId(db, corpId, &dbErr);
    if (id < 0) {
        kivsSetErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr));
        return 0;
    }
    if (id == 0)
        kivsSetErr(err, QStringLiteral("tenant_not_found"));
    return id;
}

// Runs a prepared write and, only when it fails with a storage error, tries to recover space and
// runs it once more. The result of the second run is final, and the reason for a failure stays in
// the query's lastError() for the caller.
bool execAuthWriteWithStorageRecovery(const KivsConfig &config, QSqlDatabase db, QSqlQuery &query)
{
    if (query.exec())
        return true;
    const QSqlError e = query.lastError();
    if (!KivsStorageVolumes::isStorageSqlError(e))
        return false;
    // Ends the failed statement before the recovery work uses the same database handle. The bound
    // values survive finish(), so the second exec() needs no new binding.
    query.finish();
    KivsStorageVolumes volumes(config, db);
    volumes.reportIoFailure(QStringLiteral("database"), QStringLiteral("storage_metadata_unavailable"));
    QString ignored;
    // The outcome of the reserve upkeep is dropped on purpose: whether the write now succeeds is
    // what counts, and the exec() below shows that.
    volumes.maintainRecoveryReserves(&ignored);
    return query.exec();
}

} // namespace kivsauth

KivsAccountPolicy::KivsAccountPolicy(const KivsConfig &config, QSqlDatabase db, std::function<qint64()> nowSecs)
    : m_config(config)
    , m_db(db)
    , m_nowSecs(std::move(nowSecs))
{
}

// An empty clock function means system time in Unix seconds.
qint64 KivsAccountPolicy::now() const
{
    return m_nowSecs ? m_nowSecs() : QDateTime::currentSecsSinceEpoch();
}

// ---- SMS readiness -----------------------------------------------------------------------------

namespace {

// Accepts, after trimming, either 11 digits starting with 13 to 19, or a plus sign followed by 8
// to 15 digits of which the first is not 0. Spaces or dashes inside the number make it invalid.
// validateSmsUserState() and smsReadiness() share this test, so a number accepted for one user
// cannot later count as invalid for the tenant.
bool isValidSmsMobile(const QString &mobile)
{
    static const QRegularExpression mainlandMobile(QStringLiteral("^1[3-9][0-9]{9}$"));
    static const QRegularExpression e164Mobile(QStringLiteral("^\\+[1-9][0-9]{7,14}$"));
    const QString m = mobile.trimmed();
    return mainlandMobile.match(m).hasMatch() || e164Mobile.match(m).hasMatch();
}

int tenantLookupStatus(const QString &err)
{
    return err == QLatin1String("tenant_not_found") ? 404 : 500;
}

} // namespace

// Keeps the rule that, while a tenant has SMS switched on, each active account has a usable mobile
// number. It is the per-user counterpart of smsReadiness(), which checks the whole tenant before
// SMS may be switched on.
bool KivsAccountPolicy::validateSmsUserState(const QString &corpId, const QString &mobile, int userStatus, QString *err,
                                             int *status) const
{
    kivsSetStatus(status, 200);
    // Status 0 is an active account. Others pass without a lookup, as smsReadiness() does not
    // count them either.
    if (userStatus != 0)
        return true;
    QString lookupErr;
    const qint64 tenantId = kivsauth::tenantIdForCorp(m_db, corpId, &lookupErr);
    if (tenantId <= 0) {
        kivsSetErr(err, lookupErr);
        kivsSetStatus(status, tenantLookupStatus(lookupErr));
        return false;
    }
    QSqlQuery q(m_db);
    // "tenant_id IS NULL" sorts as 0 for a row bound to the tenant and 1 for an unbound one, so
    // the bound row wins when both exist.
    q.prepare(QStringLiteral("SELECT COALESCE(sms_enabled, 0) FROM account_policy"
                             " WHERE (tenant_id=? AND corp_id=?) OR (tenant_id IS NULL AND corp_id=?)"
                             " ORDER BY tenant_id IS NULL LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(corpId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("account_policy_lookup_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return false;
    }
    // A tenant without a policy row is treated as having SMS off; unlike
    // readAccountPolicySettings(), this check does not create the row.
    if (!q.next() || q.value(0).toLongLong() == 0)
        return true;
    // An empty number fails the pattern too, so missing and malformed numbers share one code.
    if (!isValidSmsMobile(mobile)) {
        kivsSetErr(err, QStringLiteral("sms_active_user_mobile_missing"));
        kivsSetStatus(status, 409);
        return false;
    }
    return true;
}

// Walks all active accounts of the tenant, because the number format is tested in code and not in
// SQL; the cost grows with the number of accounts. On success err is left untouched, and callers
// tell failure from success by whether err is empty.
QJsonObject KivsAccountPolicy::smsReadiness(const QString &corpId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    QString lookupErr;
    const qint64 tenantId = kivsauth::tenantIdForCorp(m_db, corpId, &lookupErr);
    if (tenantId <= 0) {
        kivsSetErr(err, lookupErr);
        kivsSetStatus(status, tenantLookupStatus(lookupErr));
        return QJsonObject();
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT COALESCE(mobile, '') FROM app_user WHERE tenant_id=? AND status=0 ORDER BY id"));
    q.addBindValue(tenantId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("sms_readiness_user_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    qint64 active = 0;
    qint64 missing = 0;
    qint64 invalid = 0;
    while (q.next()) {
        ++active;
        const QString mobile = q.value(0).toString().trimmed();
        // Each account falls into at most one bucket. Active accounts with NULL, "  " and "12345"
        // give active 3, missing 2 and invalid 1: NULL was turned into an empty string by the
        // query, and blanks are trimmed away.
        if (mobile.isEmpty())
            ++missing;
        else if (!isValidSmsMobile(mobile))
            ++invalid;
    }
    const bool configured = m_config.smsConfigured();
    QJsonArray reasons;
    if (!configured)
        reasons.append(QStringLiteral("sms_provider_not_ready"));
    // Missing and invalid numbers add a single shared reason; the two counts in the answer tell
    // them apart.
    if (missing > 0 || invalid > 0)
        reasons.append(QStringLiteral("sms_active_user_mobile_missing"));
    QJsonObject o;
    o.insert(QStringLiteral("providerConfigured"), configured);
    o.insert(QStringLiteral("provider"), m_config.smsProviderId());
    o.insert(QStringLiteral("activeAccountCount"), active);
    o.insert(QStringLiteral("missingMobileCount"), missing);
    o.insert(QStringLiteral("invalidMobileCount"), invalid);
    // A tenant without active accounts can enable SMS as soon as the provider is configured, since
    // both counts are then 0.
    o.insert(QStringLiteral("canEnable"), configured && missing == 0 && invalid == 0);
    o.insert(QStringLiteral("reasons"), reasons);
    return o;
}

// ---- account security policy -------------------------------------------------------------------

int accountPolicyStatusForError(const QString &error)
{
    // Codes are compared whole. Those with database text appended, such as
    // "account_policy_probe_failed:...", match none of these and end up as 500, so a new
    // client-side error needs its own line here.
    if (error == QLatin1String("missing_corp_id"))
        return 400;
    if (error == QLatin1String("tenant_not_found") || error == QLatin1String("account_policy_not_found"))
        return 404;
    if (error == QLatin1String("account_policy_tenant_mismatch"))
        return 409;
    return 500;
}

// These flags are constants that tell a client which settings the server enforces; they do not
// reflect the stored values. A failedLoginLimit of 0 still reports true here.
QJsonObject enforcementContract()
{
    QJsonObject o;
    for (const char *key : {"passwordMinLen", "passwordComplexity", "passwordMaxAgeDays", "forceInitialPasswordChange",
                            "failedLoginLimit", "lockoutSeconds", "accountValidDays", "idleSessionTimeoutSeconds",
                            "inactiveAccountDays", "concurrentSessionLimit"})
        o.insert(QLatin1String(key), true);
    return o;
}

namespace {

// Ties a table column to its JSON name and its inclusive range. The column is pasted into the
// UPDATE text by accountPolicyMod(), so it must remain a constant from this table and never come
// from a request.
struct IntSetting {
    const char *column;
    const char *key;
    int min;
    int max;
};

// A row here makes a setting changeable through accountPolicyMod(). The default insert in
// ensureAccountPolicy() and the column list in readAccountPolicySettings() are written out
// separately and have to be extended as well.
const IntSetting kIntSettings[] = {
    {"password_min_len", "passwordMinLen", 8, 128},
    {"password_max_age_days", "passwordMaxAgeDays", 0, 3650},
    {"failed_login_limit", "failedLoginLimit", 0, 100},
    {"lockout_seconds", "lockoutSeconds", 0, 86400},
    {"account_valid_days", "accountValidDays", 0, 36500},
    {"idle_session_timeout_seconds", "idleSessionTimeoutSeconds", 0, 86400},
    {"inactive_account_days", "inactiveAccountDays", 0, 36500},
    {"concurrent_session_limit", "concurrentSessionLimit", 0, 1000},
};

// A whole number within 32 bits, given as a JSON number or as a trimmed base-10 string.
bool settingValue(const QJsonValue &v, int *out)
{
    if (v.isDouble())
        return kivs_http_detail::wholeInt32(v, out);
    if (v.isString()) {
        // " 12 " gives 12, while "", "12.5" and "0x10" do not parse. On a failed parse the output
        // is left alone, so the caller must look at the result before the value.
        bool ok = false;
        const int i = v.toString().trimmed().toInt(&ok, 10);
        if (ok)
            *out = i;
        return ok;
    }
    return false;
}

// Needs three bound values in the order tenant id, corp id, corp id. The second half also reaches
// a row that has no tenant yet.
const char *const kRowSelection = "(tenant_id=? AND corp_id=?) OR (tenant_id IS NULL AND corp_id=?)";

} // namespace

// Two separate conditions: a tenant's user may only touch its own corp, and whoever asks must have
// the admin role. A platform actor skips the corp checks but not the role check.
bool KivsAccountPolicy::validateAdminPolicyAccess(const AuthUser &user, const QString &corpId, QString *err,
                                                  int *status) const
{
    kivsSetStatus(status, 200);
    const auto deny = [&](const char *code, int s) {
        kivsSetErr(err, QLatin1String(code));
        kivsSetStatus(status, s);
        return false;
    };
    // A platform actor may get past this point with an empty corp id; in accountPolicyMod() it is
    // then ensureAccountPolicy() that refuses it with "missing_corp_id".
    if (!kivsIsPlatformActor(m_config, user)) {
        if (corpId.isEmpty())
            return deny("missing_corp_id", 400);
        if (m_config.tenant.mode == KivsTenantMode::Single && corpId != m_config.tenant.corpId)
            return deny("permission_denied", 403);
        if (corpId != user.corpId)
            return deny("permission_denied", 403);
    }
    if (user.role != QLatin1String("admin"))
        return deny("permission_denied", 403);
    return true;
}

// Makes sure the corp has a policy row bound to its tenant: a bound row is accepted, an unbound
// one is bound, and a missing one is inserted with defaults. It may therefore write, even when it
// is called on the way to a read.
bool KivsAccountPolicy::ensureAccountPolicy(const QString &corpId, qint64 *tenantIdOut, QString *err) const
{
    const qint64 tenantId = kivsauth::tenantIdForCorp(m_db, corpId, err);
    if (tenantId <= 0)
        return false;
    // Set before the row is looked at, so it can hold a valid tenant id even when the call then
    // returns false.
    if (tenantIdOut)
        *tenantIdOut = tenantId;
    QSqlQuery probe(m_db);
    probe.setForwardOnly(true);
    probe.prepare(QStringLiteral("SELECT tenant_id FROM account_policy WHERE corp_id=?"));
    probe.addBindValue(corpId);
    if (!probe.exec()) {
        kivsSetErr(err, QStringLiteral("account_policy_probe_failed:%1").arg(probe.lastError().text()));
        return false;
    }
    if (probe.next()) {
        if (!probe.value(0).isNull()) {
            // A row that belongs to another tenant is never rebound; the mismatch is reported and
            // becomes a 409.
            if (probe.value(0).toLongLong() == tenantId)
                return true;
            kivsSetErr(err, QStringLiteral("account_policy_tenant_mismatch"));
            return false;
        }
        probe.finish();
        QSqlQuery bind(m_db);
        // The NULL condition is repeated in the UPDATE so that a row bound by another connection
        // since the probe is not overwritten.
        bind.prepare(QStringLiteral("UPDATE account_policy SET tenant_id=? WHERE corp_id=? AND tenant_id IS NULL"));
        bind.addBindValue(tenantId);
        bind.addBindValue(corpId);
        if (!bind.exec()) {
            kivsSetErr(err, QStringLiteral("account_policy_tenant_backfill_failed:%1").arg(bind.lastError().text()));
            return false;
        }
        return true;
    }
    // Closes the read before the insert starts on the same connection.
    probe.finish();
    QSqlQuery ins(m_db);
    // OR IGNORE covers a second connection inserting the row after the probe: that row stays and
    // this call still succeeds. The defaults are a minimum length of 8, "basic" complexity, 5
    // failed logins and a 900-second lockout, with the other limits at 0 and the switches off.
    ins.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO account_policy(corp_id, tenant_id, password_min_len, password_complexity,"
        " force_initial_password_change, password_max_age_days, failed_login_limit, lockout_seconds,"
        " account_valid_days, idle_session_timeout_seconds, inactive_account_days, concurrent_session_limit,"
        " captcha_enabled, sms_enabled, updated_at) VALUES(?,?,8,'basic',0,0,5,900,0,0,0,0,0,0,?)"));
    ins.addBindValue(corpId);
    ins.addBindValue(tenantId);
    ins.addBindValue(now());
    if (!ins.exec()) {
        kivsSetErr(err, QStringLiteral("account_policy_ensure_failed:%1").arg(ins.lastError().text()));
        return false;
    }
    return true;
}

std::shared_ptr<const QJsonObject> KivsAccountPolicy::keptAccountPolicy(const QString &corpId, QString *err, int *status) const
{
    // One cache per thread, so threads share no entry and need no lock here. It outlives this
    // object, which is why the loader takes its data from the arguments of the current call.
    thread_local KivsRuleCache<QJsonObject> kept;
    kivsSetStatus(status, 200);
    int readStatus = 200;
    // The loader runs inside get() and reports its status through the captured readStatus; if it
    // does not run, that stays 200. An empty object from the loader means the read failed, since a
    // successful one always has keys.
    std::shared_ptr<const QJsonObject> settings = kept.get(
        m_db, corpId,
        [&](QJsonObject *out, QString *readErr) {
            *out = readAccountPolicySettings(corpId, readErr, &readStatus);
            return !out->isEmpty();
        },
        err);
    if (!settings)
        kivsSetStatus(status, readStatus);
    return settings;
}

// Works on a copy, because the kept object is shared and const; callers such as accountPolicyRow()
// can add keys to the result without changing what later calls see.
QJsonObject KivsAccountPolicy::accountPolicySettings(const QString &corpId, QString *err, int *status) const
{
    const std::shared_ptr<const QJsonObject> settings = keptAccountPolicy(corpId, err, status);
    if (!settings)
        return QJsonObject();
    // The provider settings come from this process's configuration, not from the table.
    QJsonObject o = *settings;
    o.insert(QStringLiteral("smsConfigured"), m_config.smsConfigured());
    o.insert(QStringLiteral("smsProvider"), m_config.smsProviderId());
    return o;
}

// Reads the settings straight from the table, creating or binding the row first. An empty object
// is the failure signal throughout this class, so a successful answer must never be empty.
QJsonObject KivsAccountPolicy::readAccountPolicySettings(const QString &corpId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    qint64 tenantId = 0;
    QString ensureErr;
    if (!ensureAccountPolicy(corpId, &tenantId, &ensureErr)) {
        kivsSetErr(err, ensureErr);
        kivsSetStatus(status, accountPolicyStatusForError(ensureErr));
        return QJsonObject();
    }
    // The row was just ensured, but it is selected by the same rule as elsewhere: the row bound to
    // the tenant first, an unbound one otherwise.
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT corp_id, password_min_len, password_complexity, force_initial_password_change,"
                             " password_max_age_days, failed_login_limit, lockout_seconds, account_valid_days,"
                             " idle_session_timeout_seconds, inactive_account_days, concurrent_session_limit,"
                             " captcha_enabled, sms_enabled, updated_at FROM account_policy WHERE %1"
                             " ORDER BY tenant_id IS NULL LIMIT 1")
                  .arg(QLatin1String(kRowSelection)));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(corpId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("account_policy_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("account_policy_not_found"));
        kivsSetStatus(status, 404);
        return QJsonObject();
    }
    QJsonObject o;
    o.insert(QStringLiteral("corpId"), q.value(0).toString());
    o.insert(QStringLiteral("passwordMinLen"), q.value(1).toInt());
    o.insert(QStringLiteral("passwordComplexity"), q.value(2).toString());
    o.insert(QStringLiteral("forceInitialPasswordChange"), q.value(3).toLongLong() != 0);
    o.insert(QStringLiteral("passwordMaxAgeDays"), q.value(4).toInt());
    o.insert(QStringLiteral("failedLoginLimit"), q.value(5).toInt());
    o.insert(QStringLiteral("lockoutSeconds"), q.value(6).toInt());
    o.insert(QStringLiteral("accountValidDays"), q.value(7).toInt());
    o.insert(QStringLiteral("idleSessionTimeoutSeconds"), q.value(8).toInt());
    o.insert(QStringLiteral("inactiveAccountDays"), q.value(9).toInt());
    o.insert(QStringLiteral("concurrentSessionLimit"), q.value(10).toInt());
    o.insert(QStringLiteral("captchaEnabled"), q.value(11).toLongLong() != 0);
    o.insert(QStringLiteral("smsEnabled"), q.value(12).toLongLong() != 0);
    o.insert(QStringLiteral("smsConfigured"), m_config.smsConfigured());
    o.insert(QStringLiteral("smsProvider"), m_config.smsProviderId());
    o.insert(QStringLiteral("updatedAt"), q.value(13).toLongLong());
    // Must list exactly the values that accountPolicyMod() accepts for passwordComplexity.
    o.insert(QStringLiteral("supportedComplexities"),
             QJsonArray{QStringLiteral("none"), QStringLiteral("basic"), QStringLiteral("strong")});
    o.insert(QStringLiteral("enforcement"), enforcementContract());
    return o;
}

// Adds the SMS readiness to the settings. Readiness is counted anew on each call and kept out of
// the cached settings, because it depends on the users' numbers and not on the policy row.
QJsonObject KivsAccountPolicy::accountPolicyRow(const QString &corpId, QString *err, int *status) const
{
    QJsonObject o = accountPolicySettings(corpId, err, status);
    if (o.isEmpty())
        return o;
    QString readinessErr;
    int readinessStatus = 200;
    const QJsonObject readiness = smsReadiness(corpId, &readinessErr, &readinessStatus);
    // A failed readiness count fails the whole answer, so a caller never gets settings with the
    // readiness part missing.
    if (!readinessErr.isEmpty()) {
        kivsSetErr(err, readinessErr);
        kivsSetStatus(status, readinessStatus);
        return QJsonObject();
    }
    o.insert(QStringLiteral("smsReadiness"), readiness);
    return o;
}

namespace {

// The request's corp comes first, then the user's own, then the configured one. In Multi mode
// there is no configured fallback, so the result can be empty and the caller has to handle that.
// Nothing is authorised here; a corp named in the body still has to pass
// validateAdminPolicyAccess().
QString resolvePolicyCorp(const KivsConfig &config, const QString &fromBody, const AuthUser &user)
{
    QString corp = fromBody;
    if (corp.isEmpty())
        corp = user.corpId;
    if (corp.isEmpty() && config.tenant.mode != KivsTenantMode::Multi)
        corp = config.tenant.corpId;
    return corp;
}

} // namespace

QJsonObject KivsAccountPolicy::accountPolicy(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString corp = resolvePolicyCorp(m_config, QString(), user);
    if (!validateAdminPolicyAccess(user, corp, err, status))
        return QJsonObject();
    return accountPolicyRow(corp, err, status);
}

// Checks the whole request before opening the transaction, so one bad field means that none of the
// settings change. The SMS check and the UPDATE then run inside one transaction, and the answer is
// read back after the commit.
QJsonObject KivsAccountPolicy::accountPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    const auto fail = [&](const QString &code, int s) { return kivsFail(err, status, code, s); };
    const QString corp = resolvePolicyCorp(m_config, kivsReqString(body, QStringLiteral("corpId")), user);
    if (!validateAdminPolicyAccess(user, corp, err, status))
        return QJsonObject();
    // Refused instead of skipped, so that a client cannot take the setting for applied. Other
    // unknown keys are ignored, and a body with nothing else ends in "no_policy_changes".
    if (body.contains(QStringLiteral("passwordHistoryCount")) || body.contains(QStringLiteral("password_history_count")))
        return fail(QStringLiteral("unsupported_password_history_policy"), 400);
    qint64 tenantId = 0;
    QString ensureErr;
    // The later UPDATE cannot create a row, so it must exist by now. This happens before the
    // fields are checked, so the default row can remain even if the request is then refused.
    if (!ensureAccountPolicy(corp, &tenantId, &ensureErr))
        return fail(ensureErr, accountPolicyStatusForError(ensureErr));

    // These two lists run in parallel: the nth placeholder takes the nth value, so append to both
    // or to neither.
    QStringList assignments;
    QVariantList values;
    for (const IntSetting &s : kIntSettings) {
        const QString key = QLatin1String(s.key);
        const QString column = QLatin1String(s.column);
        if (!body.contains(key) && !body.contains(column))
            continue;
        // If both spellings are sent, the camelCase one wins. A failed_login_limit of 101 is
        // refused as "bad_failedLoginLimit", since the error uses the camelCase name whichever was
        // sent.
        const QJsonValue v = body.contains(key) ? body.value(key) : body.value(column);
        int value = 0;
        // A value that is not a whole number (null, a boolean, text that does not parse, a
        // fraction) is refused like an out-of-range one: silently writing the range's minimum
        // would, for example, switch lockout off for a "failedLoginLimit" of false.
        if (!settingValue(v, &value) || value < s.min || value > s.max)
            return fail(QStringLiteral("bad_%1").arg(key), 400);
        assignments << column + QStringLiteral("=?");
        values << value;
    }
    bool enablingSms = false;
    for (const auto &sw : {std::pair{"force_initial_password_change", "forceInitialPasswordChange"},
                           std::pair{"captcha_enabled", "captchaEnabled"}, std::pair{"sms_enabled", "smsEnabled"}}) {
        const QString key = QLatin1String(sw.second);
        const QString column = QLatin1String(sw.first);
        if (!body.contains(key) && !body.contains(column))
            continue;
        const bool on = kivsReqBool(body, key, column, false);
        assignments << column + QStringLiteral("=?");
        values << (on ? 1 : 0);
        // Only a request that turns SMS on needs the readiness check; switching it off is possible
        // in any state. Sending true when SMS is already on runs the check again.
        if (key == QLatin1String("smsEnabled"))
            enablingSms = on;
    }
    if (body.contains(QStringLiteral("passwordComplexity")) || body.contains(QStringLiteral("password_complexity"))) {
        const QString key = body.contains(QStringLiteral("passwordComplexity")) ? QStringLiteral("passwordComplexity")
                                                                               : QStringLiteral("password_complexity");
        const QString value = kivsReqString(body, key, QStringLiteral("basic"));
        // The comparison is exact, so a different spelling is refused and not mapped to the
        // nearest level.
        if (value != QLatin1String("none") && value != QLatin1String("basic") && value != QLatin1String("strong"))
            return fail(QStringLiteral("bad_passwordComplexity"), 400);
        assignments << QStringLiteral("password_complexity=?");
        values << value;
    }
    // Has to come before updated_at is appended, as the list would otherwise never be empty and a
    // request without settings would only touch the timestamp.
    if (assignments.isEmpty())
        return fail(QStringLiteral("no_policy_changes"), 400);
    assignments << QStringLiteral("updated_at=?");
    values << now();

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("account_policy_mod_tx_begin_failed"), 5))
        return fail(txErr, 500);
    // From here on a failure must go through this helper; a plain fail() would return with the
    // transaction still open.
    const auto rollbackFail = [&](const QString &code, int s) {
        m_db.rollback();
        return fail(code, s);
    };
    if (enablingSms) {
        QString rErr;
        int rStatus = 200;
        // Counted inside the transaction, so that the numbers checked and the switch written
        // belong to the same state of the database.
        const QJsonObject readiness = smsReadiness(corp, &rErr, &rStatus);
        if (!rErr.isEmpty())
            return rollbackFail(rErr, rStatus);
        if (!readiness.value(QStringLiteral("providerConfigured")).toBool())
            return rollbackFail(QStringLiteral("sms_provider_not_ready"), 409);
        if (readiness.value(QStringLiteral("missingMobileCount")).toInteger() >= 1
            || readiness.value(QStringLiteral("invalidMobileCount")).toInteger() >= 1)
            return rollbackFail(QStringLiteral("sms_active_user_mobile_missing"), 409);
    }
    {
        // The inner block destroys the query before the commit, so no statement is still open on
        // the connection then.
        QSqlQuery u(m_db);
        // Only constant column names enter the SQL text. A body of lockoutSeconds 600 and
        // smsEnabled false gives "lockout_seconds=?, sms_enabled=?, updated_at=?", bound as 600, 0
        // and the time, followed by tenant id, corp id and corp id for the WHERE part.
        u.prepare(QStringLiteral("UPDATE account_policy SET %1 WHERE %2")
                      .arg(assignments.join(QStringLiteral(", ")), QLatin1String(kRowSelection)));
        for (const QVariant &v : values)
            u.addBindValue(v);
        u.addBindValue(tenantId);
        u.addBindValue(corp);
        u.addBindValue(corp);
        if (!u.exec())
            return rollbackFail(QStringLiteral("account_policy_mod_failed:%1").arg(u.lastError().text()), 500);
        if (u.numRowsAffected() < 1)
            return rollbackFail(QStringLiteral("account_policy_not_found"), 404);
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("account_policy_mod_tx_commit_failed")))
        return fail(commitErr, 500);
    // The change is already committed at this point. If reading it back fails, the caller gets an
    // error although the new settings are in force.
    QJsonObject o = accountPolicyRow(corp, err, status);
    if (o.isEmpty())
        return o;
    o.insert(QStringLiteral("updated"), true);
    return o;
}

// Describes sign-in to a client: token, providers, MFA, possible states and the policy values that
// matter to a user. It has no admin check, so it looks only at the user's own or the configured
// corp and takes no corp from the request.
QJsonObject KivsAccountPolicy::authConfig(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString corp = resolvePolicyCorp(m_config, QString(), user);
    if (corp.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        kivsSetStatus(status, 400);
        return QJsonObject();
    }
    const QJsonObject policy = accountPolicyRow(corp, err, status);
    if (policy.isEmpty())
        return QJsonObject();
    const bool smsConfigured = m_config.smsConfigured();
    QJsonObject sessionToken;
    sessionToken.insert(QStringLiteral("type"), QStringLiteral("opaque"));
    sessionToken.insert(QStringLiteral("jwtCompatibleField"), true);
    sessionToken.insert(QStringLiteral("ttlSeconds"), m_config.auth.sessionTtlSec);
    QJsonObject provider;
    provider.insert(QStringLiteral("id"), QStringLiteral("local"));
    provider.insert(QStringLiteral("type"), QStringLiteral("password"));
    provider.insert(QStringLiteral("enabled"), true);
    QJsonObject mfa;
    mfa.insert(QStringLiteral("enabled"), true);
    // Without a configured SMS provider the method is reported as "devLog", while MFA itself stays
    // marked as enabled.
    mfa.insert(QStringLiteral("methods"), QJsonArray{smsConfigured ? QStringLiteral("sms") : QStringLiteral("devLog")});
    mfa.insert(QStringLiteral("smsConfigured"), smsConfigured);
    mfa.insert(QStringLiteral("smsProvider"), m_config.smsProviderId());
    mfa.insert(QStringLiteral("challengeTtlSeconds"), m_config.auth.sms.challengeTtlSeconds);
    QJsonArray states;
    for (const char *s : {"unauthenticated", "localPasswordRequired", "mfaRequired", "firstPasswordChangeRequired",
                          "passwordExpired", "accountLocked", "accountDisabled", "authenticated", "loggedOut",
                          "sessionExpired"})
        states.append(QLatin1String(s));
    // The keys are picked one by one instead of passing the whole policy on, which keeps admin
    // details such as the account counts in smsReadiness out of this answer.
    QJsonObject passwordPolicy;
    // The names must match those written by readAccountPolicySettings(): a missing key yields an
    // undefined value, and inserting that into a QJsonObject leaves the key out without any error.
    for (const char *k : {"passwordMinLen", "passwordComplexity", "forceInitialPasswordChange", "passwordMaxAgeDays"})
        passwordPolicy.insert(QLatin1String(k), policy.value(QLatin1String(k)));
    QJsonObject accountSecurity;
    for (const char *k : {"failedLoginLimit", "lockoutSeconds", "accountValidDays", "idleSessionTimeoutSeconds",
                          "inactiveAccountDays", "concurrentSessionLimit"})
        accountSecurity.insert(QLatin1String(k), policy.value(QLatin1String(k)));
    QJsonObject o;
    o.insert(QStringLiteral("corpId"), corp);
    o.insert(QStringLiteral("sessionToken"), sessionToken);
    o.insert(QStringLiteral("providers"), QJsonArray{provider});
    o.insert(QStringLiteral("mfa"), mfa);
    o.insert(QStringLiteral("states"), states);
    o.insert(QStringLiteral("passwordPolicy"), passwordPolicy);
    o.insert(QStringLiteral("accountSecurity"), accountSecurity);
    o.insert(QStringLiteral("enforcement"), enforcementContract());
    return o;
}
