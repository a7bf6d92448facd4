#include "routing/reportid.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The server reads the identifier back as an unsigned 32-bit number in decimal.
TEST(ReportId, IsUnsignedDecimalOfThirtyTwoBits)
{
    const QRegularExpression decimal("^(0|[1-9][0-9]{0,9})$");
    for (int i = 0; i < 1000; ++i) {
        const QString id = ReportId::draw();
        ASSERT_TRUE(decimal.match(id).hasMatch()) << id.toStdString();
        bool ok = false;
        EXPECT_LE(id.toULongLong(&ok), 0xffffffffULL) << id.toStdString();
        EXPECT_TRUE(ok);
    }
}

// A generator seeded once per report from the random device: a constant, or a generator
// seeded the same way each time, would repeat itself at once.
TEST(ReportId, DrawsAFreshNumberEachTime)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i)
        seen.insert(ReportId::draw());
    EXPECT_GT(seen.size(), 190);
}

TEST(ReportId, CanBeDrawnOnSeveralThreadsAtOnce)
{
    std::vector<QString> ids(8);
    std::vector<std::thread> threads;
    for (QString& id : ids)
        threads.emplace_back([&id] {
            for (int i = 0; i < 100; ++i)
                id = ReportId::draw();
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const QString& id : ids)
        EXPECT_FALSE(id.isEmpty());
}

} // namespace
