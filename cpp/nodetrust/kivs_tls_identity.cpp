// This node's own identities: the mTLS identity it presents to peer nodes, rotated by an outside
// identity-control program, and the web listener's certificate and key, imported and switched on
// by an administrator and applied by an outside program. The server keeps no rotation state of
// its own: it asks the program for its phase before each step and undoes a step whose trust apply
// failed. Web changes snapshot every file they touch and put the snapshots back on any failure,
// so the earlier identity stays in force.
#include "nodetrust/kivs_tls_control_internal.h"

#include "base/kivs_child_process.h"
#include "base/kivs_error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>

using namespace kivs_tls;

namespace {

// Gives a guard one statement to both record an error code and return false. Several recovery
// calls below pass a null err because the code of the first failure is the one reported.
bool failWith(QString *err, const QString &code)
{
    kivsSetErr(err, code);
    return false;
}

// One MiB. The size is checked once the program has ended and before its output is parsed; an
// answer of exactly 1048576 bytes still passes.
constexpr qint64 kControllerOutputBytes = 1048576;
// Five minutes: a lock file older than this may be taken over as left behind, so one control step
// together with its undo should fit well inside it.
constexpr int kStaleLockMs = 300000;
// A status read gives up after a tenth of a second and reports "busy", while a step waits up to a
// full second for its turn.
constexpr int kStatusLockWaitMs = 100;
constexpr int kStepLockWaitMs = 1000;
constexpr int kMaxSans = 32;

// ---- node identity control --------------------------------------------------------------------

QString lockPath(const NodeAuthConfig &n)
{
    // The lock file sits beside the identity bundle. Status reads and steps build the same path
    // here, so they exclude each other across processes as well as threads.
    return n.identityBundlePath + QStringLiteral(".identity-control.lock");
}

// The match is exact and case-sensitive. A program that answers with a phase outside these three
// has its whole answer refused, even with status "ok".
bool validPhase(const QString &phase)
{
    return phase == QLatin1String("idle") || phase == QLatin1String("prepared") || phase == QLatin1String("active");
}

// One request on standard input, one JSON answer on standard output; only a well-formed "ok"
// answer with a known phase counts.
bool runNodeIdentityController(const NodeAuthConfig &n, const QString &operation, const QStringList &sans,
                               QJsonObject *out, QString *err)
{
    *out = QJsonObject();
    // Checked on each call, so a program removed while the server runs is reported as unavailable
    // and not as a failed start.
    const QFileInfo program(n.identityControlProgram);
    if (n.identityControlProgram.isEmpty() || !program.exists() || !program.isFile())
        return failWith(err, QStringLiteral("node_mtls_identity_control_unavailable"));
    // The names travel in the request on standard input, not on the command line; the arguments
    // come from the configuration alone. For operations other than "prepare" the callers send an
    // empty array.
    const QByteArray request = QJsonDocument(QJsonObject{{QStringLiteral("operation"), operation},
                                                         {QStringLiteral("sans"), QJsonArray::fromStringList(sans)}})
                                   .toJson(QJsonDocument::Compact);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Its diagnostics are not read; discarding them keeps a chatty program from filling the pipe.
    process.setStandardErrorFile(QProcess::nullDevice());
    // Must come before start(), as it changes how the child is launched: descriptors open in the
    // server are not to pass to the program.
    kivsStartWithoutInheritedDescriptors(process);
    process.start(n.identityControlProgram, n.identityControlArguments);
    // Starting gets at most five seconds, however long the configured timeout: 30000 ms waits
    // 5000, 2000 ms waits 2000. The write waits and the final wait then each use the full timeout,
    // so a call can last longer than the configured value.
    if (!process.waitForStarted(qMin(n.identityControlTimeoutMs, 5000))) {
        qWarning("node identity control failed to start operation=%s error=%s", qUtf8Printable(operation),
                 qUtf8Printable(process.errorString()));
        return failWith(err, QStringLiteral("node_mtls_identity_control_failed"));
    }
    qint64 written = 0;
    // write() may accept fewer bytes than offered, so the loop continues from the first byte not
    // yet taken. A result of zero or less ends it early, which leaves written short of the request
    // size and leads to the kill below.
    while (written < request.size()) {
        const qint64 n1 = process.write(request.constData() + written, request.size() - written);
        if (n1 <= 0)
            break;
        written += n1;
    }
    bool flushed = written == request.size();
    // Bytes accepted by write() may still wait in the process object's buffer. The loop runs until
    // that buffer is empty, so the program has been sent the whole request before its input is
    // closed.
    while (flushed && process.bytesToWrite() > 0) {
        if (!process.waitForBytesWritten(n.identityControlTimeoutMs))
            flushed = false;
    }
    if (!flushed) {
        // A program that did not get its whole request is killed and then waited for up to two
        // seconds, so that it is reaped before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished(2000);
        return failWith(err, QStringLiteral("node_mtls_identity_control_failed"));
    }
    // Closing the channel gives the program end of input. One that reads its request to the end
    // would otherwise keep waiting until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(n.identityControlTimeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        qWarning("node identity control timed out operation=%s", qUtf8Printable(operation));
        return failWith(err, QStringLiteral("node_mtls_identity_control_timeout"));
    }
    const QByteArray output = process.readAllStandardOutput();
    // A crash, a non-zero exit code, no output and too much output all end in the same error code;
    // the log line tells them apart. Output from a program that exited with an error is not
    // parsed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || output.isEmpty()
        || output.size() > kControllerOutputBytes) {
        qWarning("node identity control failed operation=%s exitStatus=%d exitCode=%d outputBytes=%lld",
                 qUtf8Printable(operation), int(process.exitStatus()), process.exitCode(),
                 static_cast<long long>(output.size()));
        return failWith(err, QStringLiteral("node_mtls_identity_control_failed"));
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(output, &pe);
    const QJsonObject answer = doc.object();
    // toString() turns a value of another JSON type into empty text, and the isString() tests
    // state the type rule outright. The answer reaches the caller only after all of these tests
    // pass; until then *out stays empty.
    if (pe.error != QJsonParseError::NoError || !doc.isObject()
        || answer.value(QStringLiteral("status")).toString() != QLatin1String("ok")
        || !answer.value(QStringLiteral("status")).isString()
        || !answer.value(QStringLiteral("phase")).isString()
        || !validPhase(answer.value(QStringLiteral("phase")).toString())) {
        qWarning("node identity control answer refused operation=%s", qUtf8Printable(operation));
        return failWith(err, QStringLiteral("node_mtls_identity_control_failed"));
    }
    *out = answer;
    return true;
}

