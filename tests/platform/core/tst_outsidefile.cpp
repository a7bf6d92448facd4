/*
 * Tests OutsideFile, which opens a path and reads byte ranges from it. Each case writes or plants
 * an entry in a fresh temporary directory, constructs OutsideFile on it, then checks isOpen,
 * missing, error and read. Regular files of any size are read from any offset, and a missing path
 * reports missing. A symbolic link, a FIFO and a directory are refused with a reason, and the FIFO
 * case returns without any writer.
 */
#include "platform/core/outsidefile.h"

#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Outside : public ::testing::Test
{
protected:
    // Each fixture instance has its own QTemporaryDir, removed when the test ends, so short names
    // like "log" never collide between tests.
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(Outside, RegularFileIsReadFromAnyOffset)
{
    ASSERT_TRUE(testutil::writeFile(path("log"), "first\nsecond\n"));
    const OutsideFile file(path("log"));
    ASSERT_TRUE(file.isOpen()) << file.error().toStdString();
    // The file is 13 bytes: "first\n" is 6 and "second\n" is 7. Offset 6 therefore starts at
    // "sec", and offset 13 is the end, where read returns empty rather than failing.
    EXPECT_EQ(file.size(), 13);
    EXPECT_EQ(file.read(0, 100), QByteArray("first\nsecond\n"));
    EXPECT_EQ(file.read(6, 3), QByteArray("sec"));
    EXPECT_EQ(file.read(13, 10), QByteArray());
}

TEST_F(Outside, LargeFileIsReadInFull)
{
    const QByteArray content(300 * 1024, 'b');
    ASSERT_TRUE(testutil::writeFile(path("big"), content));
    const OutsideFile file(path("big"));
    // Asking for one byte more than the 300 KiB written checks that one read returns the whole
    // file, clamped to its size.
    EXPECT_EQ(file.read(0, content.size() + 1), content);
}

TEST_F(Outside, MissingFileSaysSo)
{
    const OutsideFile file(path("none"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.missing());
    EXPECT_EQ(file.read(0, 10), QByteArray());
}

// A link planted where the file should be would have root read whatever it points at.
TEST_F(Outside, LinkIsNotFollowed)
{
    ASSERT_TRUE(testutil::writeFile(path("secret"), "root only"));
    ASSERT_EQ(::symlink(QFile::encodeName(path("secret")).constData(),
                  QFile::encodeName(path("link")).constData()),
        0);
    const OutsideFile file(path("link"));
    EXPECT_FALSE(file.isOpen());
    // The link exists, so missing stays false and the refusal is reported through error instead.
    EXPECT_FALSE(file.missing());
    EXPECT_EQ(file.error(), QString("it is a symbolic link"));
}

// Nobody writes into the FIFO: an open that waited for a writer would never return.
TEST_F(Outside, FifoIsRefusedWithoutWaitingForAWriter)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    const OutsideFile file(path("fifo"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.error(), QString("it is not a regular file"));
}

TEST_F(Outside, DirectoryIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(path("dir")));
    const OutsideFile file(path("dir"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.error(), QString("it is not a regular file"));
}

} // namespace
