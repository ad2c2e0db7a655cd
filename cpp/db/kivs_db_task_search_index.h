// What the administrators' task searches read through: the file digest indexes that let a digest
// filter find its tasks through task_file instead of testing every task, and the (tenant, task id)
// indexes of task_event and audit_event that the task timeline reads a page of tasks through.
//
// Digests are stored in lower case by every writer; a database whose older rows may hold upper
// case has them lower-cased once, when the digest indexes are first created, so the filters compare
// the stored column as it is (an index cannot serve LOWER() of a column).
#pragma once
#include <QSqlDatabase>
#include <QString>

// Creates the four indexes where they are missing, lower-casing the stored digests first when the
// digest indexes did not exist yet. With `ownTransaction` the work runs in a write transaction of
// its own, else inside the caller's.
bool kivsEnsureTaskSearchIndexes(QSqlDatabase db, QString *err, bool ownTransaction);

// The condition "a file of the task has this digest" over the task row id column `taskIdColumn`
// (a name from code, never from input); bind the lower-case hexadecimal digest twice.
QString kivsTaskFileDigestTest(const QString &taskIdColumn);
