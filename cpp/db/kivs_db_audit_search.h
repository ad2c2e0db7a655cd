// What the audit search reads through besides the table itself: the indexes that lead with the
// user name and the task id, and the keyword index audit_event_fts, an FTS5 table with the trigram
// tokenizer over the 15 text columns the keyword looks at. The keyword index holds no copy of the
// texts (it reads them from audit_event) and is kept by triggers on every insert, delete and
// update of those columns. It stores no positions, so a match is a row that holds every trigram of
// the text somewhere: a superset of the substring matches, which the search narrows with its LIKE
// tests, so its answers stay exactly those of the LIKE search. A second index, audit_event_bigram,
// holds the same columns' single characters and pairs of characters (db/kivs_db_bigram_tokenizer.h)
// for texts too short for a trigram, kept the same way; its rows for a one- or two-character text
// are exactly those of the LIKE test.
#pragma once
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The columns of audit_event a keyword is looked for in, in the search's order; the first
// kKivsAuditKeywordPlainColumns are tested as they are, the rest with NULL read as "".
inline constexpr const char *kKivsAuditKeywordColumns[] = {
    "event_type", "severity",  "corp_id",  "node_id",  "username",    "source_ip",   "task_id",   "file_id",
    "src_node",   "dst_node",  "src_address", "dst_address", "status", "error_code", "details_json"};
inline constexpr int kKivsAuditKeywordPlainColumns = 4;

// Creates the two indexes, the keyword indexes and their triggers where they are missing. A keyword
// index created here is filled from the rows already there, in the same transaction, so a database
// that had records before gets them indexed exactly once. With `ownTransaction` the work runs in a
// write transaction of its own, else inside the caller's.
bool kivsEnsureAuditSearchSchema(QSqlDatabase db, QString *err, bool ownTransaction);

// The MATCH expression that finds, in audit_event_fts, every row holding all of `texts` as
// substrings (and some more); texts shorter than three characters, which the trigram index cannot
// look for, are left out. Empty when no text is left: the caller then tests with LIKE alone.
QString kivsAuditTrigramMatch(const QStringList &texts);

// The MATCH expression that finds, in audit_event_bigram, the rows holding `text` as a substring
// (letter case of ASCII ignored) in one of the keyword columns, when it is one or two characters
// long and holds no control character; empty for any other text.
QString kivsAuditBigramMatch(const QString &text);
