// The calling thread's own connection to the configured database. Opening a connection parses the
// whole schema (milliseconds), a statement on an open one costs microseconds: so every thread that
// serves requests or runs timers opens its connection once, on first use, and keeps it for the
// thread's life. Everything a request does on its thread (the request gate, the handler, sign-in,
// audit writes) uses that one connection; it is never handed to another thread.
//
// A unit of work (a request, a timer run, a pool job) holds a KivsThreadDbUnit for its duration;
// code inside the unit calls kivsThreadDb (or the unit's db()), which returns the connection as it
// is, so a transaction of the caller stays open across the calls.
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"

#include <QString>

// This thread's connection to `config`'s database, opened on first use. Null, with `err`, when it
// cannot be opened (the next call tries again).
KivsDb *kivsThreadDb(const KivsConfig &config, QString *err);

// One unit of work on this thread's connection. Its start does no database work: a connection
// whose file was removed or replaced since it opened is dropped (the unit then opens the file
// afresh on first use), and one left inside a transaction is rolled back. Its end, also when the
// unit ends by an exception, rolls back a transaction the unit left open and logs it, so nothing
// leaks into the next unit.
class KivsThreadDbUnit {
public:
    explicit KivsThreadDbUnit(const KivsConfig &config);
    template <typename... Rest>
    explicit KivsThreadDbUnit(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary
    ~KivsThreadDbUnit();
    KivsThreadDbUnit(const KivsThreadDbUnit &) = delete;
    KivsThreadDbUnit &operator=(const KivsThreadDbUnit &) = delete;

    // kivsThreadDb for the unit's configuration.
    KivsDb *db(QString *err);

private:
    const KivsConfig &m_config;
};

// A number that changes whenever a unit of work starts or ends on this thread; 0 outside any unit.
// What a unit may keep for the rest of its own work is tied to it.
quint64 kivsThreadDbUnitEpoch();

// This thread's second connection to `config`'s database, opened on first use and kept like the
// first: for a record that must be committed on its own while the caller holds a transaction on
// the first (a refusal or sign-in record that has to outlive the caller's rollback). Each use is
// one statement or one short transaction of its own; a transaction found open is rolled back.
KivsDb *kivsThreadSideDb(const KivsConfig &config, QString *err);

// Closes this thread's connections (a thread that ends closes its own).
void kivsThreadDbCloseAll();
