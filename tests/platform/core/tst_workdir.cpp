/*
 * Tests orv::isPrivateDir and orv::createWorkDir. The parameterised cases build an entry in a
 * temporary directory: a directory with some mode, a symbolic link, a regular file, or nothing.
 * They check both the verdict and that the reason text contains an expected fragment. The WorkDir
 * tests point ORV_SYSROOT at a temporary root. They check the mode createWorkDir gives the
 * directory it makes, that a directory already there keeps its mode, and that a link in its place
 * is kept and still refused.
 */
#include "platform/core/workdir.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

// Uses lstat, so a link's own mode is read, not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits. If lstat fails, info stays zeroed and the result is 0.
mode_t modeOf(const QString& path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

struct DirCase
{
    const char* name;
    // make builds the entry under test at the given path. usable is the expected verdict, and
    // reason is a fragment the reason text must contain.
    std::function<void(const QString& path)> make;
    bool usable;
    const char* reason;
};
ORV_PRINTS_NAME(DirCase)

DirCase dirWithMode(const char* name, mode_t mode, bool usable)
{
    // Modes with a group or other write bit expect the reason "others may write". For example,
    // 0770 has group write set, so that case expects false, while 0755 only adds read and execute
    // and passes.
    return { name,
        [mode](const QString& path) {
            QDir().mkpath(path);
            ::chmod(QFile::encodeName(path).constData(), mode);
        },
        usable, usable ? "" : "others may write" };
}

class PrivateDir : public ::testing::TestWithParam<DirCase>
{
protected:
    QTemporaryDir dir;
};

TEST_P(PrivateDir, OnlyARealDirectoryOfOursThatNobodyElseWrites)
{
    const QString path = dir.filePath("edm_tmp");
    GetParam().make(path);
    QString reason;
    EXPECT_EQ(orv::isPrivateDir(path, &reason), GetParam().usable);
    EXPECT_TRUE(reason.contains(GetParam().reason)) << reason.toStdString();
}

const DirCase kDirCases[] = {
    dirWithMode("private", 0700, true),
    dirWithMode("readable_by_others", 0755, true),
    dirWithMode("group_writable", 0770, false),
    dirWithMode("world_writable", 0777, false),
    dirWithMode("sticky_world_writable", 01777, false),
    { "symbolic_link_to_a_private_dir",
        [](const QString& path) {
            QDir().mkpath(path + "-real");
            ::chmod(QFile::encodeName(path + "-real").constData(), 0700);
            QFile::link(path + "-real", path);
        },
        false, "symbolic link" },
    { "regular_file", [](const QString& path) { testutil::writeFile(path, "x"); }, false,
        "not a directory" },
    { "missing", [](const QString&) {}, false, "No such file" },
};
INSTANTIATE_TEST_SUITE_P(Dirs, PrivateDir, ::testing::ValuesIn(kDirCases),
    [](const auto& info) { return std::string(info.param.name); });

// Readable by the upload module, which may run as another user, whatever the umask; writable by
// the agent alone.
TEST(WorkDir, IsCreatedReadableByAllAndWritableByTheAgentOnly)
{
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    // A umask of 0077 would strip all group and other bits from a plain mkdir. The expected 0755
    // therefore shows that createWorkDir sets the mode itself. The old umask is restored right
    // after the call.
    const mode_t before = ::umask(0077);
    ASSERT_TRUE(orv::createWorkDir());
    ::umask(before);
    const QString path = root.filePath("tmp/edm_tmp");
    EXPECT_EQ(modeOf(path), mode_t(0755));
    QString reason;
    EXPECT_TRUE(orv::isPrivateDir(path, &reason)) << reason.toStdString();
    // kWorkDir is the absolute path, and the directory itself is made under the ORV_SYSROOT root.
    EXPECT_EQ(QString(orv::kWorkDir), QString("/tmp/edm_tmp/"));
}

TEST(WorkDir, ADirectoryAlreadyThereIsLeftAsItIs)
{
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    const QString path = root.filePath("tmp/edm_tmp");
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0777);
    EXPECT_TRUE(orv::createWorkDir());
    // A directory that is already there is accepted and not chmodded, even at 0777.
    EXPECT_EQ(modeOf(path), mode_t(0777));

    // A link planted in its place is not followed, and not replaced either.
    QDir(path).removeRecursively();
    QDir().mkpath(root.filePath("elsewhere"));
    QFile::link(root.filePath("elsewhere"), path);
    // The result is not checked here. What matters is that the link survives as a link and
    // isPrivateDir still refuses it.
    orv::createWorkDir();
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    QString reason;
    EXPECT_FALSE(orv::isPrivateDir(path, &reason));
}

} // namespace
