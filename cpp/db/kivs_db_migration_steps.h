// The steps of the migration chain, one function per version step (source -> source + 1). Each
// runs on the connection of `kdb`, writes its error text only when `err` is given and returns
// false on failure, leaving the database at the last version it completed.
#pragma once
#include <QString>

class KivsDb;

namespace kivsmig {

using StepFn = bool (*)(KivsDb &kdb, QString *err);

bool migrate40To41(KivsDb &kdb, QString *err);
bool migrate41To42(KivsDb &kdb, QString *err);
bool migrate42To43(KivsDb &kdb, QString *err);
bool migrate43To44(KivsDb &kdb, QString *err);
bool migrate44To45(KivsDb &kdb, QString *err);
bool migrate45To46(KivsDb &kdb, QString *err);
bool migrate46To47(KivsDb &kdb, QString *err);
bool migrate47To48(KivsDb &kdb, QString *err);
bool migrate48To49(KivsDb &kdb, QString *err);
bool migrate49To50(KivsDb &kdb, QString *err);
bool migrate50To51(KivsDb &kdb, QString *err);
bool migrate51To52(KivsDb &kdb, QString *err);
bool migrate52To53(KivsDb &kdb, QString *err);
bool migrate53To54(KivsDb &kdb, QString *err);
bool migrate54To55(KivsDb &kdb, QString *err);
bool migrate55To56(KivsDb &kdb, QString *err);
bool migrate56To57(KivsDb &kdb, QString *err);
bool migrate57To58(KivsDb &kdb, QString *err);
bool migrate58To59(KivsDb &kdb, QString *err);
bool migrate59To60(KivsDb &kdb, QString *err);
// 60->61 ... 64->65, 67->68 and 76->77 record only their version.
bool migrateVersionOnly(KivsDb &kdb, int from, QString *err);
bool migrate65To66(KivsDb &kdb, QString *err);
bool migrate66To67(KivsDb &kdb, QString *err);
bool migrate68To69(KivsDb &kdb, QString *err);
bool migrate69To70(KivsDb &kdb, QString *err);
bool migrate70To71(KivsDb &kdb, QString *err);
bool migrate71To72(KivsDb &kdb, QString *err);
bool migrate72To73(KivsDb &kdb, QString *err);
bool migrate73To74(KivsDb &kdb, QString *err);
bool migrate74To75(KivsDb &kdb, QString *err);
bool migrate75To76(KivsDb &kdb, QString *err);
bool migrate77To78(KivsDb &kdb, QString *err);
bool migrate78To79(KivsDb &kdb, QString *err);
bool migrate79To80(KivsDb &kdb, QString *err);
bool migrate80To81(KivsDb &kdb, QString *err);
bool migrate81To82(KivsDb &kdb, QString *err);
bool migrate82To83(KivsDb &kdb, QString *err);
bool migrate83To84(KivsDb &kdb, QString *err);
bool migrate84To85(KivsDb &kdb, QString *err);
bool migrate85To86(KivsDb &kdb, QString *err);
bool migrate86To87(KivsDb &kdb, QString *err);
bool migrate87To88(KivsDb &kdb, QString *err);
bool migrate88To89(KivsDb &kdb, QString *err);

// The step whose source version is `from` (40..88), or null.
StepFn stepFor(int from);

} // namespace kivsmig
