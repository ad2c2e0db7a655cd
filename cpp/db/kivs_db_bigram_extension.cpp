// The bigram tokenizer as a loadable SQLite extension, for the sqlite3 shell and other programs
// that open the database without the server: the triggers that keep audit_event_bigram run on
// every connection that writes audit_event, and SQLite checks the tokenizer of every FTS5 table
// when ALTER TABLE rewrites the schema, so without it such statements fail with
// "no such tokenizer: kivs_bigram". `.load build/lib/libkivs_bigram` in the shell registers it on
// that connection. It is built as a module of its own, outside the database layer's library, and
// reaches SQLite only through the routines the loading program hands over.
#include "db/kivs_db_bigram_tokenizer.h"

#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

namespace {

// FTS5 hands out its API through a pointer bound to "SELECT fts5(?)".
fts5_api *fts5Api(sqlite3 *db)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_bind_pointer(statement, 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return api && api->iVersion >= 2 ? api : nullptr;
}

} // namespace

// The entry point SQLite derives from the file name libkivs_bigram.so.
extern "C" int sqlite3_kivsbigram_init(sqlite3 *db, char **errorMessage, const sqlite3_api_routines *routines)
{
    SQLITE_EXTENSION_INIT2(routines);
    fts5_api *api = fts5Api(db);
    if (!api) {
        *errorMessage = sqlite3_mprintf("kivs_bigram needs an SQLite library with FTS5");
        return SQLITE_ERROR;
    }
    return api->xCreateTokenizer(api, kKivsBigramTokenizer, nullptr, kivsBigramTokenizerMethods(), nullptr);
}
