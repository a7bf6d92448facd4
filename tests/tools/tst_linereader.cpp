/*
 * Checks LineReader on the read end of a pipe. It emits lineRead for each newline-ended line and,
 * once the writer closes, emits the unterminated tail before finished. A line longer than the
 * bound given as the second constructor argument is dropped whole and reported through
 * lineDropped. The fixture owns both pipe ends: it writes through one end and closes it to end the
 * input.
 */
#include "linereader.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The reading end of a pipe, as standard input is when a test or a script feeds the server.
class LineReaderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
    void TearDown() override
    {
        ::close(fds[0]);
        // closeWriter may already have closed the write end and set it to -1.
        if (fds[1] >= 0)
            ::close(fds[1]);
    }

    void write(const QByteArray& bytes)
    {
        // A short write fails the test rather than leaving part of a line unsent.
        ASSERT_EQ(::write(fds[1], bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    void closeWriter()
    {
        ::close(fds[1]);
        fds[1] = -1;
    }

    // Collects the first argument of each recorded signal, which is the line text.
    QStringList lines(const QSignalSpy& spy) const
    {
        QStringList out;
        for (const QList<QVariant>& arguments : spy)
            out << arguments.at(0).toString();
        return out;
    }

    int fds[2] = { -1, -1 };
};

TEST_F(LineReaderTest, SplitsLinesAcrossReads)
{
    LineReader reader(fds[0], 100);
    QSignalSpy read(&reader, &LineReader::lineRead);
    // One whole line and the start of the next; only the first may be emitted before the rest
    // arrives.
    write("{\"a\":1}\n{\"b\"");
    ASSERT_TRUE(read.wait(10000));
    // The "\n\n" ends the split line and then yields an empty line, which is still delivered.
    write(":2}\n\n");
    ASSERT_TRUE(QTest::qWaitFor([&read] { return read.size() == 3; }, 10000));
    EXPECT_EQ(lines(read), (QStringList { "{\"a\":1}", "{\"b\":2}", "" }));
}

TEST_F(LineReaderTest, EndOfInputDeliversTheLastLineAndFinishes)
{
    LineReader reader(fds[0], 100);
    QSignalSpy read(&reader, &LineReader::lineRead);
    QSignalSpy finished(&reader, &LineReader::finished);
    write("first\nlast without newline");
    closeWriter();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(lines(read), (QStringList { "first", "last without newline" }));
}

// The overlong line is dropped whole, including the part that arrives after the bound was
// passed, and the line after it is read as usual.
TEST_F(LineReaderTest, DropsAnOverlongLineWhole)
{
    LineReader reader(fds[0], 10);
    QSignalSpy read(&reader, &LineReader::lineRead);
    QSignalSpy dropped(&reader, &LineReader::lineDropped);
    // Thirty bytes already pass the bound of 10 before any newline arrives.
    write("short\n" + QByteArray(30, 'x'));
    ASSERT_TRUE(QTest::qWaitFor([&read] { return read.size() == 1; }, 10000));
    write(QByteArray(30, 'y') + "\nnext\n");
    ASSERT_TRUE(QTest::qWaitFor([&read] { return read.size() == 2; }, 10000));
    EXPECT_EQ(lines(read), (QStringList { "short", "next" }));
    ASSERT_EQ(dropped.size(), 1);
    // The reported length is 60, the 30 x's plus the 30 y's, without the newline.
    EXPECT_EQ(dropped.first().at(0).toInt(), 60);
}

TEST_F(LineReaderTest, OverlongLastLineIsNotDelivered)
{
    LineReader reader(fds[0], 10);
    QSignalSpy read(&reader, &LineReader::lineRead);
    QSignalSpy finished(&reader, &LineReader::finished);
    write(QByteArray(30, 'x'));
    closeWriter();
    ASSERT_TRUE(finished.wait(10000));
    // The bound holds at end of input too: the overlong tail is neither emitted nor kept.
    EXPECT_TRUE(read.isEmpty());
}

} // namespace
