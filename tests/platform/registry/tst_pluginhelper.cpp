/*
 * Checks PluginHelper, which reads a list file of "name = path" lines into a name-to-path table. A
 * parameterized suite covers parsing rules, while fixture tests cover logging of broken lines,
 * emptying on a missing file, load("") going back to the constructor's file, and the factory
 * instance reading its default list under ORV_SYSROOT. Each fixture writes its files into a
 * temporary directory that is deleted with it.
 */
#include "platform/core/factory.h"
#include "platform/registry/pluginhelper.h"
#include "testutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Table = std::map<std::string, std::string>;

struct ListCase
{
    const char* name;
    const char* text;
    Table expected;
};

// Makes gtest print only the case name in failures, not the raw bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

// Taken together, the cases show that a line splits at its first "=", "#" starts a comment
// anywhere, lines lacking "=", a name or a path are dropped, and a repeated name keeps its last
// path.
const ListCase kListCases[] = {
    { "entries", "alpha = /lib/alpha.so\nbeta=/lib/beta.so\n",
        { { "alpha", "/lib/alpha.so" }, { "beta", "/lib/beta.so" } } },
    { "comments_and_blank_lines",
        "# plugins of the agent\n\n   # indented comment\nalpha = /lib/alpha.so # trailing\n\n",
        { { "alpha", "/lib/alpha.so" } } },
    { "white_space_trimmed", " \t two words\t=\t/lib/two.so  \r\n",
        { { "two words", "/lib/two.so" } } },
    { "broken_lines_skipped",
        "alpha = /lib/alpha.so\nno equals sign\n= /lib/nameless.so\npathless =\n  =  \n"
        "beta = /lib/beta.so\n",
        { { "alpha", "/lib/alpha.so" }, { "beta", "/lib/beta.so" } } },
    { "later_line_wins", "alpha = /lib/one.so\nalpha = /lib/two.so\n",
        { { "alpha", "/lib/two.so" } } },
    { "path_keeps_later_equals", "alpha = /lib/a=b.so", { { "alpha", "/lib/a=b.so" } } },
    { "commented_entry", "# alpha = /lib/alpha.so\nbeta = /lib/beta.so # = /lib/other.so\n",
        { { "beta", "/lib/beta.so" } } },
    { "empty_file", "", {} },
};

class PluginList : public ::testing::Test
{
protected:
    // Writing the same name twice overwrites the earlier file.
    QString write(const QByteArray& text, const QString& name = "plugins.cfg")
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(testutil::writeFile(path, text));
        return path;
    }

    QTemporaryDir dir;
};

class ListFile : public PluginList, public ::testing::WithParamInterface<ListCase>
{ };

TEST_P(ListFile, Parses)
{
    const ListCase& c = GetParam();
    PluginHelper helper(write(c.text).toStdString());
    // An empty path reads the file given to the constructor.
    ASSERT_TRUE(helper.load(""));
    EXPECT_EQ(helper.plugins(), c.expected);
    for (const auto& entry : c.expected)
        EXPECT_EQ(helper.pluginPath(entry.first), entry.second);
}

// Case names become test-name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ListFile, ::testing::ValuesIn(kListCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginList, BrokenLineIsLoggedWithItsNumber)
{
    PluginHelper helper(write("alpha = /lib/alpha.so\n\nalpha /lib/nothing.so\n").toStdString());
    ::testing::internal::CaptureStderr();
    helper.load("");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<warning>"), std::string::npos) << log;
    EXPECT_NE(log.find("line 3"), std::string::npos) << log;
    EXPECT_NE(log.find("alpha /lib/nothing.so"), std::string::npos) << log;
    EXPECT_EQ(helper.size(), 1u);
}

TEST_F(PluginList, MissingFileEmptiesTheTable)
{
    const std::string present = write("alpha = /lib/alpha.so\n").toStdString();
    PluginHelper helper(present);
    ASSERT_TRUE(helper.load(""));
    ASSERT_TRUE(helper.contains("alpha"));

    const std::string missing = dir.filePath("missing.cfg").toStdString();
    ::testing::internal::CaptureStderr();
    // A failed load empties the table rather than keeping what the earlier load read.
    EXPECT_FALSE(helper.load(missing));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(missing), std::string::npos) << log;
    EXPECT_EQ(helper.size(), 0u);
    EXPECT_FALSE(helper.contains("alpha"));
    // An unknown name yields an empty path.
    EXPECT_EQ(helper.pluginPath("alpha"), "");
}

TEST_F(PluginList, EmptyPathRereadsTheConstructorsList)
{
    const QString own = write("alpha = /lib/alpha.so\n");
    const QString other = write("beta = /lib/beta.so\n", "other.cfg");
    PluginHelper helper(own.toStdString());
    // An explicit path replaces the table with that file's entries.
    ASSERT_TRUE(helper.load(other.toStdString()));
    EXPECT_EQ(helper.plugins(), (Table { { "beta", "/lib/beta.so" } }));

    ASSERT_TRUE(testutil::writeFile(own, "gamma = /lib/gamma.so\n"));
    // Goes back to the constructor's file, not the last one loaded, and rereads it from disk, so
    // the new contents appear.
    ASSERT_TRUE(helper.load(""));
    EXPECT_EQ(helper.plugins(), (Table { { "gamma", "/lib/gamma.so" } }));
}

TEST_F(PluginList, AgentListIsReadUnderTheSysroot)
{
    ASSERT_TRUE(testutil::writeFile(
        dir.path() + PluginHelper::kDefaultListPath, "alpha = /lib/alpha.so\n"));
    // Set before the instance is fetched in this test.
    qputenv("ORV_SYSROOT", dir.path().toLocal8Bit());
    PluginHelper* helper = factory::getInstance<PluginHelper>();
    // listPath() reports the path without the sysroot, yet load("") finds the file written under
    // dir, so the sysroot is added only when reading.
    EXPECT_EQ(helper->listPath(), PluginHelper::kDefaultListPath);
    ASSERT_TRUE(helper->load(""));
    EXPECT_EQ(helper->pluginPath("alpha"), "/lib/alpha.so");
}

} // namespace