// One to 63 characters: a first letter or digit, then optionally up to 61 inner characters and a
// last letter or digit. "a" and "a-b" match; "-a", "a-" and an empty label do not.
const QRegularExpression &labelPattern()
{
    // Anchored at both true ends: "$" alone would also let a label end in a line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    return pattern;
}

// Turns the requested names into the list sent with "prepare": trimmed, in one written form,
// without repeats and in input order. One bad element refuses the whole request. As out is filled
// along the way, its content counts only when the result is true.
bool normalizeNodeIdentitySans(const QJsonArray &input, QStringList *out, QString *err)
{
    out->clear();
    if (input.isEmpty() || input.size() > kMaxSans)
        return failWith(err, QStringLiteral("node_mtls_sans_required"));
    for (const QJsonValue &element : input) {
        if (!element.isString())
            return failWith(err, QStringLiteral("node_mtls_san_invalid"));
        const QString text = element.toString().trimmed();
        QString value;
        QHostAddress address;
        // Text that reads as an address is judged as an address and never falls through to the
        // host name rules. What fails to parse, such as "10.1.", is tried as a name.
        if (address.setAddress(text)) {
            // An IPv4 address in its one written form only: the parser also reads "10.1" and octal
            // parts ("010.0.0.1" is 8.0.0.1), and the certificate would name another address.
            if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)
                || address.isLoopback() || address.isMulticast() || address.isNull()
                || (address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() != text))
                return failWith(err, QStringLiteral("node_mtls_san_invalid"));
            // An IPv6 address may be written in several ways and is stored in Qt's form, so
            // "2001:0DB8::1" becomes "2001:db8::1" and two spellings of one address count as one.
            value = address.toString();
        } else {
            QString name = text;
            // Trailing dots are dropped before the length test, so "Node.Example." is measured as
            // "Node.Example" and ends up as "node.example". Text made of dots alone becomes empty
            // and is refused.
            while (name.endsWith(QLatin1Char('.')))
                name.chop(1);
            if (name.isEmpty() || name.size() > 253 || name.contains(QLatin1Char('*')))
                return failWith(err, QStringLiteral("node_mtls_san_invalid"));
            // Empty parts are kept on purpose: "a..b" gives an empty middle label, which the
            // pattern refuses. Skipping empty parts would let such a name through.
            const QStringList labels = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
            for (const QString &label : labels) {
                if (!labelPattern().match(label).hasMatch())
                    return failWith(err, QStringLiteral("node_mtls_san_invalid"));
            }
            // No top-level label is all digits: such a name is an address written otherwise
            // ("10.1.", "192.168.001.020."), which a certificate tool would read as one.
            static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
            // For "10.1." the trailing dot is already gone and the last label is "1", so it is
            // refused. A name such as "10.example" passes, because only the last label is tested.
            if (digits.match(labels.last()).hasMatch())
                return failWith(err, QStringLiteral("node_mtls_san_invalid"));
            value = name.toLower();
        }
        // A repeated name is dropped without an error. The limit of 32 was applied to the input,
        // so repeats count towards it.
        if (!out->contains(value, Qt::CaseInsensitive))
            out->append(value);
    }
    if (out->isEmpty())
        return failWith(err, QStringLiteral("node_mtls_sans_required"));
    return true;
}

