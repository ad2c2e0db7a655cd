/*
 * Registers the bigram tokenizer with FTS5, either on one given connection or, through SQLite's
 * auto-extension hook, on each connection as it opens; both routes end in the same registration
 * function.
 */
#include "db/kivs_db_bigram_tokenizer.h"

#include <sqlite3.h>

#include <mutex>

namespace {

// FTS5 hands out its API through a pointer bound to "SELECT fts5(?)".
fts5_api *fts5Api(sqlite3 *db)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_bind_pointer(statement, 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
    // The step makes fts5() write the API's address into `api`; if that fails, `api` stays null
    // and the caller returns an error.
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return api && api->iVersion >= 2 ? api : nullptr;
}

// An error returned from here makes the opening of that connection fail.
int registerOnConnection(sqlite3 *db, const char **, const sqlite3_api_routines *)
{
    return kivsRegisterBigramTokenizer(db);
}

} // namespace

int kivsRegisterBigramTokenizer(sqlite3 *db)
{
    fts5_api *api = fts5Api(db);
    if (!api)
        return SQLITE_ERROR;
    return api->xCreateTokenizer(api, kKivsBigramTokenizer, nullptr, kivsBigramTokenizerMethods(), nullptr);
}

bool kivsRegisterBigramTokenizerOnEveryConnection()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        using EntryPoint = void (*)();
        registered = sqlite3_auto_extension(reinterpret_cast<EntryPoint>(&registerOnConnection)) == SQLITE_OK;
    });
    return registered;
}
