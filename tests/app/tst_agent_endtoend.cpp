// The built agent against the development server and the settings service stand-in, as a person
// would run them by hand.

#include "privatebus.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// edm-server as a child process; its standard output is one JSON event per line.
class EdmServer
{
public:
    explicit EdmServer(quint16 port = 0)
    {
        process.start(testutil::builtProgram("tools/edm-server/edm-server"),
            { "--port", QString::number(port), "--stream-dir", dir.path() });
        process.waitForStarted(5000);
        const QJsonObject listening = waitFor("listening");
        this->port = quint16(listening.value("port").toInt());
    }
    ~EdmServer() { stop(); }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(3000);
    }

    void send(const QJsonObject& command)
    {
        process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    }

    // The next event of that kind (and, when given, that message name) within `ms`.
    QJsonObject waitFor(const QString& event, const QString& name = QString(), int ms = 8000)
    {
        QJsonObject found;
        const bool seen = QTest::qWaitFor(
            [&] {
                buffer += process.readAllStandardOutput();
                int end;
                while ((end = buffer.indexOf('\n')) >= 0) {
                    const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
                    buffer.remove(0, end + 1);
                    if (line.value("event").toString() == event
                        && (name.isEmpty() || line.value("name").toString() == name)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return seen ? found : QJsonObject();
    }

    QTemporaryDir dir;
    QProcess process;
    QByteArray buffer;
    quint16 port = 0;
};

QVariantMap agentSettings(quint16 port)
{
    return { { "EdmEnable", "1" }, { "EdmServerHttpEnable", "1" },
        { "EdmServerAddress", "127.0.0.1" }, { "EdmServerHttpPort", QString::number(port) },
        { "EdmServerRetryInterval", "1" }, { "DeviceEdmServerRetryMode", "1" },
        { "DeviceEdmServerRetryIntervalOffsetRange", "0" }, { "EdmServerRetryTimes", "-1" },
        { "CurrentEnetcfgMacaddr", "00:1A:2B:3C:4D:5E" }, { "CurrentFabSerialNumber", "SN0001" },
        { "SIPGroup1DeviceUri", "1001" } };
}

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }
    void TearDown() override
    {
        agent.kill();
        agent.waitForFinished(3000);
    }

    void startSim(quint16 port, const QStringList& extraArgs = {})
    {
        sim.reset();
        sim = std::make_unique<testutil::PhoneSim>(agentSettings(port), extraArgs);
        ASSERT_TRUE(sim->isReady());
    }

    // Its log is kept in `log` when `keepLog` is set, and goes to the test's output otherwise.
    void startAgentProcess(bool keepLog = false)
    {
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        agent.setProcessChannelMode(
            keepLog ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        agent.start(testutil::builtProgram("app/ExternalProxy"), QStringList());
        ASSERT_TRUE(agent.waitForStarted(5000));
    }

    void startAgent(quint16 port)
    {
        startSim(port);
        startAgentProcess();
    }

    bool waitForLog(const QString& text, int ms)
    {
        return QTest::qWaitFor(
            [&] {
                log += agent.readAllStandardError();
                return log.contains(text.toUtf8());
            },
            ms);
    }

    PrivateBus bus;
    QTemporaryDir root;
    std::unique_ptr<testutil::PhoneSim> sim;
    QProcess agent;
    QByteArray log;
};

TEST_F(EndToEnd, AgentConnectsAnswersSettingsAndComesBackAfterAServerRestart)
{
    auto server = std::make_unique<EdmServer>();
    ASSERT_NE(server->port, 0);
    const quint16 port = server->port;
    startAgent(port);

    const QJsonObject connected = server->waitFor("connected");
    ASSERT_FALSE(connected.isEmpty()) << "the agent did not connect";
    EXPECT_EQ(connected.value("mac").toString(), QString("001A2B3C4D5E"));
    EXPECT_EQ(connected.value("serial").toString(), QString("SN0001"));

    server->send({ { "name", "GetSettingsReq" },
        { "data",
            QJsonObject {
                { "seq", "5" }, { "names", QJsonArray { "SIPGroup1DeviceUri", "Nope" } } } } });
    const QJsonObject answer = server->waitFor("message", "GetSettingRsp");
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(answer.value("header").toString(), QString("rsp"));
    EXPECT_EQ(answer.value("data").toObject(),
        (QJsonObject {
            { "seq", "5" }, { "values", QJsonObject { { "SIPGroup1DeviceUri", "1001" } } } }));

    server->send({ { "name", "SetSettingsReq" },
        { "data",
            QJsonObject { { "seq", "6" },
                { "values", QJsonObject { { "SIPGroup1DeviceUri", "1002" } } } } } });
    const QJsonObject stored = server->waitFor("message", "SetSettingRsp");
    EXPECT_EQ(stored.value("data").toObject(), (QJsonObject { { "seq", "6" } }));
    EXPECT_EQ(sim->storedSettings().value("SIPGroup1DeviceUri"), QVariant("1002"));

    // The server goes away and comes back on the same port: the agent returns within the
    // configured 1 s retry interval (plus the timer tick).
    server.reset();
    QElapsedTimer clock;
    clock.start();
    server = std::make_unique<EdmServer>(port);
    ASSERT_EQ(server->port, port);
    ASSERT_FALSE(server->waitFor("connected", QString(), 5000).isEmpty());
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(EndToEnd, SigtermWhileConnectedClosesTheConnectionAndExitsWithZero)
{
    EdmServer server;
    startAgent(server.port);
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(agent.waitForFinished(5000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QJsonObject closed = server.waitFor("disconnected");
    ASSERT_FALSE(closed.isEmpty());
    EXPECT_EQ(closed.value("code").toInt(), 1000);
}

// Where the agent is when the signal comes.
enum class Moment {
    Idle, // connected, a request answered, nothing in flight
    RightAfterConnecting, // the connection just up, requests on their way to a handler
    SettingsRequestWaiting, // a handler inside a settings call that the service never answers
};

struct StopCase
{
    const char* name;
    int signal;
    Moment moment;
    int repeats;
};
ORV_PRINTS_NAME(StopCase)

StopCase stopCase(const char* name, int signal, Moment moment, int repeats)
{
    return { name, signal, moment, repeats };
}

// The module call time-out (5 s) and the second the threads are given after it, with room for
// the start of the check.
constexpr int kStopBoundMs = 8000;

QJsonObject settingsRequest(const char* name, const char* seq)
{
    if (QByteArray(name) == "SetSettingsReq")
        return { { "name", name },
            { "data",
                QJsonObject { { "seq", seq },
                    { "values", QJsonObject { { "SIPGroup1DeviceUri", "1002" } } } } } };
    return { { "name", name },
        { "data",
            QJsonObject { { "seq", seq }, { "names", QJsonArray { "SIPGroup1DeviceUri" } } } } };
}

class Stopping : public EndToEnd, public ::testing::WithParamInterface<StopCase>
{
protected:
    // Brings the agent to the moment of the row; false (with a failure) when it does not get there.
    void reachMoment(EdmServer& server, int round)
    {
        const QByteArray seq = QByteArray::number(round);
        ASSERT_FALSE(server.waitFor("connected").isEmpty()) << "round " << round;
        switch (GetParam().moment) {
        case Moment::Idle:
            server.send(settingsRequest("GetSettingsReq", seq));
            ASSERT_FALSE(server.waitFor("message", "GetSettingRsp").isEmpty()) << "round " << round;
            break;
        case Moment::RightAfterConnecting:
            // Several, so that a reader is between two of them or inside one when the signal comes.
            for (int i = 0; i < 20; ++i)
                server.send(settingsRequest("GetSettingsReq", seq));
            break;
        case Moment::SettingsRequestWaiting: {
            const int calls = sim->calls("setSettingsBatch").size();
            server.send(settingsRequest("SetSettingsReq", seq));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return sim->calls("setSettingsBatch").size() > calls; }, 8000))
                << "round " << round;
            break;
        }
        }
    }
};

// Each round starts a fresh agent, brings it to the moment and signals it: it must end on its own,
// with code 0, within the bound, having closed its connection normally. A crash at exit shows as a
// signal death or another code, a hang as the bound passing; both depend on timing, hence rounds.
TEST_P(Stopping, EndsWithCodeZeroWithinTheBoundEveryTime)
{
    const StopCase& row = GetParam();
    EdmServer server;
    ASSERT_NE(server.port, 0);
    // The settings service stand-in never answers "setSettingsBatch" in time.
    startSim(server.port, { "--delay", "setSettingsBatch=600000" });
    for (int round = 1; round <= row.repeats; ++round) {
        startAgentProcess();
        reachMoment(server, round);
        if (HasFatalFailure())
            return;
        ::kill(pid_t(agent.processId()), row.signal);
        ASSERT_TRUE(agent.waitForFinished(kStopBoundMs)) << "round " << round << ": still running";
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit) << "round " << round;
        EXPECT_EQ(agent.exitCode(), 0) << "round " << round;
        const QJsonObject closed = server.waitFor("disconnected");
        ASSERT_FALSE(closed.isEmpty()) << "round " << round;
        EXPECT_EQ(closed.value("code").toInt(), 1000) << "round " << round;
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Stopping,
    ::testing::Values(stopCase("sigterm_idle", SIGTERM, Moment::Idle, 15),
        stopCase("sigterm_right_after_connecting", SIGTERM, Moment::RightAfterConnecting, 30),
        stopCase(
            "sigterm_while_a_settings_request_waits", SIGTERM, Moment::SettingsRequestWaiting, 5),
        stopCase("sigint_idle", SIGINT, Moment::Idle, 5),
        stopCase("sigint_right_after_connecting", SIGINT, Moment::RightAfterConnecting, 15),
        stopCase(
            "sigint_while_a_settings_request_waits", SIGINT, Moment::SettingsRequestWaiting, 2)),
    [](const auto& info) { return std::string(info.param.name); });

// The phone's modules come up in any order: the settings service starts after the agent has
// found it missing (two seconds after the agent at the least), and the agent connects then.
TEST_F(EndToEnd, SettingsServiceStartedAfterTheAgentStillLeadsToAConnection)
{
    EdmServer server;
    ASSERT_NE(server.port, 0);
    QElapsedTimer clock;
    clock.start();
    startAgentProcess(true);
    ASSERT_TRUE(waitForLog("settings service unavailable", 8000)) << log.constData();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.elapsed() >= 2000; }, 3000));
    startSim(server.port);
    const QJsonObject connected = server.waitFor("connected", QString(), 10000);
    ASSERT_FALSE(connected.isEmpty()) << log.constData();
    EXPECT_EQ(connected.value("serial").toString(), QString("SN0001"));
}

// The settings service restarts holding another server port: the change is announced, and the
// agent leaves the old server for the new one.
TEST_F(EndToEnd, SettingsServiceRestartedWithChangedValuesMovesTheConnection)
{
    EdmServer first;
    EdmServer second;
    ASSERT_NE(first.port, 0);
    ASSERT_NE(second.port, 0);
    startSim(first.port);
    startAgentProcess(true);
    ASSERT_FALSE(first.waitFor("connected").isEmpty()) << log.constData();

    sim->stop();
    startSim(second.port);
    ASSERT_FALSE(second.waitFor("connected", QString(), 10000).isEmpty()) << log.constData();
    EXPECT_FALSE(first.waitFor("disconnected").isEmpty());
    ASSERT_TRUE(waitForLog("settings changed: EdmServerHttpPort", 5000)) << log.constData();
}

} // namespace
