// The request readers and small rules that every part of the supervision service shares.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace kivs_supervision {

// The first key whose value is a non-blank text (trimmed) or a number (its integral decimal text);
// else `def`.
QString reqAnyString(const QJsonObject &body, const QStringList &keys, const QString &def = QString());
// The first key holding a number (truncated) or a text that parses as a base-10 integer; else `def`.
qint64 reqAnyInteger(const QJsonObject &body, const QStringList &keys, qint64 def);
// "pageRow" of a supervision page: default 25, 1..500 ("bad_page_row"); "pageIdx" is read by the
// shared pageIdxFrom (base/kivs_http.h).
int pageRowFrom(const QJsonObject &body, QString *err);
// Unix seconds of a time text as the requests carry it; 0 (no bound) when blank or unreadable.
qint64 parseTime(const QString &text);
// Whether a tenant with that corp id exists (any status); "supervision_corp_not_found" 400.
bool corpExists(QSqlDatabase db, const QString &corpId, QString *err, int *status);
// The receiver classification of a transfer ("user": its node, else "localSystem").
QString receiverPartyOf(const QString &receiverType, const QString &receiverNode);
// The keyword filter of the log searches: one parenthesised OR of "<column> LIKE ?" over
// `columns` and, last, "<fileTest> LIKE ?)" (an EXISTS over the task's file names left open at its
// name column), every test bound to the keyword's escaped pattern. Column texts come from code.
void addKeywordFilter(QStringList *conditions, QVariantList *binds, const QString &kw, const QStringList &columns,
                      const QString &fileTest);
// "begin" and "end" of the body as inclusive bounds of `column` (unreadable or blank: no bound).
void addTimeRange(QStringList *conditions, QVariantList *binds, const QJsonObject &body, const QString &column);
// The page answer of a search that matches nothing: total 0 and the requested page.
QJsonObject emptyPage(int pageIdx, int pageRow);

} // namespace kivs_supervision
