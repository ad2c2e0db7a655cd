// The process-wide table of session activity behind the idle timeout: what tests and the session
// benchmark may observe of it.
#pragma once
#include <QString>
#include <QtGlobal>

qsizetype kivsSessionActivityCount();
void kivsSessionActivityClearForTests();
// Puts an entry with the given last activity into the table.
void kivsSessionActivityRecordForTests(const QString &key, qint64 lastActivityAt);
