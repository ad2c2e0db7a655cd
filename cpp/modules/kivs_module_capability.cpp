// Effective module states, the module switch and the module event writer.
#include "modules/kivs_module_capability.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_tenant.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace kivsmodules;

namespace {

// Decides whether a module is usable for a tenant and appends module events. The configured test
// reads the configuration alone; its result and the status of the newest health row pass through
// `effectiveStateFor` and then `effectiveReasonFor`. `effectiveModuleState` builds the full
// display object around that pair, while `isModuleEnabled` takes the same path with fewer reads.
// Failed reads fall back to defaults, but a failed event insert is reported to the caller.
const QString kAntivirus = QStringLiteral("antivirus");
// The keys are compared by exact text with the catalogue's. A catalogue key without a match here
// ends as not configured and gets an empty provider summary.
const QString kQuantumCrypto = QStringLiteral("quantum_crypto");
const QString kBlockchainLog = QStringLiteral("blockchain_log");
const QString kArchive = QStringLiteral("archive");
const QString kWatermarkPreview = QStringLiteral("watermark_preview");

// The state follows from the configured test and the latest health status alone; both the full
// state object and the switch use this, so they cannot disagree.
QString effectiveStateFor(bool configured, const QString &healthStatus)
{
    // Missing configuration outranks health: an old "healthy" or "degraded" row cannot switch on a
    // module whose settings are gone.
    if (!configured)
        return QStringLiteral("misconfigured");
    if (healthStatus == QLatin1String("degraded"))
        return QStringLiteral("degraded");
    if (healthStatus == QLatin1String("unavailable"))
        return QStringLiteral("unavailable");
    // Every other status lands here, including "unknown" from a tenant without a health record, so
    // a configured module is usable before its first health check.
    return QStringLiteral("enabled");
}

// Expects a state from `effectiveStateFor`. The module key matters only for "misconfigured", where
// quantum crypto has a reason of its own; any state not tested here reads as "module_ready".
QString effectiveReasonFor(const QString &moduleKey, const QString &state)
{
    if (state == QLatin1String("misconfigured"))
        return moduleKey == kQuantumCrypto ? QStringLiteral("external_integration_not_connected")
                                           : QStringLiteral("module_config_missing");
    if (state == QLatin1String("degraded"))
        return QStringLiteral("module_degraded");
    if (state == QLatin1String("unavailable"))
        return QStringLiteral("module_unavailable");
    return QStringLiteral("module_ready");
}

// Names the states that count as on, so "misconfigured" and any state added later stay off until
// they are listed here.
bool isSwitchedOn(const QString &state)
{
    return state == QLatin1String("enabled") || state == QLatin1String("degraded")
        || state == QLatin1String("unavailable");
}

// Much smaller than the object of a known module: it has no "configured" or "healthStatus" member,
// so readers should look at "effectiveState" first.
QJsonObject unknownModuleState(const QString &moduleKey)
{
    return QJsonObject{{QStringLiteral("moduleKey"), moduleKey},
                       {QStringLiteral("effectiveState"), QStringLiteral("disabled")},
                       {QStringLiteral("effectiveReason"), QStringLiteral("module_unknown")},
                       {QStringLiteral("reasonText"), QStringLiteral("未知模块")}};
}

// The "openssl" bulk provider needs no library path; any other one does. Only the presence of the
// path is tested, not whether the library loads.
bool cryptoLibraryConfigured(const CryptoConfig &c)
{
    return c.bulkProvider == QLatin1String("openssl") || !c.libPath.isEmpty();
}

// All or nothing: a single blank field makes the whole section incomplete. `isModuleConfigured`
// asks this only when the provider is "zvlRequired".
bool zvlComplete(const CryptoConfig &c)
{
    const CryptoConfig::Zvl &z = c.zvl;
    return z.enabled && !z.libPath.isEmpty() && !z.qdnsUrl.isEmpty() && !z.orgCode.isEmpty() && !z.orgKey.isEmpty()
        && !z.account.isEmpty() && !z.appID.isEmpty() && !z.pin.isEmpty() && !z.authCode.isEmpty()
        && !z.peerAccount.isEmpty();
}

// The latest health record of a tenant's module (latest check; ties go to the higher id).
struct HealthRecord {
    // Tells a missing record from a stored one whose status happens to be "unknown"; the health
    // members of the state object are shown only when it is true.
    bool found = false;
    QString status = QStringLiteral("unknown");
    QString reason;
    QString message;
    qint64 checkedAt = 0;
};

// Both statements use the same filter and order, so the short form for `isModuleEnabled` and the
// long form for `effectiveModuleState` pick the same row. Changing one without the other could
// make the two disagree.
HealthRecord latestHealth(QSqlDatabase db, qint64 tenantId, const QString &moduleKey, bool withText)
{
    HealthRecord h;
    QSqlQuery q(db);
    q.prepare(withText ? QStringLiteral("SELECT health_status, COALESCE(reason_code,''), COALESCE(message,''), "
                                        "checked_at FROM module_health_record WHERE tenant_id=? AND module_key=? "
                                        "ORDER BY checked_at DESC, id DESC LIMIT 1")
                       : QStringLiteral("SELECT health_status FROM module_health_record WHERE tenant_id=? AND "
                                        "module_key=? ORDER BY checked_at DESC, id DESC LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(moduleKey);
    // A failed query and an empty result look alike: the defaults come back, with `found` false
    // and status "unknown".
    if (!q.exec() || !q.next())
        return h;
    h.found = true;
    h.status = q.value(0).toString();
    // Columns 1 to 3 exist only in the long statement.
    if (withText) {
        h.reason = q.value(1).toString();
        h.message = q.value(2).toString();
        h.checkedAt = q.value(3).toLongLong();
    }
    return h;
}

} // namespace

// The configuration is held by reference and the scanner by plain pointer, so both must outlive
// the service. `db` is a handle, and its copy works on the caller's connection.
KivsModuleCapabilityService::KivsModuleCapabilityService(const KivsConfig &config, QSqlDatabase db,
                                                         const KivsAntivirusSampleScanner *antivirusScanner)
    : m_config(config)
    , m_db(db)
    , m_antivirusScanner(antivirusScanner)
{
}

// Tests settings for presence only; it opens no connection and touches no file. Whether the
// provider really answers is left to the health record.
bool KivsModuleCapabilityService::isModuleConfigured(const QString &moduleKey) const
{
    if (moduleKey == kAntivirus) {
        const AntivirusConfig &a = m_config.antivirus;
        if (!a.enabled)
            return false;
        // Each mode needs its own address: a socket path for "localSocket", a host and a positive
        // port for "tcp". With mode "tcp", a host and port 0, both tests fail and the last line
        // answers false, even if a socket path is set.
        if (a.mode == QLatin1String("localSocket") && !a.socketPath.isEmpty())
            return true;
        if (a.mode == QLatin1String("tcp") && !a.host.isEmpty() && a.port > 0)
            return true;
        // "bypass" needs no address. Any other mode text counts as not configured.
        return a.mode == QLatin1String("bypass");
    }
    if (moduleKey == kQuantumCrypto) {
        const CryptoConfig &c = m_config.crypto;
        // With "zvlRequired" the complete zvl section takes the place of the master key path.
        // Other providers need the path, and an incomplete zvl section does not hold them back.
        if (c.provider == QLatin1String("zvlRequired"))
            return c.enabled && cryptoLibraryConfigured(c) && zvlComplete(c);
        return c.enabled && cryptoLibraryConfigured(c) && !c.masterKeyPath.isEmpty();
    }
    if (moduleKey == kBlockchainLog || moduleKey == kWatermarkPreview)
        return true;
    // A non-empty root directory is enough; its existence is not tested here.
    if (moduleKey == kArchive)
        return !m_config.archive.rootDir.isEmpty();
    return false;
}

// Paths, hosts and account fields are reduced to yes-or-no members, so the summary tells that they
// are set without showing them. A new member should keep to that.
QJsonObject KivsModuleCapabilityService::providerSummary(const QString &moduleKey) const
{
    if (moduleKey == kAntivirus) {
        const AntivirusConfig &a = m_config.antivirus;
        return QJsonObject{{QStringLiteral("provider"), a.provider},
                           {QStringLiteral("mode"), a.mode},
                           {QStringLiteral("socketConfigured"), !a.socketPath.isEmpty()},
                           {QStringLiteral("tcpConfigured"), !a.host.isEmpty() && a.port > 0},
                           {QStringLiteral("maxFileBytes"), QString::number(a.maxFileBytes)}};
    }
    if (moduleKey == kQuantumCrypto) {
        const CryptoConfig &c = m_config.crypto;
        return QJsonObject{{QStringLiteral("provider"), c.provider},
                           {QStringLiteral("zvlPreferred"), c.zvl.enabled},
                           {QStringLiteral("zvlRequired"), c.provider == QLatin1String("zvlRequired")},
                           {QStringLiteral("bulkProvider"), c.bulkProvider},
                           {QStringLiteral("decryptOnDownload"), c.decryptOnDownload},
                           {QStringLiteral("libraryConfigured"), cryptoLibraryConfigured(c)},
                           {QStringLiteral("zvlLibraryConfigured"), !c.zvl.libPath.isEmpty()}};
    }
    if (moduleKey == kBlockchainLog)
        return QJsonObject{{QStringLiteral("provider"), QStringLiteral("local-verifiable-ledger")}};
    if (moduleKey == kArchive)
        return QJsonObject{{QStringLiteral("rootConfigured"), !m_config.archive.rootDir.isEmpty()}};
    if (moduleKey == kWatermarkPreview)
        return QJsonObject{{QStringLiteral("provider"), QStringLiteral("preview-watermark")}};
    return QJsonObject();
}

QString KivsModuleCapabilityService::tenantCorpId(qint64 tenantId) const
{
    QString corpId;
    // A failed lookup and an empty stored corp id both lead to the configured one.
    if (kivsTenantCorpId(m_db, tenantId, &corpId) && !corpId.isEmpty())
        return corpId;
    return kivsConfiguredCorpId(m_config);
}

// Gathers the corp id, configured test, provider summary, override, provider row and health record
// in turn. Only the configured test and the health status reach the state; the rest is for
// display.
QJsonObject KivsModuleCapabilityService::effectiveModuleState(qint64 tenantId, const QString &moduleKey) const
{
    const ModuleDef *def = moduleByKey(moduleKey);
    if (!def)
        return unknownModuleState(moduleKey);

    const QString corpId = tenantCorpId(tenantId);
    const bool configured = isModuleConfigured(def->key);
    // Starts from the configuration; the two queries below may add "providerOverride" and
    // "providerSummary" before it goes out as "configSummary".
    QJsonObject summary = providerSummary(def->key);

    // The tenant's provider override is shown only; it changes neither the state nor the reason.
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT COALESCE(config_json,'{}') FROM tenant_module_capability "
                                 "WHERE tenant_id=? AND module_key=? LIMIT 1"));
        q.addBindValue(tenantId);
        q.addBindValue(def->key);
        if (q.exec() && q.next()) {
            // Text that is not a JSON object parses to {}, so a broken override simply leaves the
            // member out.
            const QJsonObject override = parseJsonObject(q.value(0).toString());
            if (!override.isEmpty())
                summary.insert(QStringLiteral("providerOverride"), sanitizeModuleJson(override));
        }
    }

    // The most recently updated provider row, shown only as well.
    QString providerKey = def->providerKey;
    // This is the provider row's own status, separate from the "configured" member. Without a row
    // it stays "configured" whatever the configured test says.
    QString providerStatus = QStringLiteral("configured");
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT provider_key, status, COALESCE(config_summary_json,'{}') FROM "
                                 "module_provider_config WHERE tenant_id=? AND module_key=? "
                                 "ORDER BY updated_at DESC, id DESC LIMIT 1"));
        q.addBindValue(tenantId);
        q.addBindValue(def->key);
        if (q.exec() && q.next()) {
            providerKey = safeDisplayText(q.value(0).toString(), def->providerKey);
            providerStatus = safeDisplayText(q.value(1).toString(), QStringLiteral("configured"));
            const QJsonObject providerRow = parseJsonObject(q.value(2).toString());
            if (!providerRow.isEmpty())
                summary.insert(QStringLiteral("providerSummary"), sanitizeModuleJson(providerRow));
        }
    }

    const HealthRecord health = latestHealth(m_db, tenantId, def->key, true);
    const QString state = effectiveStateFor(configured, health.status);
    const QString reason = effectiveReasonFor(def->key, state);

    // "enabled" is constant for a known module; whether the module can be used is told by
    // "effectiveState". The summary is sanitised once more as a whole, which also covers the
    // values taken from the configuration.
    QJsonObject out{
        {QStringLiteral("moduleKey"), def->key},
        {QStringLiteral("key"), def->key},
        {QStringLiteral("label"), def->label},
        {QStringLiteral("category"), def->category},
        {QStringLiteral("providerKey"), providerKey},
        {QStringLiteral("providerStatus"), providerStatus},
        {QStringLiteral("securityStepKey"), def->securityStepKey},
        {QStringLiteral("blockingMode"), def->blockingMode},
        {QStringLiteral("ordinaryUserVisible"), def->ordinaryUserVisible},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("configured"), configured},
        {QStringLiteral("healthStatus"), health.status},
        {QStringLiteral("effectiveState"), state},
        {QStringLiteral("effectiveReason"), reason},
        {QStringLiteral("reasonText"), safeReasonText(reason, QString())},
        {QStringLiteral("configSummary"), sanitizeModuleJson(summary)},
        {QStringLiteral("corpId"), corpId},
        {QStringLiteral("tenantId"), QString::number(tenantId)},
    };
    if (health.found) {
        if (!health.reason.isEmpty())
            out.insert(QStringLiteral("healthReason"), health.reason);
        // The stored message is shown only when it is safe Chinese text; otherwise the reason
        // code's display text or the general fallback stands in.
        out.insert(QStringLiteral("healthMessage"), safeReasonText(health.reason, health.message));
        if (health.checkedAt > 0)
            out.insert(QStringLiteral("healthCheckedAt"), health.checkedAt);
    }
    return out;
}

