// The SQLite library under the Qt driver: the process-wide settings made once before the first
// connection opens, and the facts about a connection that Qt does not expose.
#pragma once
#include <QSqlDatabase>

struct sqlite3;

// Turns SQLite's memory statistics off (kept on, they take one process-wide lock on every
// allocation, so threads running statements queue behind each other) and memory-mapped I/O off (a
// mapped database file that is truncated or replaced under the process would end it with SIGBUS;
// read() reports an error instead). Takes effect only before the library initialises, that is
// before the first connection of the process opens: KivsDb::open calls it first, and the program
// calls it at start-up. It also has every connection opened from then on register the bigram
// tokenizer the audit keyword index needs (db/kivs_db_bigram_tokenizer.h). Runs once; later calls
// return the first call's result. False when the library had already been initialised, in which
// case its defaults stay.
bool kivsSqliteProcessSetup();

// The SQLite handle of an open Qt connection; null when it has none.
sqlite3 *kivsSqliteHandle(QSqlDatabase db);

// Whether the connection is inside a transaction (BEGIN without COMMIT or ROLLBACK yet, or a
// SAVEPOINT opened outside one).
bool kivsSqliteInTransaction(QSqlDatabase db);

// Whether the connection has begun writing in its current transaction (a read-only transaction,
// such as KivsReadTransaction's, has not): what it reads may include changes not yet committed.
bool kivsSqliteInWriteTransaction(QSqlDatabase db);
