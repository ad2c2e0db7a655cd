// Path texts of the content ledger: the managed relative form every relative locator is stored
// in, lexical cleaning, and the compact JSON of snapshots. Pure text functions; nothing here
// looks at the disk.
#pragma once

#include <QJsonValue>
#include <QString>

namespace kivscontent {

// The value as compact UTF-8 JSON: an array as itself, anything else as an object (a non-object
// gives "{}").
QString compactJson(const QJsonValue &value);

// Trimmed, "/" separators, leading slashes removed, lexically cleaned; empty for nothing left or
// ".". Leading ".." segments survive (a/../../x gives ../x): containment catches them.
QString managedRelativePath(const QString &text);

// Lexically cleaned with "/" separators; empty when the text is blank.
QString normalizedManagedPath(const QString &text);

// Made absolute against the current directory (links not resolved), then cleaned; empty when blank.
QString normalizedManagedAbsolutePath(const QString &text);

// Whether `path` starts with `root` followed by "/" (case-sensitive).
bool managedPathStartsWith(const QString &path, const QString &root);

// SHA-256 of UTF-8 text as 64 lower-case hex digits.
QString sha256Hex(const QString &text);

// The locator digest of an artifact from its stored columns (artifact_type, relative_path,
// external_path, volume_role, physical_accounting): the SHA-256 of the type, the managed relative
// path, the cleaned external path, the volume role and the accounting, one per line.
QString locatorDigestOf(const QString &type, const QString &relativePath, const QString &externalPath,
                        const QString &volumeRole, const QString &accounting);

} // namespace kivscontent
