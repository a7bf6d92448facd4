#include "testutil.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// What the agent does with its command line and ORV_DBUS_BUS before it starts anything.
struct CommandLineCase
{
    const char* name;
    QStringList arguments;
    const char* bus; // ORV_DBUS_BUS, nullptr: unset
    int exitCode;
    const char* out; // expected in standard output
    const char* err; // expected in standard error
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase>
{ };

TEST_P(CommandLine, AnswersAndEndsBeforeJoiningABus)
{
    const CommandLineCase& c = GetParam();
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No bus anywhere: an agent that started would fail to reach one and keep running.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    if (c.bus)
        env.insert("ORV_DBUS_BUS", c.bus);
    else
        env.remove("ORV_DBUS_BUS");
    agent.setProcessEnvironment(env);
    testutil::startBuilt(agent, testutil::builtProgram("app/ExternalProxy"), c.arguments);
    ASSERT_TRUE(agent.waitForFinished(5000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), c.exitCode);
    const QByteArray out = agent.readAllStandardOutput();
    const QByteArray err = agent.readAllStandardError();
    EXPECT_TRUE(out.contains(c.out)) << out.constData();
    EXPECT_TRUE(err.contains(c.err)) << err.constData();
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine,
    ::testing::Values(
        CommandLineCase { "Help", { "--help" }, nullptr, 0, "Usage: ExternalProxy", "" },
        CommandLineCase {
            "Version", { "--version" }, nullptr, 0, "ExternalProxy " ORV_VERSION "\n", "" },
        CommandLineCase {
            "UnknownArgument", { "--verbose" }, nullptr, 2, "", "unknown argument '--verbose'" },
        CommandLineCase { "MisspeltBus", {}, "sesion", 2, "",
            "ORV_DBUS_BUS is 'sesion'; it must be 'system' (the default) or 'session'" },
        CommandLineCase { "HelpWinsOverABadBus", { "-h" }, "user", 0, "ORV_DBUS_BUS", "" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
