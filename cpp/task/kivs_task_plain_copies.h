// The task download service's plain copies, offered to the policy service's public extract
// downloads (filepolicy/kivs_task_plain_copies.h).
#pragma once
#include "filepolicy/kivs_task_plain_copies.h"

class KivsTaskPlainCopiesForPolicies final : public KivsTaskPlainCopies {
public:
    // The ready plain bytes of prepareDownloadPlain, asked with the retry flag set.
    bool preparePlain(const KivsConfig &config, QSqlDatabase db, const KivsTaskPlainFile &file, QString *plainPath,
                      QString *reason) const override;
};