// A pending identity the program offers must be a valid node bundle of this very node.
bool enrichNodeIdentityControlResult(const KivsConfig &config, QJsonObject *answer, QString *err)
{
    // No pending identity is a normal answer: with the field missing, empty or not text, the call
    // succeeds and leaves the answer as it was.
    const QJsonValue value = answer->value(QStringLiteral("pendingIdentityBundlePem"));
    if (!value.isString() || value.toString().isEmpty())
        return true;
    NodePeerBundleInfo bundle;
    if (!parseAndValidateNodePeerBundle(value.toString().toUtf8(), QString(), &bundle, err))
        return false;
    // The subject must equal the configured node id exactly, letter case included. A valid bundle
    // issued to another node is refused here, before an administrator is shown it as this node's
    // next identity.
    if (bundle.subject != config.nodeId)
        return failWith(err, QStringLiteral("node_mtls_pending_identity_invalid"));
    KivsTlsCertificateInfo facts;
    facts.fingerprintSha256 = bundle.fingerprintSha256;
    facts.subject = bundle.subject;
    facts.hostNames = bundle.hostNames;
    facts.effectiveAt = bundle.effectiveAt;
    facts.expiresAt = bundle.expiresAt;
    // Adds the parsed facts next to the program's own fields, in the same shape the status uses
    // for the current certificate.
    answer->insert(QStringLiteral("pendingCertificate"), KivsTlsControl::certificateJson(facts));
    return true;
}

// Gives the phase a step may start from. "prepare" needs idle, "activate" and "cancel" need
// prepared, "rollback" and "finalize" need active. Any other word, "status" included, gives an
// empty string, which mutateNodeIdentity refuses as an invalid operation.
QString requiredPhase(const QString &step)
{
    if (step == QLatin1String("prepare"))
        return QStringLiteral("idle");
    if (step == QLatin1String("activate") || step == QLatin1String("cancel"))
        return QStringLiteral("prepared");
    if (step == QLatin1String("rollback") || step == QLatin1String("finalize"))
        return QStringLiteral("active");
    return QString();
}

