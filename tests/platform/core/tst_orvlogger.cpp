#include "platform/core/orvlogger.h"
#include "testutil.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Which writers print at which level: emergency always, error above 2, warning above 3,
// info above 5, debug above 6.
TEST(OrvLogger, WritersFollowTheLevelThresholds)
{
    struct Row
    {
        int level;
        bool error, warning, info, debug;
    };
    const Row rows[] = { { 0, false, false, false, false }, { 3, true, false, false, false },
        { 4, true, true, false, false }, { 5, true, true, false, false },
        { 6, true, true, true, false }, { 7, true, true, true, true } };
    OrvLogger* log = OrvLogger::logger("");
    for (const Row& row : rows) {
        testutil::StderrCapture capture;
        log->setLevel(row.level);
        log->emergency("E-line");
        log->error("R-line");
        log->warning("W-line");
        log->info("I-line");
        log->debug("D-line");
        const QByteArray out = capture.text();
        SCOPED_TRACE(row.level);
        EXPECT_TRUE(out.contains("<emerg> E-line"));
        EXPECT_EQ(out.contains("<error> R-line"), row.error);
        EXPECT_EQ(out.contains("<warning> W-line"), row.warning);
        EXPECT_EQ(out.contains("<info> I-line"), row.info);
        EXPECT_EQ(out.contains("<debug> D-line"), row.debug);
    }
}

// The level source is decided when the logger is created, so each case runs in a fresh child
// process (gtest re-executes this binary for the death-test statement).
int levelAfter(const char* environment, const QString& deviceLogLevel)
{
    if (environment)
        qputenv("ORV_LOG_LEVEL", environment);
    else
        qunsetenv("ORV_LOG_LEVEL");
    OrvLogger::logger()->applyDeviceLogLevel(deviceLogLevel);
    return OrvLogger::logger()->level();
}

#define EXPECT_LEVEL(environment, deviceLogLevel, expected)                                        \
    EXPECT_EXIT(std::exit(levelAfter(environment, deviceLogLevel)),                                \
        ::testing::ExitedWithCode(expected), "")

TEST(OrvLogger, LevelComesFromEnvironmentThenDeviceLogLevelThenDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int mapped[] = { 0, 3, 4, 5, 6, 7 };
    for (int schema = 0; schema <= 5; ++schema)
        EXPECT_LEVEL(nullptr, QString::number(schema), mapped[schema]);
    EXPECT_LEVEL(nullptr, QString(), 6);
    EXPECT_LEVEL(nullptr, "9", 6);
    EXPECT_LEVEL("2", "5", 2);
    EXPECT_LEVEL("banana", "1", 3);
}

TEST(OrvLogger, QtMessagesGoThroughTheLoggerAtDebugSeverity)
{
    OrvLogger* log = OrvLogger::logger();
    log->installQtMessageHandler();
    testutil::StderrCapture capture;
    log->setLevel(6);
    qDebug() << "hidden-trace";
    qCDebug(orvTrace) << "hidden-category-trace";
    qWarning() << "shown-warning";
    log->setLevel(7);
    qDebug() << "shown-trace";
    qCDebug(orvTrace) << "shown-category-trace";
    const QByteArray out = capture.text();
    EXPECT_FALSE(out.contains("hidden-trace"));
    EXPECT_FALSE(out.contains("hidden-category-trace"));
    EXPECT_TRUE(out.contains("<warning> shown-warning"));
    EXPECT_TRUE(out.contains("<debug> shown-trace"));
    EXPECT_TRUE(out.contains("<debug> shown-category-trace"));
}

// A server that sends a thousand bad frames gets one line for them, and the count with the next
// line of that kind once the burst window has passed; other kinds go out meanwhile.
TEST(OrvLogger, BurstOfOneKindIsCountedNotRepeated)
{
    OrvLogger* log = OrvLogger::logger();
    log->setLevel(7);
    testutil::StderrCapture capture;
    for (int i = 0; i < 1000; ++i)
        log->writeCounted(OrvLogger::Error, "frames", QStringLiteral("bad frame %1").arg(i));
    log->writeCounted(OrvLogger::Error, "other", QStringLiteral("other kind"));
    QByteArray out = capture.text();
    EXPECT_EQ(out.count("<error> bad frame "), 1) << out.constData();
    EXPECT_TRUE(out.contains("<error> bad frame 0\n"));
    EXPECT_TRUE(out.contains("<error> other kind"));

    log->setBurstWindow(20);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        log->writeCounted(OrvLogger::Error, "frames", QStringLiteral("bad frame later"));
        return capture.text().contains("bad frame later");
    }));
    out = capture.text();
    const QRegularExpression counted(
        "bad frame later \\((\\d+) more like it since the last one shown\\)");
    const QRegularExpressionMatch match = counted.match(QString::fromUtf8(out));
    ASSERT_TRUE(match.hasMatch()) << out.constData();
    EXPECT_GE(match.captured(1).toInt(), 999);
}

TEST(OrvLogger, CountedLinesFollowTheLevel)
{
    OrvLogger* log = OrvLogger::logger();
    log->setLevel(2);
    testutil::StderrCapture capture;
    orvErrorCounted(QStringLiteral("kind"), QStringLiteral("hidden"));
    log->setLevel(3);
    orvErrorCounted(QStringLiteral("kind"), QStringLiteral("shown"));
    EXPECT_FALSE(capture.text().contains("hidden"));
    EXPECT_TRUE(capture.text().contains("<error> shown"));
}

// Under systemd standard error is the journal stream that JOURNAL_STREAM names ("dev:inode"):
// then each line starts with the journal's severity prefix instead of a time stamp. Another
// stream named there (a child that inherited the variable but writes elsewhere) keeps the stamps.
// The logger decides at its first line, so each case needs a process of its own (as under CTest).
class JournalStream : public ::testing::TestWithParam<bool>
{ };

TEST_P(JournalStream, LinesCarryTheJournalPrefixOnlyWhenStandardErrorIsTheJournal)
{
    const bool journal = GetParam();
    testutil::StderrCapture log;
    struct stat st = {};
    ASSERT_EQ(::fstat(2, &st), 0);
    qputenv("JOURNAL_STREAM",
        QByteArray::number(qulonglong(st.st_dev)) + ':'
            + QByteArray::number(qulonglong(st.st_ino) + (journal ? 0 : 1)));
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->error("disk full");
    OrvLogger::logger()->info("connected");
    const QString text = QString::fromUtf8(log.text());
    if (journal) {
        EXPECT_EQ(text, "<3>disk full\n<6>connected\n");
    } else {
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d [0-9:.]+ <error> disk full\n")
                        .match(text)
                        .hasMatch())
            << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JournalStream, ::testing::Values(true, false),
    [](const auto& info) { return std::string(info.param ? "Journal" : "OtherStream"); });

} // namespace
