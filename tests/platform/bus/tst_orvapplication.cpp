#include "platform/bus/orvapplication.h"
#include "platform/core/stopwatchdog.h"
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

// A caller that sees the name appear calls at once; the module is still in its init() (here a
// slow one). The call waits for the module instead of failing with "No such object path".
TEST_F(Application, CallMadeAsSoonAsTheNameAppearsIsAnswered)
{
    qputenv("ORV_TEST_INIT_MS", "500");
    HostedModule module;
    qunsetenv("ORV_TEST_INIT_MS");
    ASSERT_TRUE(bus.waitForOwner(kService));
    QDBusInterface iface(kService, "/com/vantaro/Orvane/TestModule",
        "com.vantaro.Orvane.OrvInterface", QDBusConnection::sessionBus());
    const QDBusReply<QString> reply = iface.call("ping", "early");
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    EXPECT_EQ(reply.value(), QString("pong:early"));
}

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

// Without a bus the agent is deaf and dumb: it waits for one a while (it may start late), then
// ends with code 3 for the service manager to try again. It used to stay up doing nothing and
// exit 0 when stopped. The bus address names a socket nobody listens on.
TEST(ApplicationWithoutBus, WaitsForItThenEndsWithCode3)
{
    PrivateBus bus(PrivateBus::Late);
    HostedModule module;
    ASSERT_TRUE(module.process.waitForFinished(OrvApplication::kBusWaitMs + 10000));
    EXPECT_EQ(module.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(module.process.exitCode(), OrvApplication::kExitNoBus);
    EXPECT_TRUE(module.lifecycle().isEmpty()) << "nothing of the module runs";
    const QByteArray log = module.process.readAllStandardError();
    EXPECT_TRUE(log.contains("<error> cannot reach the D-Bus session bus")) << log.constData();
    EXPECT_TRUE(log.contains("<error> no D-Bus session bus within 15 s; ending with code 3"))
        << log.constData();
}

TEST(ApplicationWithoutBus, BusStartingLateIsTakenWhenItComes)
{
    PrivateBus bus(PrivateBus::Late);
    HostedModule module;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return module.process.readAllStandardError().contains("cannot reach the D-Bus"); },
        5000));
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
    EXPECT_TRUE(bus.hasOwner(kService));
}

// A restarted bus daemon takes the module's name and subscriptions with it: the module stops and
// the process ends with code 3, so that the service manager starts a fresh one.
TEST_F(Application, LostBusStopsTheModuleAndEndsWithCode3)
{
    HostedModule module;
    ASSERT_TRUE(QTest::qWaitFor([&] { return module.lifecycle().contains("run"); }, 5000));
    bus.stop();
    ASSERT_TRUE(module.process.waitForFinished(8000));
    EXPECT_EQ(module.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(module.process.exitCode(), OrvApplication::kExitNoBus);
    EXPECT_EQ(module.lifecycle().last(), QString("stop"));
    EXPECT_TRUE(module.process.readAllStandardError().contains(
        "<error> the D-Bus session bus connection is lost"));
}

// A bus whose daemon does not answer holds the start in a call that no signal interrupts; a stop
// still takes effect within its bound.
TEST_F(Application, StopWhileTheBusHangsAtStartTakesEffect)
{
    bus.freeze();
    for (const int signal : { SIGTERM, SIGINT }) {
        HostedModule module;
        QByteArray log;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (log += module.process.readAllStandardError())
                    .contains("reaching the D-Bus");
            },
            5000))
            << signal;
        ::kill(pid_t(module.process.processId()), signal);
        ASSERT_TRUE(module.process.waitForFinished(StopWatchdog::kBoundMs + 3000)) << signal;
        EXPECT_EQ(module.process.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(module.process.exitCode(), 0) << signal;
        EXPECT_TRUE(module.lifecycle().isEmpty()) << signal;
    }
    bus.thaw();
}

} // namespace
