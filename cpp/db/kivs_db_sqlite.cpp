#include "db/kivs_db_sqlite.h"

#include "db/kivs_db_bigram_tokenizer.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <mutex>

bool kivsSqliteProcessSetup()
{
    static std::once_flag once;
    static bool applied = false;
    std::call_once(once, [] {
        applied = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK
            && sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64(0), sqlite3_int64(0)) == SQLITE_OK;
        // After the settings: registering initialises the library.
        kivsRegisterBigramTokenizerOnEveryConnection();
    });
    return applied;
}

sqlite3 *kivsSqliteHandle(QSqlDatabase db)
{
    QSqlDriver *driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

bool kivsSqliteInTransaction(QSqlDatabase db)
{
    sqlite3 *handle = kivsSqliteHandle(db);
    return handle && sqlite3_get_autocommit(handle) == 0;
}

bool kivsSqliteInWriteTransaction(QSqlDatabase db)
{
    sqlite3 *handle = kivsSqliteHandle(db);
    return handle && sqlite3_txn_state(handle, "main") == SQLITE_TXN_WRITE;
}
