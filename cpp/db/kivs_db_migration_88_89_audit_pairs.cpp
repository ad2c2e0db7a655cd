// Migration step 88 -> 89: the audit index of pairs read again from the records. Before control
// characters separated its terms, a record holding a NUL (one sign-in with it in the user name
// wrote one) left terms FTS5 cannot keep: its integrity check calls the index malformed, and once
// the segments holding them merge every later audit record is refused. Other control characters
// left terms the records no longer yield. Rebuilt by the tokenizer as it is now, the index holds
// neither; that reads every record once, as the index's first fill did.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QElapsedTimer>
#include <QSqlQuery>

namespace kivsmig {

bool migrate88To89(KivsDb &kdb, QString *err)
{
    // A database from before the index gets it, filled, after the chain.
    QSqlQuery q(kdb.db());
    const bool indexed = q.exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                               "name='audit_event_bigram'"))
        && q.next();
    q.finish();
    QStringList statements;
    if (indexed)
        statements << QStringLiteral("INSERT INTO audit_event_bigram(audit_event_bigram) VALUES('rebuild')");
    statements << versionStatement(89);
    QElapsedTimer timer;
    timer.start();
    if (!runPlainStep(kdb, 88, statements, err))
        return false;
    if (indexed)
        qInfo("audit keyword index audit_event_bigram rebuilt from the records in %.1f s", timer.elapsed() / 1000.0);
    return true;
}

} // namespace kivsmig
