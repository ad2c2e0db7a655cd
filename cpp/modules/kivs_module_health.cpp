// The provider self-tests behind the module health check, and the check itself. Each probe is a
// real exercise of its provider (scans through the daemon, a key wrapped and unwrapped, a file
// written, read back and removed), not a look at the configuration.
#include "modules/kivs_module_capability.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_security.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_antivirus_sample_scanner.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivsmodules;

namespace {

// Exercises the provider behind each module and turns the outcome into a status, a reason code, a
// message and details. A health check resolves the tenant, walks the catalogue and, for each
// selected module, loads its state, probes it if it is configured, inserts a history row and then
// copies the outcome into the returned state. Probes share no state and report trouble through
// their result, so a bad probe does not stop the check, whereas a failed insert does. Details are
// sanitized before they are stored.
const QString kHealthy = QStringLiteral("healthy");
const QString kDegraded = QStringLiteral("degraded");
const QString kUnavailable = QStringLiteral("unavailable");

// The message comes from the reason table, so a new reason code needs an entry there; without one
// the message is the bare code, which recordHealth later swaps for the general text.
QJsonObject probeResult(const QString &healthStatus, const QString &reasonCode, const QJsonObject &details)
{
    return QJsonObject{{QStringLiteral("healthStatus"), healthStatus},
                       {QStringLiteral("reasonCode"), reasonCode},
                       {QStringLiteral("message"), reasonText(reasonCode)},
                       {QStringLiteral("details"), details}};
}

// A symbolic link to a regular file counts, a directory does not. The empty path is ruled out
// first.
bool isExistingFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// ---- antivirus ---------------------------------------------------------------------------------

// The two samples are scanned from memory. The threat sample is the standard EICAR test file, kept
// encoded so that no scanner flags this program itself.
const char kEicarBase64[] =
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=";

// Settings are checked before anything is scanned, so that a missing socket or port gets its own
// reason. Health then needs two opposite answers, which a scanner that passes everything or flags
// everything cannot give.
QJsonObject antivirusProbe(const AntivirusConfig &av, const KivsAntivirusSampleScanner *scanner)
{
    const QString provider = QStringLiteral("provider");
    // Bypass is reported as degraded and never as healthy, and nothing is scanned.
    if (av.mode == QLatin1String("bypass"))
        return probeResult(kDegraded, QStringLiteral("antivirus_bypass_mode"),
                           {{QStringLiteral("mode"), QStringLiteral("bypass")}, {provider, av.provider}});
    // Only the existence of the path is tested here; whether a daemon answers on it is left to the
    // scans below.
    if (av.mode == QLatin1String("localSocket") && (av.socketPath.isEmpty() || !QFileInfo::exists(av.socketPath))) {
        // Without an antivirus section the socket looked for is the default one: the file lacks
        // the configuration, and the reason says so instead of blaming a daemon.
        return probeResult(kUnavailable, kivsAntivirusSocketMissingReason(av),
                           {{QStringLiteral("socketConfigured"), !av.socketPath.isEmpty()}, {provider, av.provider}});
    }
    if (av.mode == QLatin1String("tcp") && (av.host.isEmpty() || av.port <= 0))
        return probeResult(kUnavailable, QStringLiteral("clamav_tcp_unavailable"),
                           {{QStringLiteral("tcpConfigured"), false}, {provider, av.provider}});

    // The scanner may be null. Both samples then yield "service_unavailable" and the probe ends in
    // clamav_self_test_failed instead of dereferencing the pointer.
    const auto scan = [&](const QByteArray &bytes, const char *name) {
        return scanner ? scanner->scanSample(av, bytes, QString::fromLatin1(name)) : QStringLiteral("service_unavailable");
    };
    const QString clean = scan(QByteArrayLiteral("J5KIV antivirus health probe"), "j5kiv-health-clean.txt");
    const QString threat = scan(QByteArray::fromBase64(kEicarBase64), "j5kiv-health-eicar.txt");
    // Both answers must match exactly. If the harmless sample comes back "clean" but the EICAR
    // sample does too, the daemon is reachable yet detects nothing, and the module is unavailable.
    if (clean == QLatin1String("clean") && threat == QLatin1String("infected"))
        return probeResult(kHealthy, QStringLiteral("provider_ready"),
                           {{QStringLiteral("mode"), av.mode},
                            {QStringLiteral("cleanProbe"), QStringLiteral("clean")},
                            {QStringLiteral("threatProbe"), QStringLiteral("blocked")},
                            {provider, av.provider}});
    // The scanner's raw answers go into the details, so the record shows which half failed: two
    // "service_unavailable" values point to the connection, "clean" for the threat sample points
    // to detection.
    return probeResult(kUnavailable, QStringLiteral("clamav_self_test_failed"),
                       {{QStringLiteral("mode"), av.mode},
                        {QStringLiteral("cleanProbe"), clean},
                        {QStringLiteral("threatProbe"), threat},
                        {provider, av.provider}});
}

// ---- quantum crypto ----------------------------------------------------------------------------

bool zvlSettingsComplete(const CryptoConfig::Zvl &z)
{
    // All seven settings must be non-empty, but their values are not judged here. A wrong pin or
    // code can only show up in the key-service round trip.
    return !z.qdnsUrl.isEmpty() && !z.orgCode.isEmpty() && !z.orgKey.isEmpty() && !z.account.isEmpty()
        && !z.appID.isEmpty() && !z.pin.isEmpty() && !z.authCode.isEmpty();
}

// A fresh 48-byte content key from the bulk provider (16 random bytes, then 32); false when the
// provider cannot give them.
bool freshContentKey(RadoCryptoProvider *provider, SecureBytes *key)
{
    QByteArray first;
    QByteArray second;
    // On failure *key is left untouched, and the second request is skipped when the first fails.
    if (!provider->randomBytes(16, &first) || !provider->randomBytes(32, &second))
        return false;
    // The parts are moved from, so first and second must not be read after this point.
    const SecureBytes firstPart(std::move(first));
    const SecureBytes secondPart(std::move(second));
    *key = SecureBytes(QByteArray(firstPart.bytes() + secondPart.bytes()));
    return true;
}

// The content key wrapped by the key service alone (no local fallback may stand in for it) and
// unwrapped again. The key service is reached through the process-wide call gate.
bool keyServiceRoundTrip(RadoCryptoProvider *provider, const KivsConfig &config, const SecureBytes &contentKey)
{
    // Works on a copy so the node's real policy stays as configured. The envelope service receives
    // a pointer to it, so the copy must be declared before the service and outlive it.
    CryptoConfig keyServiceOnly = config.crypto;
    // These two overrides make the test meaningful for a node whose policy is zvlPreferred: with
    // its own settings a local wrap could succeed and hide that the key service is down.
    keyServiceOnly.provider = kivscrypto::kProviderZvlRequired;
    keyServiceOnly.fallbackProvider = kivscrypto::kFallbackNone;
    KivsLocalKeyStore keyStore(provider);
    KivsEnvelopeKeyService envelope(provider, &keyStore, &keyServiceOnly);
    envelope.setContext(config.nodeId, QStringLiteral("module-health"), QStringLiteral("zvl-roundtrip"));
    // Handed to both calls empty, so the round trip brings no node master key of its own.
    const SecureBytes noMasterKey;
    KivsCryptoFileMeta meta;
    SecureBytes unwrapped;
    QString err;
    // Unwrapping reads the meta that wrapping fills, so the order matters and a failed wrap skips
    // the unwrap. The shared err then holds the text of the step that failed.
    if (!envelope.wrapContentKey(noMasterKey, contentKey, &meta, &err)
        || !envelope.unwrapContentKey(noMasterKey, meta, &unwrapped, &err)) {
        qWarning("module health key-service round trip failed node=%s err=%s", qUtf8Printable(config.nodeId),
                 qUtf8Printable(err));
        return false;
    }
    // Two successful calls are not enough: the unwrapped bytes must equal the original content
    // key, otherwise a file encrypted with it could not be decrypted.
    return constantTimeEquals(unwrapped.bytes(), contentKey.bytes());
}

// Goes from cheap to costly: settings and file paths first, then loading the bulk provider, then
// the key-service round trip, and last the master key file. The policy sets the severity, because
// a key-service fault makes a zvlRequired node unavailable but a zvlPreferred node only degraded.
QJsonObject cryptoProbe(const KivsConfig &config)
{
    const CryptoConfig &c = config.crypto;
    const bool required = c.provider == kivscrypto::kProviderZvlRequired;
    const bool preferred = c.provider == kivscrypto::kProviderZvlPreferred;
    const QJsonObject withFallback{{QStringLiteral("provider"), c.provider},
                                   {QStringLiteral("fallbackProvider"), c.fallbackProvider}};
    // The library path matters only when the bulk provider is "rado"; another bulk provider is
    // judged by the load further down.
    if (c.bulkProvider == QLatin1String("rado") && !isExistingFile(c.libPath))
        return probeResult(kUnavailable, QStringLiteral("rado_library_unavailable"),
                           {{QStringLiteral("provider"), c.provider},
                            {QStringLiteral("libraryConfigured"), !c.libPath.isEmpty()}});
    // A zvlRequired node is not asked for a master key path. When the key service is switched off
    // in the settings, its library and fields are not examined here and the round trip decides.
    if (required) {
        if (c.zvl.enabled && (!isExistingFile(c.zvl.libPath) || !zvlSettingsComplete(c.zvl)))
            return probeResult(kUnavailable, QStringLiteral("zvl_required_unavailable"), withFallback);
    } else if (c.masterKeyPath.isEmpty()) {
        // This comes before the zvlPreferred checks because that policy needs the master key path
        // as well, whatever the state of its key service.
        return probeResult(kUnavailable, QStringLiteral("rado_master_key_unavailable"),
                           {{QStringLiteral("provider"), c.provider}});
    } else if (preferred && c.zvl.enabled) {
        // Degraded, not unavailable, since this policy may still wrap keys locally. The result is
        // returned before the bulk provider is loaded, so it says nothing about that provider or
        // about the key file.
        if (!isExistingFile(c.zvl.libPath))
            return probeResult(kDegraded, QStringLiteral("zvl_library_unavailable"), withFallback);
        if (!zvlSettingsComplete(c.zvl))
            return probeResult(kDegraded, QStringLiteral("zvl_config_incomplete"), withFallback);
    }

    const QJsonObject bulkFailure{{QStringLiteral("provider"), c.provider},
                                  {QStringLiteral("bulkProvider"), c.bulkProvider}};
    // Loaded anew for each probe and local to it, so the result reflects the library as it is now
    // and not an instance loaded earlier.
    RadoCryptoProvider provider;
    if (!provider.load(c))
        return probeResult(kUnavailable, QStringLiteral("crypto_bulk_provider_unavailable"), bulkFailure);
    // Only the key-service policies are round-tripped; the others wrap locally under the node
    // master key, which a probe must not create.
    const bool roundTrip = required || preferred;
    if (roundTrip) {
        SecureBytes contentKey;
        // A provider that loads but cannot deliver random bytes is reported as a bulk failure, so
        // the key service is not blamed for it.
        if (!freshContentKey(&provider, &contentKey))
            return probeResult(kUnavailable, QStringLiteral("crypto_bulk_provider_unavailable"), bulkFailure);
        if (!keyServiceRoundTrip(&provider, config, contentKey)) {
            // The shared details object is const, so the failure adds actualProvider to a copy.
            QJsonObject details = withFallback;
            details.insert(QStringLiteral("actualProvider"), QStringLiteral("unavailable"));
            // The same failed round trip gives zvl_required_unavailable for zvlRequired and
            // zvl_client_failed for zvlPreferred.
            return required ? probeResult(kUnavailable, QStringLiteral("zvl_required_unavailable"), details)
                            : probeResult(kDegraded, QStringLiteral("zvl_client_failed"), details);
        }
    }
    // Every policy but "zvlRequired" wraps each file's key under the node master key, which the
    // key store refuses when it is a link, another account's or has a second name, and cannot load
    // when it is no regular file or does not parse: such a node encrypts nothing. A key that is
    // not there yet is made by the first encryption, never by the probe.
    QString keyRefusal;
    // Only the part of the refusal before the first colon is kept: a text of the form
    // "kind:detail" is recorded as "kind", so the detail stays out of the stored record.
    if (!required && KivsLocalKeyStore::refusesKeyFileAt(c.masterKeyPath, &keyRefusal))
        return probeResult(kUnavailable, QStringLiteral("rado_master_key_unavailable"),
                           {{QStringLiteral("provider"), c.provider},
                            {QStringLiteral("keyFileRefusal"), keyRefusal.section(QLatin1Char(':'), 0, 0)}});
    // The key service is reported as used only when this probe went through it.
    const bool viaKeyService = roundTrip && c.zvl.enabled;
    // The two last details follow the same flag. With zvlPreferred and the key service enabled
    // they name the key-service client and true; with the key service disabled they name the local
    // provider and false.
    return probeResult(kHealthy, QStringLiteral("provider_ready"),
                       {{QStringLiteral("provider"), c.provider},
                        {QStringLiteral("bulkProvider"), c.bulkProvider},
                        {QStringLiteral("actualProvider"), viaKeyService ? kivscrypto::kProviderZvlClient
                                                                         : kivscrypto::kProviderRado},
                        {QStringLiteral("zvlRoundTrip"), viaKeyService}});
}

// ---- local verifiable ledger -------------------------------------------------------------------

QJsonObject ledgerProbe(QSqlDatabase db)
{
    // Readiness means that the statement runs, not that it finds a row, so an empty table passes.
    // The inner block ends the query before the hashing starts. Nothing is written to the ledger.
    bool schemaReady = false;
    {
        KivsSql q(db, QStringLiteral("SELECT 1 FROM task_security_processing LIMIT 1"));
        schemaReady = q.ok();
    }
    // Every field is constant, so the serialized bytes do not depend on the time of the check or
    // on real tasks.
    const QByteArray evidence =
        kivsJsonCompact(QJsonObject{{QStringLiteral("provider"), QStringLiteral("local_verifiable_ledger")},
                                    {QStringLiteral("taskPk"), QStringLiteral("health")},
                                    {QStringLiteral("filePk"), QStringLiteral("health")},
                                    {QStringLiteral("fileSha256"), QString(64, QLatin1Char('0'))},
                                    {QStringLiteral("recordedAt"), QStringLiteral("1970-01-01T00:00:00.000Z")}});
    KivsSha256 hash;
    hash.addData(evidence);
    const QByteArray first = hash.result();
    // Feeds the same record into the same object again. The digests match only if result() left
    // the object ready for a new message; had it kept its state, the second digest would cover the
    // record twice and differ.
    hash.addData(evidence);
    // A SHA-256 digest is 32 raw bytes. The length test keeps two equally empty results from
    // passing as a match.
    const bool evidenceHashVerified = first.size() == 32 && hash.result() == first;
    if (schemaReady && evidenceHashVerified)
        return probeResult(kHealthy, QStringLiteral("local_provider_ready"),
                           {{QStringLiteral("provider"), QStringLiteral("local-verifiable-ledger")},
                            {QStringLiteral("schemaReady"), true},
                            {QStringLiteral("evidenceHashVerified"), true}});
    // Both flags are reported, so a missing table can be told from a hashing fault although the
    // reason code is the same.
    return probeResult(kUnavailable, QStringLiteral("ledger_probe_failed"),
                       {{QStringLiteral("schemaReady"), schemaReady},
                        {QStringLiteral("evidenceHashVerified"), evidenceHashVerified}});
}

// ---- archive -----------------------------------------------------------------------------------

// Writes the probe file owner-only (whatever the umask), reads it back and compares.
bool writeAndReadBack(const QByteArray &path, const QByteArray &content)
{
    // O_EXCL makes the call fail if the name already exists, even as a symbolic link, so no
    // existing file is truncated. O_CLOEXEC keeps the descriptor out of programs this process
    // starts.
    const int out = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    // The mode given to open is reduced by the umask: 0400 there would leave 0200, and an ordinary
    // account could not reopen the file for reading. A short write counts as failure and is not
    // retried.
    const bool written = ::fchmod(out, 0600) == 0
        && ::write(out, content.constData(), size_t(content.size())) == ssize_t(content.size());
    // Kept apart from the write test so that the descriptor is closed even after a failed write.
    // Some file systems report a write error only on close, so its result counts too.
    const bool closed = ::close(out) == 0;
    if (!written || !closed)
        return false;
    // Opened again by path instead of rewinding the first descriptor, so the check also covers
    // finding and opening the stored file.
    const int in = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    // One byte more than expected, so that a file that is too long is noticed. For the 37-byte
    // archive text the buffer holds 38; reading 38 bytes makes the length comparison fail.
    QByteArray back(content.size() + 1, '\0');
    qsizetype got = 0;
    for (;;) {
        // Short reads add up: 20 bytes, then 17, then 0 leave got at 37. An error also ends the
        // loop, and the comparison at the end decides.
        const ssize_t n = ::read(in, back.data() + got, size_t(back.size() - got));
        if (n <= 0)
            break;
        got += n;
        if (got == back.size())
            break;
    }
    ::close(in);
    return got == content.size() && back.left(got) == content;
}

// Each stage has its own reason: no usable directory, a directory without the needed permissions,
// and a failed write, read or cleanup.
QJsonObject archiveProbe(const QString &root)
{
    const QFileInfo info(root);
    if (root.isEmpty() || !info.exists() || !info.isDir())
        return probeResult(kUnavailable, QStringLiteral("archive_root_unavailable"),
                           {{QStringLiteral("rootConfigured"), !root.isEmpty()}});
    // The POSIX calls below need the path as bytes in the file system's encoding, not as a
    // QString.
    const QByteArray rootPath = QFile::encodeName(root);
    // Creating and removing a name in a directory takes both write and search permission. Testing
    // them first gives a more precise reason than a failed write would; the real write still
    // follows.
    if (::access(rootPath.constData(), W_OK | X_OK) != 0)
        return probeResult(kUnavailable, QStringLiteral("archive_root_not_writable"),
                           {{QStringLiteral("rootConfigured"), true}});

    // A new UUID per probe keeps checks that run at the same time apart, and keeps a file left by
    // an interrupted check from tripping O_EXCL.
    const QByteArray path =
        rootPath + "/.kiv-archive-health-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + ".tmp";
    // The result is held until after the unlink, which runs either way, because a failed write or
    // comparison can still leave a file behind.
    const bool writeReadVerified = writeAndReadBack(path, QByteArrayLiteral("KIV archive write-read-cleanup probe\n"));
    ::unlink(path.constData());
    struct stat st;
    // Cleanup counts only when the name is really gone. Another error, such as EACCES, proves
    // nothing and fails the check; lstat is used so that a dangling link still counts as present.
    const bool cleanupVerified = ::lstat(path.constData(), &st) != 0 && errno == ENOENT;
    // Both halves must hold: a root that accepts files but does not let them be removed is
    // reported as failed.
    if (writeReadVerified && cleanupVerified)
        return probeResult(kHealthy, QStringLiteral("provider_ready"),
                           {{QStringLiteral("rootConfigured"), true},
                            {QStringLiteral("writeReadVerified"), true},
                            {QStringLiteral("cleanupVerified"), true}});
    return probeResult(kUnavailable, QStringLiteral("archive_probe_failed"),
                       {{QStringLiteral("rootConfigured"), true},
                        {QStringLiteral("writeReadVerified"), writeReadVerified},
                        {QStringLiteral("cleanupVerified"), cleanupVerified}});
}

// ---- watermark preview -------------------------------------------------------------------------

// Only the executable search path of this process is searched. The isolated preview worker is
// configured with its own converter path, which this probe does not see.
QJsonObject previewProbe()
{
    // An empty string means not found. The name "libreoffice" is tried only when "soffice" is
    // missing from the search path.
    QString converter = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (converter.isEmpty())
        converter = QStandardPaths::findExecutable(QStringLiteral("libreoffice"));
    // Asks only how this name and MIME type would be classified. No document is created and the
    // converter is not started.
    const KivsPreviewSupport support = kivsPreviewSupport(
        QStringLiteral("kiv-preview-health.docx"),
        QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    const bool converterAvailable = !converter.isEmpty();
    // The converter must be present and the format must map to the "office" type. The details
    // carry the converter's file name without its directory.
    if (converterAvailable && support.supported && support.type == QLatin1String("office"))
        return probeResult(kHealthy, QStringLiteral("local_provider_ready"),
                           {{QStringLiteral("provider"), QStringLiteral("preview-watermark")},
                            {QStringLiteral("officeFormatRecognized"), true},
                            {QStringLiteral("converterAvailable"), true},
                            {QStringLiteral("converter"), QFileInfo(converter).fileName()}});
    // If both flags read true here, the format was accepted but under a type other than "office".
    return probeResult(kUnavailable, QStringLiteral("preview_converter_unavailable"),
                       {{QStringLiteral("officeFormatRecognized"), support.supported},
                        {QStringLiteral("converterAvailable"), converterAvailable}});
}

// The result of a module that is not configured: no probe runs.
QJsonObject notConfiguredResult(const QString &moduleKey)
{
    // This status is separate from the three probe statuses, so a module that was never set up can
    // be told from one whose provider failed.
    return probeResult(QStringLiteral("misconfigured"),
                       moduleKey == QLatin1String("quantum_crypto") ? QStringLiteral("external_integration_not_connected")
                                                                    : QStringLiteral("module_config_missing"),
                       QJsonObject());
}

} // namespace

// Every branch returns at once and takes only what it needs: the database handle serves the ledger
// probe and the scanner, which may be null, the antivirus probe. The strings must match the
// catalogue keys exactly.
QJsonObject kivsmodules::providerHealthProbe(const KivsConfig &config, QSqlDatabase db, const QString &moduleKey,
                                             const KivsAntivirusSampleScanner *scanner)
{
    if (moduleKey == QLatin1String("antivirus"))
        return antivirusProbe(config.antivirus, scanner);
    if (moduleKey == QLatin1String("quantum_crypto"))
        return cryptoProbe(config);
    if (moduleKey == QLatin1String("blockchain_log"))
        return ledgerProbe(db);
    if (moduleKey == QLatin1String("archive"))
        return archiveProbe(config.archive.rootDir);
    if (moduleKey == QLatin1String("watermark_preview"))
        return previewProbe();
    // Reached by a key without a branch above; the caller gets an ordinary result, not an error.
    return probeResult(kUnavailable, QStringLiteral("module_unknown"), QJsonObject());
}

// The state is loaded first because its "configured" flag decides whether a probe runs. On false,
// err names the database error and the state carries none of the new health values, so the caller
// should not use it as a result.
bool KivsModuleCapabilityService::recordHealth(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                               const QString &moduleKey, qint64 checkedAt, QJsonObject *state,
                                               QString *err) const
{
    *state = effectiveModuleState(tenantId, moduleKey);
    // An absent "configured" value reads as false and therefore skips the probe.
    const QJsonObject result = state->value(QStringLiteral("configured")).toBool()
        ? providerHealthProbe(m_config, m_db, moduleKey, m_antivirusScanner)
        : notConfiguredResult(moduleKey);
    // The defaults apply when a field is missing or is not a string, so an incomplete result
    // counts as unavailable, never as healthy.
    const QString healthStatus = result.value(QStringLiteral("healthStatus")).toString(kUnavailable);
    const QString reasonCode = result.value(QStringLiteral("reasonCode")).toString(QStringLiteral("module_unavailable"));
    // A message that is just the untranslated code holds no Chinese character and is replaced here
    // before it is stored or returned.
    const QString message =
        safeReasonText(reasonCode, result.value(QStringLiteral("message")).toString(reasonText(reasonCode)));
    QJsonObject details = sanitizeModuleJson(result.value(QStringLiteral("details")).toObject());
    // The user name is added after the first sanitizing, which is why the details are sanitized
    // again in the insert. A name containing a word such as "token" is then stored as the
    // redaction notice.
    details.insert(QStringLiteral("checkedBy"), user.username);

    // The ten values are bound by position and must stay in column order. checkedAt is given
    // twice, for checked_at and created_at. Each check adds a row, so earlier results remain as
    // history.
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO module_health_record(corp_id, tenant_id, module_key, provider_key, "
                                  "health_status, reason_code, message, details_json, checked_at, created_at) "
                                  "VALUES(?,?,?,?,?,?,?,?,?,?)"),
                   {corpId, tenantId, moduleKey, state->value(QStringLiteral("providerKey")).toString(), healthStatus,
                    reasonCode, message, compactJson(sanitizeModuleJson(details)), checkedAt, checkedAt});
    if (!insert.ok()) {
        kivsSetErr(err, QStringLiteral("module_health_record_failed:%1").arg(insert.error()));
        return false;
    }
    qInfo("module health checked tenant=%lld module=%s status=%s reason=%s", tenantId, qUtf8Printable(moduleKey),
          qUtf8Printable(healthStatus), qUtf8Printable(reasonCode));
    // Copied only after the insert succeeded, so a state that is returned always has its stored
    // row. healthMessage and reasonText receive the same text.
    state->insert(QStringLiteral("healthStatus"), healthStatus);
    state->insert(QStringLiteral("healthReason"), reasonCode);
    state->insert(QStringLiteral("healthMessage"), message);
    state->insert(QStringLiteral("reasonText"), message);
    state->insert(QStringLiteral("healthCheckedAt"), checkedAt);
    return true;
}