// Runs the full set of reads again for each module, so a caller who needs just one yes or no is
// better served by `isModuleEnabled`.
QMap<QString, QJsonObject> KivsModuleCapabilityService::effectiveModuleStates(qint64 tenantId) const
{
    QMap<QString, QJsonObject> out;
    for (const ModuleDef &def : moduleCatalog())
        out.insert(def.key, effectiveModuleState(tenantId, def.key));
    return out;
}

bool KivsModuleCapabilityService::isModuleEnabled(qint64 tenantId, const QString &moduleKey, QString *reason) const
{
    const ModuleDef *def = moduleByKey(moduleKey);
    if (!def) {
        if (reason)
            *reason = QStringLiteral("module_unknown");
        return false;
    }
    // Only the configured test and the latest health status decide the state; the corp id, the
    // override and the provider row are shown by effectiveModuleState but change nothing here.
    const bool configured = isModuleConfigured(def->key);
    // An unconfigured module skips the read, because `effectiveStateFor` returns before it looks
    // at the health text.
    const QString health = configured ? latestHealth(m_db, tenantId, def->key, false).status : QString();
    const QString state = effectiveStateFor(configured, health);
    // Set on success too, so a filled reason does not mean refusal. A configured antivirus whose
    // latest status is "unavailable" gives "module_unavailable" and still returns true.
    if (reason)
        *reason = effectiveReasonFor(def->key, state);
    return isSwitchedOn(state);
}

