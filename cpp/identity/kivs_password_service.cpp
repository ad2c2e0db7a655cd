// Password records and the corp's password rules.
#include "identity/kivs_password_service.h"

#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_account_store.h"
#include "identity/kivs_auth_internal.h"

#include <QChar>
#include <QDateTime>
#include <QJsonValue>
#include <QSqlQuery>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QVariant>

#include <algorithm>
#include <atomic>

KivsPasswordService::KivsPasswordService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Whole seconds since the epoch, from the injected clock when one is set. The same clock is handed
// to KivsAccountPolicy, so both judge time alike.
qint64 KivsPasswordService::now() const
{
    return m_nowSecs ? m_nowSecs() : QDateTime::currentSecsSinceEpoch();
}

// Adds the configured pepper to the shared record maker. Verification has to use the same pepper,
// or no stored record matches any more.
bool KivsPasswordService::createPasswordHash(const QString &password, QByteArray *salt, QByteArray *hash, int *iterations,
                                             QString *err) const
{
    return kivsCreatePasswordRecord(m_config.auth.passwordPepper, password, salt, hash, iterations, err);
}

namespace {

// Made once and never destroyed: its threads may still be ending while the process exits.
QThreadPool &derivationPool()
{
    // Initialisation of a static local is thread-safe, so callers arriving together still get one
    // pool. The thread limit is set once, at first use.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(KivsPasswordService::derivationThreads());
        return p;
    }();
    return *pool;
}

} // namespace

// Leaves one core for the rest of the program: 8 cores give 7 threads. A single core gives max(1,
// 0), so there is still one thread to do the work.
int KivsPasswordService::derivationThreads()
{
    return std::max(1, QThread::idealThreadCount() - 1);
}

// Blocks until all records are made and returns them in the order of the passwords. A failed
// derivation leaves an empty record and no error text, so callers have to check each entry. It
// must not be called from a thread of derivationPool, where it could wait for runners that never
// get a thread.
QList<CredentialPasswordMaterial> KivsPasswordService::createPasswordHashes(const QStringList &passwords) const
{
    QList<CredentialPasswordMaterial> out(passwords.size());
    if (passwords.isEmpty())
        return out;
    // A few runners each take the next password until none is left, so the pool's queue holds a
    // handful of jobs, not one per password, and a second caller's runners take turns with these.
    const int runners = std::min<qsizetype>(derivationThreads(), passwords.size());
    // fetch_add hands each index to exactly one runner. Each runner takes one index past the end
    // before it stops, so 10 passwords and 3 runners leave the counter at 13.
    std::atomic<qsizetype> next{0};
    QSemaphore finished;
    const QByteArray &pepper = m_config.auth.passwordPepper;
    // data() detaches the list once, before the threads start, so the runners write through a
    // plain pointer and never touch the list object.
    CredentialPasswordMaterial *records = out.data(); // each runner writes only its own positions
    for (int r = 0; r < runners; ++r) {
        derivationPool().start([&] {
            for (qsizetype i = next.fetch_add(1); i < passwords.size(); i = next.fetch_add(1)) {
                CredentialPasswordMaterial m;
                int iterations = 0;
                // A failed call may have filled part of the record, so it is replaced by a fresh
                // one; no half-made record reaches the caller.
                if (kivsCreatePasswordRecord(pepper, passwords.at(i), &m.salt, &m.passwordHash, &iterations, nullptr))
                    m.iterations = iterations;
                else
                    m = CredentialPasswordMaterial();
                records[i] = m;
            }
            // The last thing a runner does: the caller's locals it reads live until every runner
            // has released.
            finished.release();
        });
    }
    // Returns only after every runner has released, which also makes their writes to the records
    // visible to this thread.
    finished.acquire(runners);
    return out;
}

namespace kivsauth {

// Shared with the platform sign-in: the stored record's rules and a constant-time comparison.
bool passwordRecordMatches(const QByteArray &pepper, const QString &password, const QByteArray &storedHash,
                           const QByteArray &salt, int iterations)
{
    // Without this check the derivation would be asked for zero bytes, and an empty result must
    // not count as equal to an empty stored hash.
    if (storedHash.isEmpty())
        return false;
    // Iterations and output length come from the stored record, not from today's settings, so
    // records made with other values can still be verified.
    const QByteArray derived
        = pbkdf2Sha256(pepper + password.toUtf8(), salt, iterations, static_cast<int>(storedHash.size()));
    if (derived.isEmpty())
        return false;
    return constantTimeEquals(derived, storedHash);
}

} // namespace kivsauth

