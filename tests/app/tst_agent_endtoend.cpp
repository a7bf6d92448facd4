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

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }
    void TearDown() override
    {
        agent.kill();
        agent.waitForFinished(3000);
    }

    void startAgent(quint16 port)
    {
        sim = std::make_unique<testutil::PhoneSim>(QVariantMap { { "EdmEnable", "1" },
            { "EdmServerHttpEnable", "1" }, { "EdmServerAddress", "127.0.0.1" },
            { "EdmServerHttpPort", QString::number(port) }, { "EdmServerRetryInterval", "1" },
            { "DeviceEdmServerRetryMode", "1" }, { "DeviceEdmServerRetryIntervalOffsetRange", "0" },
            { "EdmServerRetryTimes", "-1" }, { "CurrentEnetcfgMacaddr", "00:1A:2B:3C:4D:5E" },
            { "CurrentFabSerialNumber", "SN0001" }, { "SIPGroup1DeviceUri", "1001" } });
        ASSERT_TRUE(sim->isReady());
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(testutil::builtProgram("app/ExternalProxy"), QStringList());
        ASSERT_TRUE(agent.waitForStarted(5000));
    }

    PrivateBus bus;
    QTemporaryDir root;
    std::unique_ptr<testutil::PhoneSim> sim;
    QProcess agent;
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

} // namespace
