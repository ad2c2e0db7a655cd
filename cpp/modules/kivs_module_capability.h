// The optional security modules of the server (antivirus, quantum crypto, the local verifiable
// ledger, the archive volume, the watermark preview) and whether each is usable for a tenant.
//
// Every service that depends on a module builds a KivsModuleCapabilityService from the
// configuration and its own connection and asks `isModuleEnabled` before it uses the module:
//
//     KivsModuleCapabilityService modules(config, db);
//     QString reason;
//     if (!modules.isModuleEnabled(tenantId, QStringLiteral("antivirus"), &reason))
//         ... refuse or skip with `reason` ("module_config_missing", "module_unknown", ...)
//
// A module is switched on when it is configured; a degraded or unavailable module (its latest
// health record says so) still counts as on, so callers go ahead and meet the failure themselves.
// States are recomputed on every call from the configuration, the three module tables and the
// latest health record: nothing is cached, so a new health record takes effect on the next call.
//
// Tenant administrators holding "module:manage" see the states (`capabilities`), run the provider
// self-tests (`healthCheck`) and page the module events (`eventsSearch`); `resolveTenantScope`
// decides which tenant such a request speaks for. The health check runs every probe synchronously
// on the calling thread, bounded only by the providers' own time-outs (clamd's
// antivirus.timeoutMs per exchange, the key-service client's crypto.zvl.timeoutMs).
//
// Tables read: tenant_corp, tenant_module_capability (tenant override), module_provider_config
// (provider row), module_health_record (probe results), module_audit_event (event search).
// Tables written: module_audit_event, only through `recordModuleEvent`, which services call to
// leave the trail of a module decision; module_health_record, only through `healthCheck`.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

class KivsAntivirusSampleScanner;

// One row of the fixed module catalogue.
struct ModuleDef {
    QString key;               // the module key used everywhere ("antivirus", ...)
    QString label;             // display name
    QString providerKey;       // default provider
    QString category;          // display grouping
    QString securityStepKey;   // the security stage this module serves; empty when none
    QString blockingMode;      // how failures bear on the business flow; shown only
    bool ordinaryUserVisible = true;
};

namespace kivsmodules {

// The catalogue in its fixed order (the order of every module list), built once per process.
const QList<ModuleDef> &moduleCatalog();
// The row whose key equals `key` exactly (case-sensitive), or null.
const ModuleDef *moduleByKey(const QString &key);

// The shared text functions of the module code. Every module answer and every stored module
// record passes through the sanitiser; reason codes are shown through the fixed display table.
QJsonObject parseJsonObject(const QString &text);  // an object, or {} for anything else
QString compactJson(const QJsonObject &object);     // compact UTF-8 JSON, keys in ascending order
// True when the text holds "secret", "token", "password", "credential", "authCode", "orgKey",
// "masterKey", "privateKey", "accessKey", "apiKey" or "api_key" in any letter case.
bool isSensitiveText(const QString &text);
// The trimmed text; `fallback` when it is empty or sensitive ("已隐藏敏感信息" for a sensitive
// text without a fallback).
QString safeDisplayText(const QString &text, const QString &fallback);
QJsonValue sanitizeModuleJsonValue(const QJsonValue &value);
// Drops every member whose key is sensitive and masks every sensitive string, at every depth.
QJsonObject sanitizeModuleJson(const QJsonObject &object);
// The display text of a reason code; the code itself when it has none.
QString reasonText(const QString &code);
// Not sensitive and holding at least one CJK character (U+4E00..U+9FFF).
bool isSafeChineseText(const QString &text);
// The trimmed message when it is safe Chinese text, else the code's display text, else the
// general fallback "模块状态已记录，请联系管理员查看详情". Never empty.
QString safeReasonText(const QString &code, const QString &message);

// The self-test of one module's provider: {"healthStatus" ("healthy", "degraded" or
// "unavailable"), "reasonCode", "message", "details"}. Every problem is a result, never an error;
// an unknown key is "unavailable" / "module_unknown". `scanner` runs the antivirus samples; without
// one the antivirus self-test fails. Blocks for as long as the provider's own limits allow.
QJsonObject providerHealthProbe(const KivsConfig &config, QSqlDatabase db, const QString &moduleKey,
                                const KivsAntivirusSampleScanner *scanner);

} // namespace kivsmodules