QJsonObject KivsModuleCapabilityService::healthCheck(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveTenantScope(user, body, &corpId, &tenantId, err, status))
        return {};
    const QString only = kivsReqString(body, QStringLiteral("moduleKey"));
    // An unknown key is refused before the loop, so it neither runs a probe nor writes a row. An
    // empty key selects every module.
    if (!only.isEmpty() && !moduleByKey(only))
        return kivsFail(err, status, QStringLiteral("unknown_module"), 400);
    // Taken once, in seconds, before the loop: all rows and the answer share one time even if a
    // scan or key-service call is slow.
    const qint64 checkedAt = QDateTime::currentSecsSinceEpoch();
    QJsonArray modules;
    for (const ModuleDef &def : moduleCatalog()) {
        if (!only.isEmpty() && def.key != only)
            continue;
        QJsonObject state;
        QString recordErr;
        // The first failed insert ends the whole check with 500, and modules later in the
        // catalogue are not probed. No transaction is opened here, so the rows already inserted
        // are not undone by this method.
        if (!recordHealth(user, corpId, tenantId, def.key, checkedAt, &state, &recordErr))
            return kivsFail(err, status, recordErr, 500);
        modules.append(state);
    }
    // With moduleKey "archive" the array holds one state; without a key it holds one per catalogue
    // entry, in catalogue order.
    return QJsonObject{{QStringLiteral("modules"), modules}, {QStringLiteral("checkedAt"), checkedAt}};
}
