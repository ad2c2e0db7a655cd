// The ledger object, the managed-path rules and the locator of an artifact's bytes.
#include "content/kivs_content_fs.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_paths.h"
#include "db/kivs_db.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivscontent {

QString compactJson(const QJsonValue &value)
{
    // QJsonObject keeps its keys sorted, so two objects with the same members give the same text
    // whatever order they were filled in.
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

QString managedRelativePath(const QString &text)
{
    QString t = QDir::fromNativeSeparators(text.trimmed());
    int lead = 0;
    while (lead < t.size() && t.at(lead) == QLatin1Char('/'))
        ++lead;
    // The slashes go before cleaning so that the result is relative: " //a/./b/ " is trimmed to
    // "//a/./b/", cut to "a/./b/" and cleaned to "a/b".
    t = t.mid(lead);
    if (t.isEmpty())
        return QString();
    const QString cleaned = QDir::cleanPath(t);
    // A text such as "a/.." cleans to ".", which would name the root itself, so it counts as no
    // path.
    return cleaned == QLatin1String(".") ? QString() : cleaned;
}

QString normalizedManagedPath(const QString &text)
{
    if (text.trimmed().isEmpty())
        return QString();
    // Only the blank test trims; outer spaces in any other text stay part of the path, unlike in
    // managedRelativePath.
    return QDir::cleanPath(QDir::fromNativeSeparators(text));
}

QString normalizedManagedAbsolutePath(const QString &text)
{
    // Blank text must stop here, since a name made of spaces would otherwise become an entry of
    // the current directory.
    if (text.trimmed().isEmpty())
        return QString();
    return normalizedManagedPath(QFileInfo(text).absoluteFilePath());
}

bool managedPathStartsWith(const QString &path, const QString &root)
{
    // The closing slash keeps siblings apart: "/data/root2/x" does not match root "/data/root". A
    // path equal to the root gives false. The comparison is purely textual, so both sides need the
    // same cleaned form beforehand.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString locatorDigestOf(const QString &type, const QString &relativePath, const QString &externalPath,
                        const QString &volumeRole, const QString &accounting)
{
    // Cleaning makes spellings agree: relative paths "/a//b" and "a/b" give one digest. Empty
    // fields keep their line, so a path moved from one column to the other changes the digest, as
    // would reordering this list.
    const QStringList lines{type, managedRelativePath(relativePath), normalizedManagedPath(externalPath), volumeRole,
                            accounting};
    return sha256Hex(lines.join(QLatin1Char('\n')));
}

} // namespace kivscontent

using namespace kivscontent;

KivsContentLedger::KivsContentLedger(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsContentLedger::pathWithinRoot(const QString &path, const QString &root) const
{
    return RootContainment(root).contains(path);
}

QString KivsContentLedger::relativePathWithinRoot(const QString &path, const QString &root) const
{
    return RootContainment(root).relative(path);
}

QString KivsContentLedger::artifactLocatorDigest(qint64 artifactId, QString *err) const
{
    CachedSql q(m_db,
                "SELECT artifact_type, relative_path, external_path, volume_role, physical_accounting "
                "FROM content_artifact WHERE id=?",
          {artifactId});
    // Tested before next() so that a failed query is not reported as a missing row.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("artifact_locator_query_failed:%1").arg(q.error()));
        return QString();
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("artifact_missing"));
        return QString();
    }
    // All five arguments are strings, so the compiler won't notice if the SELECT order and the
    // parameter order drift apart.
    return locatorDigestOf(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                           q.value(4).toString());
}

// An empty result means either an attachment, with no error set, or a failure, with a text in err.
// Both optional outputs are filled before the path is checked, so they can hold values even when
// the call fails.
QString KivsContentLedger::pathForArtifact(qint64 artifactId, QString *artifactType,
                                           KivsReclaimAction *reclaimAction, QString *err) const
{
    CachedSql q(m_db,
                "SELECT artifact_type, relative_path, external_path, volume_role FROM content_artifact WHERE id=?",
          {artifactId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("artifact_path_query_failed:%1").arg(q.error()));
        return QString();
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("artifact_path_missing"));
        return QString();
    }
    const QString type = q.value(0).toString();
    const QString relative = q.value(1).toString();
    const QString external = q.value(2).toString();
    const QString role = q.value(3).toString();
    if (artifactType)
        *artifactType = type;
    const bool attachment = kivsArtifactTypeFromText(type) == KivsArtifactType::ApprovalAttachment;
    // Types other than these two fall through to DeletePath, so a new type needing another action
    // must be added here.
    if (reclaimAction) {
        *reclaimAction = attachment ? KivsReclaimAction::ClearSqlite
            : kivsArtifactTypeFromText(type) == KivsArtifactType::Chunk ? KivsReclaimAction::DeleteTree
                                                                        : KivsReclaimAction::DeletePath;
    }
    if (attachment)
        return QString(); // its bytes live in the database

    if (!relative.isEmpty()) {
        // A relative locator always resolves under the data root, whatever its volume says.
        const QString managed = managedRelativePath(relative);
        const QString joined = QDir(m_config.dataRoot).filePath(managed);
        // A stored "/" or "." is not empty but cleans to nothing, and the joined path would then
        // be the data root itself. "../x" stays in the joined text and is left to the containment
        // test. A refused relative path never falls back to the external one.
        if (!managed.isEmpty() && pathWithinRoot(joined, m_config.dataRoot))
            return joined;
        kivsSetErr(err, QStringLiteral("artifact_path_outside_managed_root"));
        return QString();
    }
    if (!external.isEmpty()) {
        // The archive root applies only when the role is "archive" and a root is configured;
        // otherwise the external path must lie under the data root.
        const bool archive = role == QLatin1String("archive") && !m_config.archive.rootDir.isEmpty();
        if (pathWithinRoot(external, archive ? m_config.archive.rootDir : m_config.dataRoot))
            return external;
        kivsSetErr(err, QStringLiteral("artifact_path_outside_managed_root"));
        return QString();
    }
    kivsSetErr(err, QStringLiteral("artifact_locator_missing"));
    return QString();
}

// Copies of a QSqlDatabase share one connection, so the transaction opens on the caller's
// connection although db is passed by value.
bool beginImmediateWithRetry(QSqlDatabase db, QString *err)
{
    // The one retry policy of write transactions (6 attempts, 50..250 ms apart), reporting the
    // database's own text.
    static const QString label = QStringLiteral("begin_immediate");
    QString e;
    if (kivsBeginWriteTransaction(db, &e, label, 6)) {
        kivsSetErr(err, QString());
        return true;
    }
    // Strips the label and its colon: "begin_immediate:busy" loses 15 + 1 characters and leaves
    // "busy". Text without that prefix passes unchanged.
    kivsSetErr(err, e.startsWith(label + QLatin1Char(':')) ? e.mid(label.size() + 1) : e);
    return false;
}
