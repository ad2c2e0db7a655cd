// An FTS5 tokenizer for texts too short for the trigram tokenizer: it indexes every character and
// every pair of adjacent characters of a text, so that a one- or two-character substring is one
// term to look up. ASCII letters are folded to lower case and every other character stands as it
// is, as SQLite's LIKE compares them: a row holds a one- or two-character term exactly when a LIKE
// test for that substring matches one of its indexed columns. The C0 control characters
// (U+0000-U+001F) and DEL (U+007F) separate and are no part of any term, so a text holding one is
// never looked for here.
//
// A document yields all characters and all pairs of adjacent characters other than the controls;
// a query text of one character yields that character, a longer one its pairs only.
#pragma once

struct sqlite3;
struct fts5_tokenizer;

// The name an FTS5 table gives in tokenize='...' to use it.
inline constexpr const char *kKivsBigramTokenizer = "kivs_bigram";

// The tokenizer's methods, for FTS5's xCreateTokenizer. The same methods are built into the loadable
// extension build/lib/libkivs_bigram.so (kivs_db_bigram_extension.cpp), with which the sqlite3
// shell reads and changes the tables whose triggers keep an index of this tokenizer.
fts5_tokenizer *kivsBigramTokenizerMethods();

// Registers the tokenizer on one connection. SQLITE_OK, or SQLite's error code when the library has
// no FTS5.
int kivsRegisterBigramTokenizer(sqlite3 *db);

// Has SQLite register the tokenizer on every connection the process opens from now on, whoever
// opens it (the Qt driver included): the triggers that keep an index of it run on any connection
// that writes the indexed table. Runs once; false when SQLite refused the registration.
bool kivsRegisterBigramTokenizerOnEveryConnection();
