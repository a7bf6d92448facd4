/*
 * Checks StreamFiles, which takes a frame made of an 8-byte tag followed by data and appends the
 * data to "<tag>.bin" in its directory. append returns a Result giving whether it wrote, the tag,
 * the byte count, the path and any error. Frames for the same tag append in order, a tag with no
 * data creates an empty file, and a bad tag or a missing directory yields an error with nothing
 * written.
 */
#include "streamfiles.h"
#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class Streams : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    StreamFiles streams { dir.path() };
};

TEST_F(Streams, AppendsTheOutputOfEachTagToItsFile)
{
    // The tag is the first 8 bytes, so "PING 1\n" leaves 7 data bytes.
    const StreamFiles::Result first = streams.append("02000000PING 1\n");
    ASSERT_TRUE(first.written) << first.error.toStdString();
    EXPECT_EQ(first.tag, "02000000");
    EXPECT_EQ(first.bytes, 7);
    EXPECT_EQ(first.path, dir.filePath("02000000.bin"));
    // Binary data for another tag goes to its own file and does not mix with the text stream.
    ASSERT_TRUE(streams.append("01000000\xd4\xc3\xb2\xa1").written);
    ASSERT_TRUE(streams.append("02000000PING 2\n").written);
    EXPECT_EQ(testutil::readFile(dir.filePath("02000000.bin")), "PING 1\nPING 2\n");
    EXPECT_EQ(testutil::readFile(dir.filePath("01000000.bin")), "\xd4\xc3\xb2\xa1");
}

TEST_F(Streams, TagAloneCreatesAnEmptyFile)
{
    const StreamFiles::Result result = streams.append("03000000");
    ASSERT_TRUE(result.written);
    // No data still creates the file, with 0 bytes written.
    EXPECT_EQ(result.bytes, 0);
    EXPECT_TRUE(QFile::exists(dir.filePath("03000000.bin")));
}

struct BadFrame
{
    const char* name;
    QByteArray frame;
};

void PrintTo(const BadFrame& c, std::ostream* os)
{
    *os << c.name;
}

class Refused : public Streams, public ::testing::WithParamInterface<BadFrame>
{ };

// A tag names a file: nothing that could leave the directory or hide a file is taken.
TEST_P(Refused, WritesNothing)
{
    const StreamFiles::Result result = streams.append(GetParam().frame);
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.error.isEmpty());
    // Nothing may be created in the directory, not even a hidden or partial file.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("../ab.bin")));
}

// Refused are frames shorter than the 8-byte tag and tags holding a slash, only dots, a NUL, a
// space or non-ASCII bytes.
INSTANTIATE_TEST_SUITE_P(Streams, Refused,
    ::testing::Values(BadFrame { "empty", QByteArray() },
        BadFrame { "shorter_than_tag", "0100000" }, BadFrame { "parent_dir", "../../abdata" },
        BadFrame { "slash", "01/00000data" }, BadFrame { "dots", "........data" },
        BadFrame { "nul", QByteArray("0100000\0data", 12) }, BadFrame { "space", "0100 000data" },
        BadFrame { "non_ascii", "010000\xc3\xa9x" }),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

TEST(StreamFiles, MissingDirectoryIsAnError)
{
    QTemporaryDir dir;
    // The directory is never created, and StreamFiles does not create it.
    const StreamFiles::Result result = StreamFiles(dir.filePath("absent")).append("02000000x");
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.error.isEmpty());
}

} // namespace