// Counts the different node ids in the peer state file. Every problem with the file gives 0, so in
// the status a count of 0 can mean no peers or a file that could not be used.
int distinctPeerCount(const QString &peerStatePath)
{
    QFile file(peerStatePath);
    if (peerStatePath.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kivs_node_auth::kMaxPeerStateBytes)
        return 0;
    // Reads at most one byte over the limit, so the read stays bounded even if the file grows
    // after its size was checked.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(kivs_node_auth::kMaxPeerStateBytes + 1));
    const QJsonValue peers = doc.object().value(QStringLiteral("peers"));
    if (!doc.isObject() || !peers.isArray())
        return 0;
    QSet<QString> ids;
    for (const QJsonValue &peer : peers.toArray()) {
        const QString id = peer.toObject().value(QStringLiteral("nodeId")).toString().trimmed();
        // Entries that are not objects or have no id are skipped, and a repeated id counts once:
        // "n1", " n1 " and "n2" give 2.
        if (peer.isObject() && !id.isEmpty())
            ids.insert(id);
    }
    return int(ids.size());
}

// ---- web identity -----------------------------------------------------------------------------

bool webConfigured(const WebTlsConfig &t)
{
    // One filled setting is enough to count as configured. A half-filled set therefore passes this
    // test and fails later with the error of the step that needs the absent part.
    return !t.statePath.isEmpty() || !t.certificatePath.isEmpty() || !t.privateKeyPath.isEmpty()
           || !t.applyProgram.isEmpty() || !t.applyArguments.isEmpty();
}

bool readState(const QString &path, QJsonObject *state, QString *err)
{
    *state = QJsonObject();
    // No state file yet is the normal start and reads as an empty state, which means not enabled.
    // A file that exists but is empty is not valid JSON and gives web_tls_state_invalid.
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failWith(err, QStringLiteral("web_tls_state_unavailable"));
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        return failWith(err, QStringLiteral("web_tls_state_invalid"));
    *state = doc.object();
    return true;
}

// Four-space indentation, keys in alphabetical order (QJsonObject keeps them sorted).
bool writeState(const QString &path, const QJsonObject &state, QString *err)
{
    return writeSecureFile(path, QJsonDocument(state).toJson(QJsonDocument::Indented), err);
}

