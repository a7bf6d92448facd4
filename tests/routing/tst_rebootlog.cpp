// The reboot log's last line and what the report makes of it. The report as a whole, with the
// log under the sysroot, is shown in tst_devicereport.

#include "routing/rebootlog.h"

#include "platform/core/orvlogger.h"
#include "testutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One case per file content: the bytes written to the log and the text lastLine must return for
// them.
struct LineCase
{
    const char* name;
    // A QByteArray rather than a C string, so the up_to_nul case can carry the NUL and the bytes
    // after it; that case is built with an explicit length of 8 for the same reason.
    QByteArray file;
    // Held as UTF-8 and decoded with QString::fromUtf8 before the comparison, so the utf8 case
    // checks decoded characters, not raw bytes.
    const char* lastLine;
};
ORV_PRINTS_NAME(LineCase)

const LineCase kLines[] = {
    { "one_line", "a:b\n", "a:b" },
    { "several_lines", "first\nsecond\nthird\n", "third" },
    { "no_end_of_line", "first\nsecond", "second" },
    { "empty_last_line", "first\n\n", "" },
    { "carriage_return_kept", "first\r\n", "first\r" },
    { "empty_file", "", "" },
    { "up_to_nul", QByteArray("abc\0def\n", 8), "abc" },
    { "utf8", "x:y:z:m\xc3\xa4nner:gel\xc3\xb6st\n", "x:y:z:m\u00e4nner:gel\u00f6st" },
};

class LineTable : public ::testing::TestWithParam<LineCase>
{ };

TEST_P(LineTable, LastLineOfTheFile)
{
    QTemporaryDir dir;
    // Each case gets its own temporary directory, removed when dir leaves scope, so no case sees
    // another's log.
    const QString path = dir.filePath("Reset.log");
    ASSERT_TRUE(testutil::writeFile(path, GetParam().file));
    EXPECT_EQ(RebootLog::lastLine(path), QString::fromUtf8(GetParam().lastLine));
}

// The generated test names come from the name field, so each name in the table must be unique and
// usable as a test name.
INSTANTIATE_TEST_SUITE_P(RebootLog, LineTable, ::testing::ValuesIn(kLines),
    [](const auto& info) { return std::string(info.param.name); });

// One case per log line: the text ownerAndReason makes of it.
struct ReasonCase
{
    const char* name;
    const char* line;
    // Both fields come from the last two colon-separated parts, trimmed, once the line has at
    // least five parts; with fewer, both read "unknow". For "a:b:c:d:e:f:g" that gives owner f and
    // reason g; "a:b:c:d" has four parts and gets "unknow".
    const char* reason;
};
ORV_PRINTS_NAME(ReasonCase)

const ReasonCase kReasons[] = {
    { "date_time_owner_reason", "2026/12/13 10:20:30:webui:reboot", "owner=webui,reason=reboot" },
    { "parts_trimmed", "d 1:2:3:  sipua \t: crash dump \r", "owner=sipua,reason=crash dump" },
    { "more_parts_take_the_last_two", "a:b:c:d:e:f:g", "owner=f,reason=g" },
    { "empty_owner_and_reason", "a:b:c::", "owner=,reason=" },
    { "four_parts", "a:b:c:d", "owner=unknow,reason=unknow" },
    { "no_colon", "reboot", "owner=unknow,reason=unknow" },
    { "empty", "", "owner=unknow,reason=unknow" },
    { "placeholders_stay_text", "a:b:c:%1:%2", "owner=%1,reason=%2" },
};

class ReasonTable : public ::testing::TestWithParam<ReasonCase>
{ };

TEST_P(ReasonTable, OwnerAndReasonOfTheLine)
{
    EXPECT_EQ(RebootLog::ownerAndReason(QString::fromUtf8(GetParam().line)),
        QString::fromUtf8(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(RebootLog, ReasonTable, ::testing::ValuesIn(kReasons),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RebootLog, MissingOrUnreadableLogHasNoLine)
{
    QTemporaryDir dir;
    // Both a missing file and a directory give a null QString rather than an error.
    EXPECT_EQ(RebootLog::lastLine(dir.filePath("missing.log")), QString());
    EXPECT_EQ(RebootLog::lastLine(dir.path()), QString()) << "a directory";
}

// A log that grew long is read from its end, quietly: its last line is whole.
TEST(RebootLog, LongLogIsReadFromItsEnd)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Reset.log");
    QByteArray log;
    // Ten thousand lines of more than thirty bytes each, well past kTailBytes, so only the file's
    // end can be read; the last line is the one numbered 9999.
    for (int i = 0; i < 10000; ++i)
        log += "2026/01/02 03:04:05:webui:reboot " + QByteArray::number(i) + "\n";
    ASSERT_TRUE(testutil::writeFile(path, log));

    // Captured so that the test can check no "reboot log" message is written when the last line
    // fits in the tail.
    testutil::StderrCapture capture;
    EXPECT_EQ(RebootLog::lastLine(path), "2026/01/02 03:04:05:webui:reboot 9999");
    EXPECT_FALSE(capture.text().contains("reboot log")) << capture.text().toStdString();
}

// A last line longer than the bound is cut to its end, and that is said.
TEST(RebootLog, OverlongLastLineIsCutToItsEnd)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Reset.log");
    // The line is twice kTailBytes long plus its colon-separated parts, so no tail read can hold
    // all of it.
    ASSERT_TRUE(testutil::writeFile(
        path, "a:b:c:" + QByteArray(2 * RebootLog::kTailBytes, 'x') + ":webui:reboot\n"));

    testutil::StderrCapture capture;
    const QString line = RebootLog::lastLine(path);
    // The test expects kTailBytes - 1 characters, taken from the line's end, which is why it still
    // ends in the x's and ":webui:reboot".
    EXPECT_EQ(line.size(), RebootLog::kTailBytes - 1);
    EXPECT_TRUE(line.endsWith("xx:webui:reboot")) << line.right(40).toStdString();
    // The expected message spells out 4096, so this check holds only while kTailBytes is 4096.
    EXPECT_TRUE(capture.text().contains("last line longer than 4096 bytes, only its end is read"))
        << capture.text().toStdString();
}

TEST(RebootLog, ReasonCarriesTheIdAndTheTimeGiven)
{
    QTemporaryDir root;
    // The reboot log is looked for under ORV_SYSROOT, at log/Reset.log; before that file is
    // written, the reason falls back to "unknow".
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    // The 45 milliseconds show in rebootTime as ":045", padded to three digits and joined to the
    // seconds with a colon.
    const QDateTime now(QDate(2026, 12, 13), QTime(7, 8, 9, 45), Qt::UTC);
    const QJsonObject reason = RebootLog::reason("4242", now);
    EXPECT_EQ(reason.value("seq"), QJsonValue("4242"));
    EXPECT_EQ(reason.value("rebootTime"), QJsonValue("2026/12/13 07:08:09:045"));
    EXPECT_EQ(reason.value("reason"), QJsonValue("owner=unknow,reason=unknow"));
    // Written after the first call, so the same time and root give a different reason once the log
    // holds a line.
    ASSERT_TRUE(testutil::writeFile(root.filePath("log/Reset.log"), "1:2:3:sipua:crash\n"));
    EXPECT_EQ(RebootLog::reason("1", now).value("reason"), QJsonValue("owner=sipua,reason=crash"));
}

} // namespace