class KivsModuleCapabilityService {
public:
    // `antivirusScanner` runs the health check's antivirus samples (the server hands one in);
    // every other operation works without it.
    KivsModuleCapabilityService(const KivsConfig &config, QSqlDatabase db,
                                const KivsAntivirusSampleScanner *antivirusScanner = nullptr);
    template <typename... Rest>
    KivsModuleCapabilityService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The effective state object of one module for one tenant: "moduleKey", "key", "label",
    // "category", "providerKey", "providerStatus", "securityStepKey", "blockingMode",
    // "ordinaryUserVisible", "enabled", "configured", "healthStatus", "effectiveState" ("enabled",
    // "degraded", "unavailable" or "misconfigured"), "effectiveReason", "reasonText",
    // "configSummary", "corpId", "tenantId" (decimal text), and "healthReason", "healthMessage",
    // "healthCheckedAt" when a health record says so. An unknown key gives {"moduleKey",
    // "effectiveState": "disabled", "effectiveReason": "module_unknown", "reasonText"}.
    // Never fails: a failed query counts as a missing row.
    QJsonObject effectiveModuleState(qint64 tenantId, const QString &moduleKey) const;
    // One entry per catalogue row (the security pipeline freezes this whole into each file plan).
    QMap<QString, QJsonObject> effectiveModuleStates(qint64 tenantId) const;
    // True when the module's effective state is "enabled", "degraded" or "unavailable"; false for
    // "misconfigured" and for an unknown key. `reason` (may be null) receives the effective reason.
    // Costs at most one indexed read (the latest health record), none when the module is not
    // configured; it always agrees with effectiveModuleState.
    bool isModuleEnabled(qint64 tenantId, const QString &moduleKey, QString *reason = nullptr) const;
    // The tenant's corp id (any status), or the configured tenant.corpId when there is none.
    QString tenantCorpId(qint64 tenantId) const;

    // Appends one module event (sanitised details, actor from the details' "actorUserId" and
    // "actorUsername" strings). Joins whatever transaction the caller holds on the connection.
    // Errors: "unknown_module" (nothing written), "module_audit_event_insert_failed:<db text>".
    bool recordModuleEvent(qint64 tenantId, const QString &corpId, const QString &moduleKey,
                           const QString &eventType, const QString &status, const QString &reasonCode,
                           const QJsonObject &details, QString *err = nullptr) const;

    // Whether the module is configured, from the configuration alone.
    bool isModuleConfigured(const QString &moduleKey) const;

    // The gate of every module administration operation: the caller must hold "module:manage"
    // (refused: the permission check's error, else "permission_denied", 403). The corp is the
    // body's "corpId" (a string trimmed, a number's integer digits), else the caller's, else the
    // configured one. A platform actor of a multi-tenant node may name any active tenant
    // ("tenant_not_found" 404, "tenant_lookup_failed:<db text>" 500); everybody else only the own
    // corp, and only with a tenant ("permission_denied" 403). Every out-parameter may be null.
    bool resolveTenantScope(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                            QString *err, int *status) const;
    // {"corpId", "tenantId" (decimal text), "modules": the five effective states in catalogue order}.
    QJsonObject capabilities(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Probes every configured module of the scoped tenant (or only "moduleKey"), records one
    // module_health_record row each and answers {"modules": the states with the new health
    // members, "checkedAt"}. The states' effective state is the one from before the run; the new
    // records count from the next read. Errors: "unknown_module" 400 (nothing written),
    // "module_health_record_failed:<db text>" 500 (earlier rows of the run stay).
    QJsonObject healthCheck(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The scoped tenant's module events, newest first, optionally of one "moduleKey"; "pageIdx"
    // (from 0) and "pageRow" (clamped to 1..200, default 20) page them. A page object of
    // kivsPageData. Errors: "module_event_count_failed:<db text>", "module_event_query_failed:<db
    // text>", both 500.
    QJsonObject eventsSearch(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

private:
    QJsonObject providerSummary(const QString &moduleKey) const;
    // Records one module's probe result for the run and returns its state object with the new
    // health members; false with the insert's error.
    bool recordHealth(const AuthUser &user, const QString &corpId, qint64 tenantId, const QString &moduleKey,
                      qint64 checkedAt, QJsonObject *state, QString *err) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsAntivirusSampleScanner *m_antivirusScanner = nullptr;
};
