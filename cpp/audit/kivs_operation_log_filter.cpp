#include "audit/kivs_operation_log_filter.h"

#include "audit/kivs_audit_log_filter.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db_like.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstring>

#include <cmath>

namespace kivsaudit {

QString hashFilterToSha256Hex(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QString();
    if (t.size() == 64) {
        bool hex = true;
        for (QChar c : t)
            hex = hex && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                          || (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
        if (hex)
            return t.toLower();
    }
    // Base58 (Bitcoin alphabet): big-endian base conversion; leading '1's are leading zero bytes.
    static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    if (t.size() > 64)
        return QString();
    QByteArray bytes; // little-endian accumulator
    int leadingZeros = 0;
    bool leading = true;
    for (QChar c : t) {
        const char *pos = c.unicode() < 128 ? std::strchr(alphabet, c.toLatin1()) : nullptr;
        if (!pos || c.unicode() == 0)
            return QString();
        if (leading && c == QLatin1Char('1')) {
            ++leadingZeros;
            continue;
        }
        leading = false;
        int carry = int(pos - alphabet);
        for (char &b : bytes) {
            carry += 58 * static_cast<unsigned char>(b);
            b = static_cast<char>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.append(static_cast<char>(carry & 0xff));
            carry >>= 8;
        }
    }
    if (bytes.size() + leadingZeros != 32)
        return QString();
    std::reverse(bytes.begin(), bytes.end());
    return QString::fromLatin1((QByteArray(leadingZeros, '\0') + bytes).toHex());
}

} // namespace kivsaudit

KivsOperationLogFilter kivsOperationLogFilter(const QString &keyword, const QString &hash, const QString &begin,
                                              const QString &end)
{
    KivsOperationLogFilter f;
    f.keyword = keyword.trimmed();
    f.hash = hash.trimmed();
    f.begin = begin.trimmed();
    f.end = end.trimmed();
    f.beginAt = kivsParseLocalTime(f.begin);
    f.endAt = kivsParseLocalTime(f.end);
    f.impossible = !f.hash.isEmpty() && kivsaudit::hashFilterToSha256Hex(f.hash).isEmpty();
    return f;
}

QJsonObject KivsOperationLogFilter::snapshot() const
{
    return QJsonObject{{QStringLiteral("kw"), keyword},
                       {QStringLiteral("hash"), hash},
                       {QStringLiteral("begin"), begin},
                       {QStringLiteral("end"), end},
                       {QStringLiteral("beginAt"), QString::number(beginAt)},
                       {QStringLiteral("endAt"), QString::number(endAt)},
                       {QStringLiteral("impossible"), impossible}};
}

KivsOperationLogFilter kivsOperationLogFilterFromSnapshot(const QJsonObject &s)
{
    KivsOperationLogFilter f = kivsOperationLogFilter(
        s.value(QStringLiteral("kw")).toString(), s.value(QStringLiteral("hash")).toString(),
        s.value(QStringLiteral("begin")).toString(), s.value(QStringLiteral("end")).toString());
    if (s.contains(QStringLiteral("beginAt")))
        f.beginAt = kivsReqInt64(s, QStringLiteral("beginAt"), 0);
    if (s.contains(QStringLiteral("endAt")))
        f.endAt = kivsReqInt64(s, QStringLiteral("endAt"), 0);
    if (s.contains(QStringLiteral("impossible")))
        f.impossible = s.value(QStringLiteral("impossible")).toBool(false);
    return f;
}

void kivsOperationLogWhere(qint64 tenantId, const KivsOperationLogFilter &f, QString *where, QVariantList *binds)
{
    static const QString digestTest = QStringLiteral(
        "EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND (LOWER(tf.sha256_client)=? OR "
        "LOWER(COALESCE(tf.sha256_server, ''))=?))");
    QStringList parts{QStringLiteral("t.tenant_id=?")};
    QVariantList values{tenantId};
    if (f.impossible) {
        parts << QStringLiteral("1=0");
    } else if (!f.hash.isEmpty()) {
        const QString digest = kivsaudit::hashFilterToSha256Hex(f.hash);
        parts << digestTest;
        values << digest << digest;
    }
    if (!f.keyword.isEmpty()) {
        QStringList alternatives{
            QStringLiteral("t.subject LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.task_id LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.display_no LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.src_user LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.dst_user LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.src_node, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.dst_node, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.dst_address, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("(t.src_user || '@' || t.src_node) LIKE ? ESCAPE '\\'"),
            QStringLiteral("(t.dst_user || '@' || COALESCE(t.dst_node, '')) LIKE ? ESCAPE '\\'"),
            QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND tf.name LIKE ? ESCAPE '\\')")};
        const QString pattern = kivsLikePattern(f.keyword);
        for (int i = 0; i < alternatives.size(); ++i)
            values << pattern;
        const QString digest = kivsaudit::hashFilterToSha256Hex(f.keyword);
        if (!digest.isEmpty()) {
            alternatives << digestTest;
            values << digest << digest;
        }
        parts << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    if (f.beginAt > 0) {
        parts << QStringLiteral("t.created_at>=?");
        values << f.beginAt;
    }
    if (f.endAt > 0) {
        parts << QStringLiteral("t.created_at<=?");
        values << f.endAt;
    }
    if (where)
        *where = parts.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}