// An unknown id and a wrong password give the same code. The status is looked at before the
// password, so a disabled user is told so even with a wrong one, unlike in
// changePasswordByCredential.
bool KivsPasswordService::verifyPassword(qint64 userId, const QString &password, QString *err) const
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT password_hash, salt, algo, iterations, status FROM app_user WHERE id=?"));
    q.addBindValue(userId);
    if (!q.exec() || !q.next()) {
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    if (q.value(4).toLongLong() != 0) {
        kivsSetErr(err, QStringLiteral("user_disabled"));
        return false;
    }
    const int iterations = q.value(3).toInt();
    // A record of another algorithm or without a usable iteration count is refused here, before
    // any derivation runs.
    if (q.value(2).toString() != QLatin1String("pbkdf2_sha256") || iterations <= 0) {
        kivsSetErr(err, QStringLiteral("unsupported_password_algo"));
        return false;
    }
    if (!kivsauth::passwordRecordMatches(m_config.auth.passwordPepper, password, q.value(0).toByteArray(),
                                         q.value(1).toByteArray(), iterations)) {
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    return true;
}

namespace {

// Which kinds of character a password contains. More than one can be set, and all stay false for a
// password made only of spaces or of letters without case.
struct CharClasses {
    bool lower = false;
    bool upper = false;
    bool digit = false;
    bool symbol = false;
};

// Covers tab to carriage return and the space in ASCII, then the Unicode separators. 0x85 needs
// its own test because its category is a control character, not a separator. Other control
// characters are not spaces, so classify counts them as symbols.
bool isSpaceUnit(char16_t c)
{
    if (c <= 127)
        return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    if (c == 0x85 || c == 0xA0)
        return true;
    const QChar::Category cat = QChar(c).category();
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// Spaces add to no class: "Abc 12" sets upper, lower and digit but not symbol.
CharClasses classify(const QString &password)
{
    CharClasses f;
    for (const QChar qc : password) {
        const char16_t c = qc.unicode();
        if (c <= 127) {
            if (c >= 'a' && c <= 'z')
                f.lower = true;
            else if (c >= 'A' && c <= 'Z')
                f.upper = true;
            else if (c >= '0' && c <= '9')
                f.digit = true;
            else if (!isSpaceUnit(c))
                f.symbol = true;
            continue;
        }
        // Each half of a surrogate pair is judged alone: its category is "Surrogate", a symbol.
        const QChar::Category cat = qc.category();
        switch (cat) {
        case QChar::Letter_Lowercase:
            f.lower = true;
            break;
        case QChar::Letter_Uppercase:
            f.upper = true;
            break;
        case QChar::Number_DecimalDigit:
            f.digit = true;
            break;
        // Letters without upper or lower case and numbers that are not decimal digits count for
        // nothing. A password made only of such letters therefore fails both "basic" and "strong",
        // whatever its length.
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Number_Letter:
        case QChar::Number_Other:
            break;
        default:
            if (!isSpaceUnit(c))
                f.symbol = true;
            break;
        }
    }
    return f;
}

} // namespace

// The policy is read first, then the length is checked, then the kinds of character, and the first
// rule broken is the one reported. A policy that comes back empty without an error leaves the
// defaults in force: 8 characters and "basic".
bool KivsPasswordService::validateNewPassword(const QString &corpId, const QString &password, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    QString policyErr;
    int policyStatus = 200;
    const QJsonObject policy = KivsAccountPolicy(m_config, m_db, m_nowSecs).accountPolicySettings(corpId, &policyErr,
                                                                                            &policyStatus);
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        kivsSetErr(err, policyErr);
        kivsSetStatus(status, policyStatus);
        return false;
    }
    const QJsonValue minValue = policy.value(QStringLiteral("passwordMinLen"));
    int minLen = 8;
    // Only a whole number replaces the default: 10 is taken, while 10.5 or the text "10" leaves 8.
    if (minValue.isDouble() && minValue.toDouble() == static_cast<double>(minValue.toInteger()))
        minLen = static_cast<int>(minValue.toInteger());
    const QJsonValue complexityValue = policy.value(QStringLiteral("passwordComplexity"));
    const QString complexity = complexityValue.isString() ? complexityValue.toString() : QStringLiteral("basic");

    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
    // as two.
    if (password.size() < minLen) {
        kivsSetErr(err, QStringLiteral("password_too_short"));
        kivsSetStatus(status, 400);
        return false;
    }
    // The same bound as where accounts are made or changed by an administrator, so no path lets a
    // user set a password the others refuse.
    if (password.size() > KivsAccountStore::kMaxPasswordLength) {
        kivsSetErr(err, QStringLiteral("password_too_long"));
        kivsSetStatus(status, 400);
        return false;
    }
    if (complexity == QLatin1String("none"))
        return true;
    const CharClasses f = classify(password);
    // Stays false for a complexity name that is neither "strong" nor "basic", so an unknown
    // setting refuses every password and does not let weak ones in. As an example, "abcdefg1"
    // passes "basic" but fails "strong", which also wants an upper case letter and a symbol.
    bool ok = false;
    if (complexity == QLatin1String("strong"))
        ok = f.lower && f.upper && f.digit && f.symbol;
    else if (complexity == QLatin1String("basic"))
        ok = (f.lower || f.upper) && f.digit;
    if (!ok) {
        kivsSetErr(err, QStringLiteral("password_complexity_failed"));
        kivsSetStatus(status, 400);
        return false;
    }
    return true;
}

// Salt and hash are raw bytes, so they go into JSON as base64. The algorithm name and pepper
// version are the same constants that replaceUserPassword writes to app_user; they must change
// together.
QJsonObject CredentialPasswordMaterial::record() const
{
    return QJsonObject{{QStringLiteral("algo"), QStringLiteral("pbkdf2_sha256")},
                       {QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())},
                       {QStringLiteral("passwordHash"), QString::fromLatin1(passwordHash.toBase64())},
                       {QStringLiteral("iterations"), iterations},
                       {QStringLiteral("pepperVersion"), 1}};
}

// Validates before deriving, so a password the rules refuse costs no derivation. The caller's
// material is written only once everything has succeeded and is left untouched on failure.
bool KivsPasswordService::prepareNewPassword(const QString &corpId, const QString &newPassword,
                                             CredentialPasswordMaterial *material, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (!material) {
        kivsSetErr(err, QStringLiteral("credential_password_material_missing"));
        kivsSetStatus(status, 500);
        return false;
    }
    if (!validateNewPassword(corpId, newPassword, err, status))
        return false;
    QByteArray salt;
    QByteArray hash;
    int iterations = 0;
    if (!createPasswordHash(newPassword, &salt, &hash, &iterations, err)) {
        kivsSetStatus(status, 400);
        return false;
    }
    material->salt = salt;
    material->passwordHash = hash;
    material->iterations = iterations;
    return true;
}
