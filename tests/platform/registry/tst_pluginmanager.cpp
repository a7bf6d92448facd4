#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/registry/pluginhelper.h"
#include "platform/registry/pluginmanager.h"
#include "testutil.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

const QString kPlugin = QStringLiteral(ORV_TEST_PLUGIN);
const QString kForeignPlugin = QStringLiteral(ORV_TEST_FOREIGN_PLUGIN);
const QString kNotPlugin = QStringLiteral(ORV_TEST_NOT_PLUGIN);

const QStringList kStarted { "construct", "start" };
const QStringList kStartedAndUnloaded { "construct", "start", "stop", "destroy" };

QByteArray entry(const char* name, const QString& library)
{
    return QByteArray(name) + " = " + library.toUtf8() + '\n';
}

// Whether the dynamic linker still has the library mapped in this process.
bool libraryMapped(const QString& path)
{
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

bool contains(const std::string& log, const QString& part)
{
    return log.find(part.toStdString()) != std::string::npos;
}

// The plugin list lives at its agent path under a temporary ORV_SYSROOT; the test plugin journals
// its construction, start, stop and destruction to a file there.
class PluginLoading : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        qputenv("ORV_SYSROOT", QFile::encodeName(dir.path()));
        qputenv("ORV_TEST_PLUGIN_LOG", QFile::encodeName(journalPath()));
        manager = factory::getInstance<PluginManager>();
    }

    QString listPath() const { return dir.path() + PluginHelper::kDefaultListPath; }
    QString journalPath() const { return dir.filePath("journal.txt"); }

    // Writes the plugin list and reads it again, as the module does before a batch of loads.
    void setList(const QByteArray& text)
    {
        ASSERT_TRUE(testutil::writeFile(listPath(), text));
        readList();
    }
    void readList() { factory::getInstance<PluginHelper>()->load(""); }

    QStringList journal() const
    {
        return QString::fromUtf8(testutil::readFile(journalPath())).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    PluginManager* manager = nullptr;
};

TEST_F(PluginLoading, LoadStartsOnceAndUnloadStops)
{
    setList(entry("echo", kPlugin));
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_TRUE(manager->isLoaded("echo"));
    EXPECT_EQ(journal(), kStarted);

    manager->unloadPlugin("echo");
    EXPECT_FALSE(manager->isLoaded("echo"));
    EXPECT_EQ(journal(), kStartedAndUnloaded);
    EXPECT_FALSE(libraryMapped(kPlugin));
}

TEST_F(PluginLoading, HeldPointerKeepsTheLibraryUntilDropped)
{
    setList(entry("echo", kPlugin));
    std::shared_ptr<Plugin> held = manager->loadPlugin("echo", false);
    ASSERT_TRUE(held);
    EXPECT_EQ(manager->loadPlugin("echo", false), held);

    manager->unloadPlugin("echo");
    EXPECT_EQ(journal(), (QStringList { "construct", "start", "stop" }));
    EXPECT_TRUE(libraryMapped(kPlugin));

    held.reset();
    EXPECT_EQ(journal(), kStartedAndUnloaded);
    EXPECT_FALSE(libraryMapped(kPlugin));
}

TEST_F(PluginLoading, ForceStopsUnloadsAndStartsAgain)
{
    setList(entry("echo", kPlugin));
    ASSERT_TRUE(manager->loadPlugin("echo", true));
    EXPECT_EQ(journal(), kStarted);

    ASSERT_TRUE(manager->loadPlugin("echo", true));
    EXPECT_EQ(journal(), kStartedAndUnloaded + kStarted);
    EXPECT_TRUE(manager->isLoaded("echo"));
}

TEST_F(PluginLoading, ForcedReloadRunsTheLibraryNowOnDisk)
{
    const QString library = dir.filePath("replaceable.so");
    ASSERT_TRUE(QFile::copy(kPlugin, library));
    setList(entry("echo", library));
    ASSERT_TRUE(manager->loadPlugin("echo", false));

    // A new file under the old name, as an update installs it.
    ASSERT_TRUE(QFile::remove(library));
    ASSERT_TRUE(QFile::copy(kForeignPlugin, library));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->loadPlugin("echo", true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "does not implement")) << log;
    EXPECT_FALSE(manager->isLoaded("echo"));
    EXPECT_EQ(journal(), kStartedAndUnloaded);
}

struct BadLibrary
{
    const char* name;
    QString path;
    const char* reason;
};

void PrintTo(const BadLibrary& c, std::ostream* os)
{
    *os << c.name;
}

const BadLibrary kBadLibraries[] = {
    { "not_a_qt_plugin", kNotPlugin, "Failed to extract plugin meta data" },
    { "other_interface", kForeignPlugin, "does not implement " OrvPlugin_iid },
    { "missing_file", "/nonexistent/orv-tests/libmissing.so", "not found" },
};

class BadPluginLibrary : public PluginLoading, public ::testing::WithParamInterface<BadLibrary>
{ };

