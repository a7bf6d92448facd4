#include "privatebus.h"
#include "testutil.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const char kService[] = "com.vantaro.Orvane.TestModule";

// The test module (tests/support/testmodule.cpp) hosted by OrvApplication in a child process.
class HostedModule
{
public:
    HostedModule()
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        testutil::startBuilt(
            process, testutil::builtProgram("tests/orv_testmodule"), QStringList());
        process.waitForStarted(5000);
    }
    ~HostedModule()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    QStringList lifecycle()
    {
        output += process.readAllStandardOutput();
        QStringList calls;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("lifecycle: "))
                calls << QString::fromUtf8(line.mid(11));
        }
        return calls;
    }

    QProcess process;
    QByteArray output;
};

class Application : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }
    PrivateBus bus;
};

TEST_F(Application, DrivesTheModuleAndExportsItsAdaptor)
{
    HostedModule module;
    ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
    EXPECT_EQ(module.lifecycle(), (QStringList { "check", "init", "hookmap", "run" }));
    ASSERT_TRUE(bus.hasOwner(kService));

    QDBusInterface iface(kService, "/com/vantaro/Orvane/TestModule",
        "com.vantaro.Orvane.OrvInterface", QDBusConnection::sessionBus());
    const QDBusReply<QString> reply = iface.call("ping", "x");
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    EXPECT_EQ(reply.value(), QString("pong:x"));
}

TEST_F(Application, SettingsChangesArriveAsTheDefaultHook)
{
    testutil::PhoneSim sim({ { "A", "1" } });
    ASSERT_TRUE(sim.isReady());
    HostedModule module;
    ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
    QDBusInterface settings("com.vantaro.Orvane.SettingsManager",
        "/com/vantaro/Orvane/SettingsManager", "com.vantaro.Orvane.OrvInterface",
        QDBusConnection::sessionBus());
    settings.call("setSettingsBatch", QVariantMap { { "A", "2" } });
    EXPECT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("hook A=2"); }, 5000));
}

TEST_F(Application, TerminationSignalStopsTheModuleAndExitsWithZero)
{
    for (const char* how : { "SIGTERM", "SIGINT" }) {
        HostedModule module;
        ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
        ::kill(pid_t(module.process.processId()), std::string(how) == "SIGTERM" ? SIGTERM : SIGINT);
        ASSERT_TRUE(module.process.waitForFinished(5000)) << how;
        EXPECT_EQ(module.process.exitStatus(), QProcess::NormalExit) << how;
        EXPECT_EQ(module.process.exitCode(), 0) << how;
        EXPECT_EQ(module.lifecycle().last(), QString("stop")) << how;
    }
}

TEST_F(Application, SecondInstanceExitsWithAClearError)
{
    HostedModule first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.lifecycle().contains("run"); }, 5000));
    HostedModule second;
    ASSERT_TRUE(second.process.waitForFinished(5000));
    EXPECT_EQ(second.process.exitCode(), 1);
    EXPECT_TRUE(second.lifecycle().isEmpty()) << "nothing of the module runs";
    EXPECT_TRUE(second.process.readAllStandardError().contains(
        "cannot own the D-Bus name com.vantaro.Orvane.TestModule"));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(ApplicationWithoutBus, RunsTheModuleAndReportsTheBus)
{
    HostedModule module;
    ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
    EXPECT_EQ(module.process.state(), QProcess::Running);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return module.process.readAllStandardError().contains("cannot reach the D-Bus"); },
        5000));
}

} // namespace