bool KivsModuleCapabilityService::recordModuleEvent(qint64 tenantId, const QString &corpId, const QString &moduleKey,
                                                    const QString &eventType, const QString &status,
                                                    const QString &reasonCode, const QJsonObject &details,
                                                    QString *err) const
{
    // Checked before anything is bound, so an unknown key leaves no row.
    if (!moduleByKey(moduleKey)) {
        kivsSetErr(err, QStringLiteral("unknown_module"));
        return false;
    }
    // The actor comes from string members only; a numeric "actorUserId" counts as absent.
    QVariant actorUserId(QMetaType::fromType<qint64>());
    const QJsonValue userId = details.value(QStringLiteral("actorUserId"));
    if (userId.isString() && !userId.toString().isEmpty())
        actorUserId = userId.toString().toLongLong();
    // A typed null stores NULL for a missing name; the event search turns it back into empty text.
    QVariant actorUsername(QMetaType::fromType<QString>());
    const QJsonValue username = details.value(QStringLiteral("actorUsername"));
    if (username.isString() && !username.toString().isEmpty())
        actorUsername = username.toString();

    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                             "reason_code, actor_user_id, actor_username, details_json, created_at) "
                             "VALUES(?,?,?,?,?,?,?,?,?,?)"));
    // The values are bound by position and must follow the column list above. A caller without a
    // corp id gets the tenant's, at the cost of one more lookup.
    q.addBindValue(corpId.isEmpty() ? tenantCorpId(tenantId) : corpId);
    q.addBindValue(tenantId);
    q.addBindValue(moduleKey);
    q.addBindValue(eventType);
    q.addBindValue(status);
    q.addBindValue(reasonCode.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(reasonCode));
    q.addBindValue(actorUserId);
    q.addBindValue(actorUsername);
    // The actor columns were filled from the raw details above; only the JSON copy is sanitised,
    // so dropping a member there does not affect them.
    q.addBindValue(compactJson(sanitizeModuleJson(details)));
    q.addBindValue(QDateTime::currentSecsSinceEpoch());
    // No transaction is opened or rolled back here; a caller that holds one decides what a failed
    // event means for its other writes.
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("module_audit_event_insert_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}