TEST_P(BadPluginLibrary, IsLoggedAndTheOthersStillLoad)
{
    const BadLibrary& c = GetParam();
    setList(entry("bad", c.path) + entry("echo", kPlugin));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->loadPlugin("bad", false));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "<error>")) << log;
    EXPECT_TRUE(contains(log, "plugin bad: cannot load " + c.path)) << log;
    EXPECT_TRUE(contains(log, c.reason)) << log;
    EXPECT_FALSE(manager->isLoaded("bad"));

    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_EQ(journal(), kStarted);
}

INSTANTIATE_TEST_SUITE_P(Table, BadPluginLibrary, ::testing::ValuesIn(kBadLibraries),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginLoading, NameNotInTheListIsLoggedAndIgnored)
{
    setList(entry("echo", kPlugin));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->loadPlugin("absent", false));
    EXPECT_FALSE(manager->loadPlugin("absent", true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "plugin absent is not in the plugin list")) << log;
    EXPECT_FALSE(manager->isLoaded("absent"));
    EXPECT_TRUE(journal().isEmpty());
}

TEST_F(PluginLoading, UnloadOfANameNotLoadedIsIgnored)
{
    setList(entry("echo", kPlugin));
    ::testing::internal::CaptureStderr();
    manager->unloadPlugin("echo");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "<debug> plugin echo is not loaded")) << log;
    EXPECT_TRUE(journal().isEmpty());
}

TEST_F(PluginLoading, BrokenListLineLeavesTheRestLoadable)
{
    setList("echo " + kPlugin.toUtf8() + "\n= " + kPlugin.toUtf8() + '\n' + entry("echo", kPlugin));
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_EQ(journal(), kStarted);
}

TEST_F(PluginLoading, MissingListLoadsNothingUntilItAppears)
{
    readList();
    EXPECT_FALSE(manager->loadPlugin("echo", false));
    EXPECT_TRUE(journal().isEmpty());

    setList(entry("echo", kPlugin));
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_EQ(journal(), kStarted);
}

TEST_F(PluginLoading, UnloadDoesNotNeedTheList)
{
    setList(entry("echo", kPlugin));
    ASSERT_TRUE(manager->loadPlugin("echo", false));
    ASSERT_TRUE(QFile::remove(listPath()));
    readList();
    manager->unloadPlugin("echo");
    EXPECT_EQ(journal(), kStartedAndUnloaded);
}

TEST_F(PluginLoading, InitReadsTheList)
{
    ASSERT_TRUE(testutil::writeFile(listPath(), entry("echo", kPlugin)));
    manager->init();
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_EQ(journal(), kStarted);
}

TEST_F(PluginLoading, ExceptionFromStartLeavesThePluginUnloaded)
{
    setList(entry("echo", kPlugin));
    qputenv("ORV_TEST_PLUGIN_FAIL", "start");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->loadPlugin("echo", false));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "plugin echo: start failed: asked to fail in start")) << log;
    EXPECT_FALSE(manager->isLoaded("echo"));
    EXPECT_EQ(journal(), (QStringList { "construct", "start", "destroy" }));
    EXPECT_FALSE(libraryMapped(kPlugin));
}

TEST_F(PluginLoading, ExceptionFromStopStillUnloads)
{
    setList(entry("echo", kPlugin));
    ASSERT_TRUE(manager->loadPlugin("echo", false));
    qputenv("ORV_TEST_PLUGIN_FAIL", "stop");
    manager->unloadPlugin("echo");
    EXPECT_FALSE(manager->isLoaded("echo"));
    EXPECT_EQ(journal(), kStartedAndUnloaded);
}

TEST_F(PluginLoading, OneLibraryUnderTwoNamesRunsOnce)
{
    setList(entry("first", kPlugin) + entry("second", kPlugin));
    ASSERT_TRUE(manager->loadPlugin("first", false));
    EXPECT_FALSE(manager->loadPlugin("second", false));
    EXPECT_EQ(journal(), kStarted);

    manager->unloadPlugin("first");
    EXPECT_TRUE(manager->loadPlugin("second", false));
    EXPECT_EQ(journal(), kStartedAndUnloaded + kStarted);
}

// A plugin linked into the process, recording into the test's own list.
class RecordingPlugin : public Plugin
{
public:
    explicit RecordingPlugin(QStringList* events)
        : m_events(events)
    { }
    void start() override { m_events->append("start"); }
    void stop() override { m_events->append("stop"); }

private:
    QStringList* m_events;
};

TEST_F(PluginLoading, RegisteredFactoryComesBeforeTheList)
{
    setList(entry("echo", kPlugin));
    QStringList events;
    int made = 0;
    manager->registFactory("echo", [&events, &made] {
        ++made;
        return std::make_shared<RecordingPlugin>(&events);
    });

    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_TRUE(manager->loadPlugin("echo", true));
    manager->unloadPlugin("echo");
    EXPECT_EQ(made, 2);
    EXPECT_EQ(events, (QStringList { "start", "stop", "start", "stop" }));
    EXPECT_TRUE(journal().isEmpty());

    manager->registFactory("echo", nullptr);
    EXPECT_TRUE(manager->loadPlugin("echo", false));
    EXPECT_EQ(journal(), kStarted);
}

} // namespace
