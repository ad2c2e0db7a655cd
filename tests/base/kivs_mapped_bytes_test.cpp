#include "base/kivs_mapped_bytes.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <utility>

namespace {

// The bytes 0, 1, 2, ... (mod 251, so a shifted copy shows) of length n.
QByteArray pattern(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(i % 251);
    return b;
}

// A buffer keeps its bytes while it grows past its mapping (moved to a larger one) and when it is
// moved to another owner, whether it grows in one step or by appends of odd sizes.
TEST(KivsMappedBytes, KeepsItsBytesWhileItGrowsAndMoves)
{
    const struct {
        const char *what;
        qsizetype first;
        qsizetype step;
        int steps;
    } cases[] = {
        {"one page, then far past it", 100, 3 << 20, 1},
        {"appends of odd sizes across many pages", 0, 4093, 700},
        {"an empty buffer grown at once", 0, 1 << 20, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KivsMappedBytes bytes;
        QByteArray expected;
        if (c.first > 0) {
            expected = pattern(c.first);
            bytes.append(expected.constData(), expected.size());
        }
        for (int i = 0; i < c.steps; ++i) {
            const QByteArray more = pattern(c.step + i % 7).mid(i % 5);
            bytes.append(more.constData(), more.size());
            expected += more;
        }
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_GE(bytes.capacity(), bytes.size());
        EXPECT_TRUE(bytes.view() == QByteArrayView(expected));
        KivsMappedBytes moved = std::move(bytes);
        EXPECT_TRUE(bytes.isEmpty());
        EXPECT_TRUE(moved.view() == QByteArrayView(expected));
        // Shrinking keeps the first bytes and the mapping; growing again within it keeps them too.
        moved.resize(10);
        const qsizetype capacity = moved.capacity();
        moved.resize(capacity);
        EXPECT_EQ(moved.capacity(), capacity);
        EXPECT_TRUE(QByteArrayView(moved.constData(), 10) == QByteArrayView(expected).first(10));
    }
}

} // namespace
