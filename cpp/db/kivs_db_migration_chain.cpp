// The migration chain from schema 40 to 89: runs the step whose source version is the current
// one, then the next, each in its own transaction(s) recording its target version, so that a
// failed step leaves the database at the last version completed.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

// Raises the recorded version by one with no other statement: from 60 it records 61.
bool migrateVersionOnly(KivsDb &kdb, int from, QString *err)
{
    return runPlainStep(kdb, from, {versionStatement(from + 1)}, err);
}

namespace {

// A StepFn has no parameter for the source version, so each instance carries its own as a template
// argument and can be returned by stepFor like any other step.
template <int From>
bool versionOnly(KivsDb &kdb, QString *err)
{
    return migrateVersionOnly(kdb, From, err);
}

} // namespace

// The chain calls the result without a null test, so each version from 40 up to the one before the
// current schema version needs a case here. Raising the schema version therefore goes together
// with adding a case.
StepFn stepFor(int from)
{
    switch (from) {
    case 40: return migrate40To41;
    case 41: return migrate41To42;
    case 42: return migrate42To43;
    case 43: return migrate43To44;
    case 44: return migrate44To45;
    case 45: return migrate45To46;
    case 46: return migrate46To47;
    case 47: return migrate47To48;
    case 48: return migrate48To49;
    case 49: return migrate49To50;
    case 50: return migrate50To51;
    case 51: return migrate51To52;
    case 52: return migrate52To53;
    case 53: return migrate53To54;
    case 54: return migrate54To55;
    case 55: return migrate55To56;
    case 56: return migrate56To57;
    case 57: return migrate57To58;
    case 58: return migrate58To59;
    case 59: return migrate59To60;
    case 60: return versionOnly<60>;
    case 61: return versionOnly<61>;
    case 62: return versionOnly<62>;
    case 63: return versionOnly<63>;
    case 64: return versionOnly<64>;
    case 65: return migrate65To66;
    case 66: return migrate66To67;
    case 67: return versionOnly<67>;
    case 68: return migrate68To69;
    case 69: return migrate69To70;
    case 70: return migrate70To71;
    case 71: return migrate71To72;
    case 72: return migrate72To73;
    case 73: return migrate73To74;
    case 74: return migrate74To75;
    case 75: return migrate75To76;
    case 76: return versionOnly<76>;
    case 77: return migrate77To78;
    case 78: return migrate78To79;
    case 79: return migrate79To80;
    case 80: return migrate80To81;
    case 81: return migrate81To82;
    case 82: return migrate82To83;
    case 83: return migrate83To84;
    case 84: return migrate84To85;
    case 85: return migrate85To86;
    case 86: return migrate86To87;
    case 87: return migrate87To88;
    case 88: return migrate88To89;
    default: return nullptr;
    }
}

} // namespace kivsmig

bool kivsRunMigrationChain(KivsDb &db, int fromVersion, QString *err)
{
    // The current version itself is accepted: the loop below then has nothing to run and the call
    // succeeds. A database newer than this program is refused, as is one older than 40.
    if (fromVersion < 40 || fromVersion > kivsCurrentSchemaVersion()) {
        kivsSetErr(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
        return false;
    }
    // The version is counted here and not read again from the database, so a step must advance the
    // schema by exactly one. From 86 with a current version of 89, the steps 86, 87 and 88 run in
    // that order. The first failure ends the loop, and err keeps that step's text.
    for (int v = fromVersion; v < kivsCurrentSchemaVersion(); ++v) {
        if (!kivsmig::stepFor(v)(db, err))
            return false;
    }
    return true;
}