bool runApply(const WebTlsConfig &t, QString *err)
{
    // The existence test also catches an empty program path when only other web settings are
    // filled in.
    if (!webConfigured(t) || !QFileInfo::exists(t.applyProgram))
        return failWith(err, QStringLiteral("web_tls_control_unavailable"));
    QProcess process;
    // Both output streams go to the null device, so the program cannot block on a full pipe. The
    // exit status is all that is learned from it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    kivsStartWithoutInheritedDescriptors(process);
    process.start(t.applyProgram, t.applyArguments);
    if (!process.waitForStarted(qMin(t.applyTimeoutMs, 5000))) {
        qWarning("web TLS apply failed to start: %s", qUtf8Printable(process.errorString()));
        return failWith(err, QStringLiteral("web_tls_apply_failed"));
    }
    process.closeWriteChannel();
    // A program that overruns is killed and reported under its own code. It may have done part of
    // its work by then, which is why the callers restore the files and apply once more.
    if (!process.waitForFinished(t.applyTimeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        qWarning("web TLS apply timed out");
        return failWith(err, QStringLiteral("web_tls_apply_timeout"));
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    qWarning("web TLS apply failed exitStatus=%d exitCode=%d", int(process.exitStatus()), process.exitCode());
    return failWith(err, QStringLiteral("web_tls_apply_failed"));
}

// Both stored files opened and read whole; false when either cannot be opened.
bool readStoredIdentity(const WebTlsConfig &t, QByteArray *certificate, QByteArray *key)
{
    // Both files are opened before either is read, so on failure the caller's buffers are left
    // untouched and a certificate is never returned without its key file.
    QFile cert(t.certificatePath), priv(t.privateKeyPath);
    if (!cert.open(QIODevice::ReadOnly) || !priv.open(QIODevice::ReadOnly))
        return false;
    *certificate = cert.readAll();
    *key = priv.readAll();
    return true;
}

QJsonObject stateFor(const KivsTlsCertificateInfo &info, bool enabled, const char *timeKey)
{
    // Starts from the certificate facts alone, so nothing of the former state is carried over
    // except what the caller passes in. An import therefore leaves no "enabledAt" behind, and
    // enabling leaves no "importedAt".
    QJsonObject state = KivsTlsControl::certificateJson(info);
    state.insert(QStringLiteral("enabled"), enabled);
    state.insert(QLatin1String(timeKey), double(QDateTime::currentSecsSinceEpoch()));
    return state;
}

} // namespace

// ---- node mTLS identity -----------------------------------------------------------------------

QJsonObject KivsTlsControl::nodeMtlsStatus(const KivsConfig &config)
{
    // Failures do not stop the report: each early return hands back the defaults set below,
    // usually with a "reason", so the caller gets an object of the same basic shape.
    const NodeAuthConfig &n = config.nodeAuth;
    const bool managed = n.peerAuthorizationSource == QLatin1String("managedState");
    QJsonObject status{{QStringLiteral("configured"), n.mode == KivsNodeAuthMode::Mtls},
                       {QStringLiteral("managed"), managed},
                       {QStringLiteral("nodeId"), config.nodeId},
                       {QStringLiteral("listenerPort"), n.nodeListenerPort},
                       {QStringLiteral("identityAvailable"), false},
                       {QStringLiteral("peerCount"), 0}};
    if (n.mode != KivsNodeAuthMode::Mtls) {
        status.insert(QStringLiteral("reason"), QStringLiteral("node_mtls_not_configured"));
        return status;
    }
    if (!managed) {
        // With peers listed in the configuration there is no peer state file to count and no
        // lifecycle to report, so the answer ends here without a certificate.
        status.insert(QStringLiteral("peerCount"), int(n.allowedPeers.size()));
        return status;
    }
    QByteArray bundlePem;
    QString err;
    NodePeerBundleInfo bundle;
    // If the bundle cannot be read or fails validation, the status keeps identityAvailable false
    // and peerCount 0, and the control program is not asked.
    if (!readBoundedFile(n.identityBundlePath, &bundlePem, &err)
        || !parseAndValidateNodePeerBundle(bundlePem, QString(), &bundle, &err)) {
        status.insert(QStringLiteral("reason"), err);
        return status;
    }
    KivsTlsCertificateInfo facts;
    facts.fingerprintSha256 = bundle.fingerprintSha256;
    facts.subject = bundle.subject;
    facts.hostNames = bundle.hostNames;
    facts.effectiveAt = bundle.effectiveAt;
    facts.expiresAt = bundle.expiresAt;
    status.insert(QStringLiteral("identityAvailable"), true);
    status.insert(QStringLiteral("identityBundlePem"), QString::fromUtf8(bundlePem));
    status.insert(QStringLiteral("certificate"), certificateJson(facts));
    status.insert(QStringLiteral("peerCount"), distinctPeerCount(n.peerStatePath));

    const bool available = !n.identityControlProgram.isEmpty();
    // The starting phase is a placeholder. Where a program is configured, it lasts only in the
    // busy case; otherwise the program's answer or "unavailable" takes its place.
    QJsonObject lifecycle{{QStringLiteral("available"), available},
                          {QStringLiteral("phase"), available ? QStringLiteral("idle") : QStringLiteral("unavailable")}};
    if (!available) {
        lifecycle.insert(QStringLiteral("reason"), QStringLiteral("node_mtls_identity_control_unavailable"));
    } else {
        QLockFile lock(lockPath(n));
        lock.setStaleLockTime(kStaleLockMs);
        // A step holds this lock through its program runs. The status reports busy after a short
        // wait, so a page showing it is not held up for the length of a step.
        if (!lock.tryLock(kStatusLockWaitMs)) {
            lifecycle.insert(QStringLiteral("busy"), true);
            lifecycle.insert(QStringLiteral("reason"), QStringLiteral("node_mtls_identity_control_busy"));
        } else {
            QJsonObject answer;
            QString controlErr;
            if (runNodeIdentityController(n, QStringLiteral("status"), {}, &answer, &controlErr)
                && enrichNodeIdentityControlResult(config, &answer, &controlErr)) {
                // The program's answer replaces the object whole, extra fields included.
                // "available" is inserted afterwards so that a field of that name in the answer
                // cannot decide it.
                lifecycle = answer;
                lifecycle.insert(QStringLiteral("available"), true);
            } else {
                lifecycle.insert(QStringLiteral("available"), false);
                lifecycle.insert(QStringLiteral("phase"), QStringLiteral("unavailable"));
                lifecycle.insert(QStringLiteral("reason"), controlErr);
            }
            lock.unlock();
        }
    }
    status.insert(QStringLiteral("identityLifecycle"), lifecycle);
    return status;
}

QJsonObject KivsTlsControl::mutateNodeIdentity(const KivsConfig &config, const QString &step, const QJsonArray &sans,
                                               QString *err)
{
    const NodeAuthConfig &n = config.nodeAuth;
    // Works out the needed phase first, but the checks below report an unavailable control program
    // ahead of an unknown step name.
    const QString phase = requiredPhase(step);
    if (n.mode != KivsNodeAuthMode::Mtls || n.peerAuthorizationSource != QLatin1String("managedState")
        || n.identityControlProgram.isEmpty()) {
        kivsSetErr(err, QStringLiteral("node_mtls_identity_control_unavailable"));
        return QJsonObject();
    }
    if (phase.isEmpty()) {
        kivsSetErr(err, QStringLiteral("node_mtls_identity_operation_invalid"));
        return QJsonObject();
    }
    QStringList names;
    // Names are checked before the lock is taken and before any program runs, so a bad list costs
    // nothing. For other steps the sans argument is ignored and the list stays empty.
    if (step == QLatin1String("prepare") && !normalizeNodeIdentitySans(sans, &names, err))
        return QJsonObject();

    {
        // One lock covers the phase query, the step, the trust apply and any undo. If it were
        // released between query and step, another request could change the phase in the meantime.
        QLockFile lock(lockPath(n));
        lock.setStaleLockTime(kStaleLockMs);
        if (!lock.tryLock(kStepLockWaitMs)) {
            kivsSetErr(err, QStringLiteral("node_mtls_identity_control_busy"));
            return QJsonObject();
        }
        QJsonObject current;
        if (!runNodeIdentityController(n, QStringLiteral("status"), {}, &current, err))
            return QJsonObject();
        // The phase is asked for anew under the lock. A second "activate" after a successful one
        // finds active where prepared is needed and gets a conflict instead of running twice.
        if (current.value(QStringLiteral("phase")).toString() != phase) {
            kivsSetErr(err, QStringLiteral("node_mtls_identity_state_conflict"));
            return QJsonObject();
        }
        QJsonObject answer;
        if (!runNodeIdentityController(n, step, names, &answer, err))
            return QJsonObject();

        // These two steps change which identity is in force, so the trust must be applied again.
        // The other steps skip the apply.
        if (step == QLatin1String("activate") || step == QLatin1String("rollback")) {
            QString applyErr;
            if (!runNodeApply(n, &applyErr)) {
                // The new identity must not stay in force without the trust that goes with it.
                const QString opposite = step == QLatin1String("activate") ? QStringLiteral("rollback")
                                                                           : QStringLiteral("activate");
                QJsonObject undone;
                // Recovery counts only when both the opposite step and a second apply succeed; if
                // the step fails, the apply is not run. A recovered failure returns the first
                // apply error, while a failed recovery gets its own code, as the identity and the
                // trust may then disagree.
                const bool recovered = runNodeIdentityController(n, opposite, {}, &undone, nullptr)
                                       && runNodeApply(n, nullptr);
                qWarning("node identity %s apply failed err=%s recovered=%d", qUtf8Printable(step),
                         qUtf8Printable(applyErr), int(recovered));
                kivsSetErr(err, recovered ? applyErr : QStringLiteral("node_mtls_identity_recovery_failed"));
                return QJsonObject();
            }
        }
        QString enrichErr;
        if (!enrichNodeIdentityControlResult(config, &answer, &enrichErr)) {
            // A prepared identity that fails its check is cancelled, so it does not stay pending
            // for a later "activate". The check's own error is returned unless the cancel fails
            // too.
            if (step == QLatin1String("prepare")) {
                QJsonObject cancelled;
                const bool recovered = runNodeIdentityController(n, QStringLiteral("cancel"), {}, &cancelled, nullptr);
                kivsSetErr(err, recovered ? enrichErr : QStringLiteral("node_mtls_identity_recovery_failed"));
            } else {
                kivsSetErr(err, enrichErr);
            }
            return QJsonObject();
        }
    }
    // Called after the block above has released the lock, since the status takes the same lock
    // itself. Inside the block it would find the lock held and report busy after each step.
    return nodeMtlsStatus(config);
}

// ---- web TLS identity -------------------------------------------------------------------------

QJsonObject KivsTlsControl::webTlsStatus(const KivsConfig &config)
{
    const WebTlsConfig &t = config.web.tls;
    QJsonObject status{{QStringLiteral("configured"), webConfigured(t)},
                       {QStringLiteral("imported"), false},
                       {QStringLiteral("enabled"), false},
                       {QStringLiteral("scheme"), QStringLiteral("http")},
                       {QStringLiteral("port"), config.web.port}};
    if (!webConfigured(t)) {
        status.insert(QStringLiteral("reason"), QStringLiteral("web_tls_control_unavailable"));
        return status;
    }
    // The state file holds the switch and the fingerprint it was set for, while the certificate
    // facts come from the stored files. The two are compared below.
    QJsonObject state;
    QString err;
    if (!readState(t.statePath, &state, &err)) {
        status.insert(QStringLiteral("reason"), err);
        return status;
    }
    QByteArray certificate, key;
    if (!readStoredIdentity(t, &certificate, &key)) {
        status.insert(QStringLiteral("reason"), QStringLiteral("web_tls_identity_not_imported"));
        return status;
    }
    KivsTlsCertificateInfo info;
    if (!validateServerIdentity(certificate, key, &info, &err)) {
        status.insert(QStringLiteral("reason"), err);
        return status;
    }
    // Ties the switch to one certificate. If the stored file was replaced without an import, the
    // fingerprints differ, so the status shows imported true, enabled false and scheme "http",
    // with the mismatch as its reason.
    const bool matches = normalizedFingerprint(info.fingerprintSha256)
                         == normalizedFingerprint(state.value(QStringLiteral("fingerprintSha256")).toString());
    const bool enabled = matches && state.value(QStringLiteral("enabled")).toBool(false);
    status.insert(QStringLiteral("imported"), true);
    status.insert(QStringLiteral("enabled"), enabled);
    status.insert(QStringLiteral("scheme"), enabled ? QStringLiteral("https") : QStringLiteral("http"));
    const QJsonObject facts = certificateJson(info);
    // The facts are laid flat into the status beside the switch fields, so a fact with the same
    // key as an earlier field would overwrite it.
    for (auto it = facts.begin(); it != facts.end(); ++it)
        status.insert(it.key(), it.value());
    if (!matches)
        status.insert(QStringLiteral("reason"), QStringLiteral("web_tls_state_certificate_mismatch"));
    return status;
}

QJsonObject KivsTlsControl::importWebIdentity(const KivsConfig &config, const QByteArray &certificatePem,
                                              const QByteArray &privateKeyPem, QString *err)
{
    const WebTlsConfig &t = config.web.tls;
    if (!webConfigured(t)) {
        kivsSetErr(err, QStringLiteral("web_tls_control_unavailable"));
        return QJsonObject();
    }
    KivsTlsCertificateInfo info;
    // The pair is validated before any file is touched, so a refused import leaves the disk as it
    // was.
    if (!validateServerIdentity(certificatePem, privateKeyPem, &info, err))
        return QJsonObject();
    QJsonObject oldState;
    // Read first to carry the switch over. A state file that cannot be parsed stops the import
    // here, because its enabled flag would otherwise be lost.
    if (!readState(t.statePath, &oldState, err))
        return QJsonObject();
    FileSnapshot certSnap, keySnap, stateSnap;
    // All three snapshots are taken before the first write. Taking one later could record a
    // half-changed set, and putting it back would not restore the earlier identity.
    if (!snapshotFile(t.certificatePath, &certSnap, err) || !snapshotFile(t.privateKeyPath, &keySnap, err)
        || !snapshotFile(t.statePath, &stateSnap, err))
        return QJsonObject();
    const auto restoreAll = [&] {
        restoreFile(t.certificatePath, certSnap);
        restoreFile(t.privateKeyPath, keySnap);
        restoreFile(t.statePath, stateSnap);
    };
    // Keeps the enabled flag as it was: a new certificate for a listener already on HTTPS stays
    // enabled, and a first import stays off until enableWebTls is called.
    const QJsonObject state = stateFor(info, oldState.value(QStringLiteral("enabled")).toBool(false), "importedAt");
    // The writes stop at the first failure. All three files are then put back, whichever write
    // failed, so certificate, key and state go on belonging together.
    if (!writeSecureFile(t.certificatePath, certificatePem, err) || !writeSecureFile(t.privateKeyPath, privateKeyPem, err)
        || !writeState(t.statePath, state, err)) {
        restoreAll();
        return QJsonObject();
    }
    // While the switch is off, the import only stores the files. The apply program runs first when
    // an administrator enables HTTPS.
    if (state.value(QStringLiteral("enabled")).toBool()) {
        QString applyErr;
        if (!runApply(t, &applyErr)) {
            restoreAll();
            // Runs after the restore, so the outside program picks up the earlier files again. Its
            // result is ignored and err gets the first apply's failure, which is the one that
            // explains the refused import.
            runApply(t, nullptr);
            kivsSetErr(err, applyErr);
            return QJsonObject();
        }
    }
    return webTlsStatus(config);
}

QJsonObject KivsTlsControl::enableWebTls(const KivsConfig &config, QString *err)
{
    const WebTlsConfig &t = config.web.tls;
    if (!webConfigured(t)) {
        kivsSetErr(err, QStringLiteral("web_tls_control_unavailable"));
        return QJsonObject();
    }
    QByteArray certificate, key;
    if (!readStoredIdentity(t, &certificate, &key)) {
        kivsSetErr(err, QStringLiteral("web_tls_identity_not_imported"));
        return QJsonObject();
    }
    KivsTlsCertificateInfo info;
    // Validated again here, as the stored files may have changed, or the certificate may have
    // expired, since the import.
    if (!validateServerIdentity(certificate, key, &info, err))
        return QJsonObject();
    // Enabling writes the state file alone, so one snapshot is enough to undo it.
    FileSnapshot stateSnap;
    if (!snapshotFile(t.statePath, &stateSnap, err))
        return QJsonObject();
    // The new state takes its fingerprint from the certificate just read, so a former mismatch
    // between the two ends here. Enabling twice is allowed: it renews "enabledAt" and applies
    // again.
    if (!writeState(t.statePath, stateFor(info, true, "enabledAt"), err))
        return QJsonObject();
    QString applyErr;
    if (!runApply(t, &applyErr)) {
        // The state goes back before the second apply, so that the program sees the earlier switch
        // setting. In the other order it would be run on the state that has just failed.
        restoreFile(t.statePath, stateSnap);
        runApply(t, nullptr);
        kivsSetErr(err, applyErr);
        return QJsonObject();
    }
    return webTlsStatus(config);
}
