// What the passes every worker runs each second read through: one partial index per pass, holding
// only the rows that wait for it (transfers to request, chunks to pull, acknowledgements to send,
// cancelled tasks to clean up, send approvals to submit, finalize claims gone stale, jobs that can
// be claimed). The passes
// name their index in their statements, so that no statistics can turn a tick into a scan of the
// whole task history; the indexes must therefore stand on every database the server runs on.
#pragma once
#include <QSqlDatabase>
#include <QString>

// Creates the indexes where they are missing. With `ownTransaction` the work runs in a write
// transaction of its own, else inside the caller's.
bool kivsEnsureWorkerPollIndexes(QSqlDatabase db, QString *err, bool ownTransaction);
