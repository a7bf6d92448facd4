// The built agent against the development server and the phone-module stand-ins, as a person
// would run them by hand.

#include "agentprocess.h"
#include "privatebus.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace {

// edm-server as a child process; its standard output is one JSON event per line.
class EdmServer
{
public:
    // With `uploads`, it also takes HTTP uploads into uploadDir on a port of its own; `options`
    // are passed on as they are. `wrapper` is a command that starts it, given as its last
    // argument.
    explicit EdmServer(quint16 port = 0, bool uploads = false, const QStringList& options = {},
        const QStringList& wrapper = {})
    {
        QStringList args { "--port", QString::number(port), "--stream-dir", dir.path() };
        args << options;
        if (uploads)
            args << "--upload-port"
                 << "0"
                 << "--upload-dir" << uploadDir.path();
        const QString program = testutil::builtProgram("tools/edm-server/edm-server");
        if (wrapper.isEmpty())
            testutil::startBuilt(process, program, args);
        else
            process.start(wrapper.first(), wrapper.mid(1) + QStringList { program } + args);
        process.waitForStarted(5000);
        const QJsonObject listening = waitFor("listening");
        this->port = quint16(listening.value("port").toInt());
        if (uploads)
            uploadPort = quint16(waitFor("upload_listening").value("port").toInt());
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
                    history << line;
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

    // Whether an event of that kind and message name was read so far.
    bool hasSeen(const QString& event, const QString& name) const
    {
        for (const QJsonObject& line : history) {
            if (line.value("event").toString() == event && line.value("name").toString() == name)
                return true;
        }
        return false;
    }

    // How many events of that kind (and message name) came so far, the ones passed over included.
    int count(const QString& event, const QString& name = QString())
    {
        waitFor(QStringLiteral("(read what is there)"), QString(), 0);
        return int(std::count_if(history.begin(), history.end(), [&](const QJsonObject& line) {
            return line.value("event").toString() == event
                && (name.isEmpty() || line.value("name").toString() == name);
        }));
    }

    QTemporaryDir dir;
    QTemporaryDir uploadDir;
    QProcess process;
    QByteArray buffer;
    QList<QJsonObject> history;
    quint16 port = 0;
    quint16 uploadPort = 0;
};

// Settings names and values that keep every map entry of a settings message under 128 bytes,
// so the payload stays valid UTF-8 in the envelope.
QJsonObject manyValues(int count, int valueSize, const QString& prefix)
{
    QJsonObject values;
    for (int i = 0; i < count; ++i)
        values.insert(QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0')),
            QString(valueSize, 'v'));
    return values;
}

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

QVariantMap sipAccount(const QString& user, const QString& server, const QString& status)
{
    return { { "Register User Name", user }, { "Register server address", server },
        { "Register status", status } };
}

// Reports arrive in the order the agent handles their triggers, so a later report also shows
// that an earlier trigger sent nothing.
TEST_F(EndToEnd, AgentAnnouncesThePhoneAndReportsItsRegistrations)
{
    ASSERT_TRUE(testutil::writeFile(
        root.filePath("log/Reset.log"), "2026/12/13 10:20:30:webui:reboot by admin\n"));
    auto server = std::make_unique<EdmServer>();
    const quint16 port = server->port;
    startAgent(port,
        { { "account1", sipAccount("1001", "sip1.example", "Registered") },
            { "account2", sipAccount("1002", "sip2.example", "Register Fail") } });

    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    const QJsonObject first = server->waitFor("message");
    ASSERT_EQ(first.value("name").toString(), QString("ReportPhoneReq"));
    EXPECT_EQ(first.value("header").toString(), QString("req"));
    QJsonObject report = first.value("data").toObject();
    const QString id = report.value("seq").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9]{1,10}$").match(id).hasMatch()) << id.toStdString();
    QJsonObject reason = report.value("rebootReason").toObject();
    EXPECT_EQ(reason.value("seq").toString(), id);
    EXPECT_EQ(reason.value("reason").toString(), QString("owner=webui,reason=reboot by admin"));
    EXPECT_EQ(reason.value("rebootTime").toString().size(), 23);
    report.remove("seq");
    report.remove("rebootReason");
    EXPECT_EQ(QJsonDocument(report).toJson(QJsonDocument::Compact).toStdString(),
        QString(R"({"capacities":"1007","fwVersion":"2.4.117","ipv4":{"ip":"10.0.0.5"},)"
                R"("mac":"00:1A:2B:3C:4D:5E","phoneMode":"D-200","reqStatus":[{"accountIndex":1,)"
                R"("seq":"%1","server1Addr":"sip1.example","userName":"1001"},{"accountIndex":2,)"
                R"("regStatus":1,"seq":"%1","server1Addr":"sip2.example","userName":"1002"}],)"
                R"("serialNumber":"SN0001"})")
            .arg(id)
            .toStdString());
    ASSERT_FALSE(server->waitFor("answered", "ReportPhoneRsp").isEmpty());

    // A registration change reaches the server once.
    const QStringList registered = { "SIPUA_REGISTRATION_NTF", "account_index=int:0",
        "server_index=int:0", "status=bool:true" };
    ASSERT_TRUE(testutil::emitPlatformEvent(registered));
    const QJsonObject change = server->waitFor("message", "ReportRegStatusReq");
    ASSERT_FALSE(change.isEmpty());
    EXPECT_EQ(change.value("data").toObject().value("accountIndex").toInt(), 1);
    EXPECT_EQ(change.value("data").toObject().value("userName").toString(), QString("1001"));
    ASSERT_TRUE(testutil::emitPlatformEvent(registered));
    ASSERT_TRUE(testutil::emitPlatformEvent({ "SIPUA_REGISTRATION_NTF", "account_index=int:1",
        "server_index=int:0", "status=bool:false" }));
    const QJsonObject next = server->waitFor("message", "ReportRegStatusReq");
    ASSERT_FALSE(next.isEmpty());
    EXPECT_EQ(next.value("data").toObject(),
        (QJsonObject { { "seq", next.value("data").toObject().value("seq") }, { "accountIndex", 2 },
            { "regStatus", 3 }, { "userName", "1002" }, { "server1Addr", "sip2.example" } }))
        << "the repeated event of account 1 sent nothing";

    // The server asks for the registration state of chosen accounts.
    server->send({ { "name", "GetAccountRegStatusReq" },
        { "data", QJsonObject { { "seq", "11" }, { "accountIndex", QJsonArray { 1, 2, 3 } } } } });
    const QJsonObject status = server->waitFor("message", "GetAccountRegStatusRsp");
    EXPECT_EQ(status.value("header").toString(), QString("rsp"));
    EXPECT_EQ(status.value("data").toObject(),
        (QJsonObject { { "seq", "11" },
            { "regStatus", QJsonObject { { "1", 0 }, { "2", 1 }, { "3", 3 } } } }));

    // The server comes back: the phone announces itself again, without the reboot reason.
    server.reset();
    server = std::make_unique<EdmServer>(port);
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    const QJsonObject again = server->waitFor("message");
    ASSERT_EQ(again.value("name").toString(), QString("ReportPhoneReq"));
    const QJsonObject second = again.value("data").toObject();
    EXPECT_FALSE(second.contains("rebootReason"));
    EXPECT_EQ(second.value("reqStatus").toArray().size(), 2);
    EXPECT_NE(second.value("seq"), QJsonValue(id));
}

// The first connection closes while its report waits on the SIP user agent (failing a few times,
// or slow). That report is lost with it; the next connection gets one report, and it carries the
// reboot reason, which the server sees exactly once.
struct LateReportCase
{
    const char* name;
    QStringList simArgs;
    int queries; // of the first report, the second one's included
};
ORV_PRINTS_NAME(LateReportCase)

class LateReport : public EndToEnd, public ::testing::WithParamInterface<LateReportCase>
{ };

TEST_P(LateReport, ReasonReachesTheServerOnceAndEachConnectionGetsOneReport)
{
    ASSERT_TRUE(testutil::writeFile(
        root.filePath("log/Reset.log"), "2026/12/13 10:20:30:webui:reboot by admin\n"));
    EdmServer server;
    startAgent(server.port, { { "account1", sipAccount("1001", "sip1.example", "Registered") } },
        {}, GetParam().simArgs);
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    server.send({ { "cmd", "close" }, { "code", 1000 } });
    ASSERT_FALSE(server.waitFor("disconnected").isEmpty());
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return sim->calls("getMultiAccountRegInfo").size() >= GetParam().queries; }, 20000));
    // A registration change goes the triggers' way: its report follows whatever the reports
    // before it sent.
    ASSERT_TRUE(testutil::emitPlatformEvent({ "SIPUA_REGISTRATION_NTF", "account_index=int:0",
        "server_index=int:0", "status=bool:false" }));
    ASSERT_FALSE(server.waitFor("message", "ReportRegStatusReq", 15000).isEmpty());

    int connections = 0;
    QList<int> reportsPerConnection;
    int reasons = 0;
    for (const QJsonObject& event : server.history) {
        if (event.value("event").toString() == "connected") {
            ++connections;
            reportsPerConnection << 0;
        }
        if (event.value("event").toString() != "message"
            || event.value("name").toString() != "ReportPhoneReq")
            continue;
        ++reportsPerConnection.last();
        const QJsonObject reason = event.value("data").toObject().value("rebootReason").toObject();
        if (!reason.isEmpty()) {
            ++reasons;
            EXPECT_EQ(
                reason.value("reason").toString(), QString("owner=webui,reason=reboot by admin"));
        }
    }
    EXPECT_EQ(connections, 2);
    EXPECT_EQ(reportsPerConnection, (QList<int> { 0, 1 }));
    EXPECT_EQ(reasons, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, LateReport,
    ::testing::Values(LateReportCase { "failing_user_agent", { "--illegal-first", "2" }, 4 },
        LateReportCase { "slow_user_agent", { "--delay", "getMultiAccountRegInfo=2500" }, 2 }),
    [](const auto& info) { return std::string(info.param.name); });

// Two network namespaces of the test's own, joined by a veth pair: "a" (the agent's side,
// 10.77.0.2) and "b" (the server's, 10.77.0.1). Nothing outside them is touched; they go with the
// object.
class NetworkPair
{
public:
    NetworkPair()
    {
        const QString stem = QStringLiteral("orv%1").arg(QCoreApplication::applicationPid());
        a = stem + "a";
        b = stem + "b";
        made = ip({ "netns", "add", a }) && ip({ "netns", "add", b })
            && ip({ "link", "add", "va", "netns", a, "type", "veth", "peer", "name", "vb", "netns",
                b })
            && ip({ "-n", a, "link", "set", "lo", "up" })
            && ip({ "-n", b, "link", "set", "lo", "up" })
            && ip({ "-n", a, "addr", "add", "10.77.0.2/24", "dev", "va" })
            && ip({ "-n", b, "addr", "add", "10.77.0.1/24", "dev", "vb" })
            && ip({ "-n", b, "link", "set", "vb", "up" });
    }
    ~NetworkPair()
    {
        ip({ "netns", "del", a });
        ip({ "netns", "del", b });
    }
    bool ip(const QStringList& args)
    {
        QProcess process;
        process.start("ip", args);
        const bool done = process.waitForFinished(5000)
            && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!done)
            why = "ip " + args.join(' ') + ": "
                + QString::fromLocal8Bit(process.readAllStandardError());
        return done;
    }
    QStringList in(const QString& ns) const { return { "ip", "netns", "exec", ns }; }

    QString a, b;
    bool made = false;
    QString why;
};

// The server at 10.77.0.1 in its namespace, the agent in the other; a retry delay of a minute,
// so that only the at-once attempts can be quick.
class Network : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (!net.made)
            GTEST_SKIP() << "no network namespaces here: " << net.why.toStdString();
        server = std::make_unique<EdmServer>(
            0, false, QStringList { "--host", "10.77.0.1" }, net.in(net.b));
        ASSERT_NE(server->port, 0);
        startSim(server->port, {},
            { { "EdmServerAddress", "10.77.0.1" }, { "EdmServerRetryInterval", "60" } });
    }

    NetworkPair net;
    std::unique_ptr<EdmServer> server;
};

// The connection's local address goes away: the agent leaves the connection at once instead of
// holding it until TCP gives up (minutes, or never without keepalive), and comes back as soon as
// an address is there again.
TEST_F(Network, AddressThatGoesAwayIsLeftAtOnceAndTheNextAttemptFollowsTheNewOne)
{
    ASSERT_TRUE(net.ip({ "-n", net.a, "link", "set", "va", "up" })) << net.why.toStdString();
    startAgentProcess("7", net.in(net.a));
    const QJsonObject first = server->waitFor("connected", QString(), 15000);
    ASSERT_FALSE(first.isEmpty()) << log.constData();
    EXPECT_TRUE(first.value("peer").toString().startsWith("10.77.0.2:"));

    ASSERT_TRUE(net.ip({ "-n", net.a, "addr", "del", "10.77.0.2/24", "dev", "va" }));
    ASSERT_TRUE(waitForLog("the address 10.77.0.2 of the connection", 5000)) << log.constData();
    ASSERT_TRUE(net.ip({ "-n", net.a, "addr", "add", "10.77.0.3/24", "dev", "va" }));
    const QJsonObject second = server->waitFor("connected", QString(), 15000);
    ASSERT_FALSE(second.isEmpty()) << log.constData();
    EXPECT_TRUE(second.value("peer").toString().startsWith("10.77.0.3:"));
}

// No network when the attempt is made: it fails and the next one waits a minute. The link comes
// up, and the attempt is made at once.
TEST_F(Network, LinkThatComesUpEndsTheWaitForTheNextAttempt)
{
    ASSERT_TRUE(net.ip({ "-n", net.a, "link", "set", "va", "down" }));
    startAgentProcess("7", net.in(net.a));
    ASSERT_TRUE(waitForLog("next attempt in 60 s", 10000)) << log.constData();
    ASSERT_TRUE(net.ip({ "-n", net.a, "link", "set", "va", "up" }));
    EXPECT_FALSE(server->waitFor("connected", QString(), 15000).isEmpty()) << log.constData();
    EXPECT_TRUE(log.contains("the network came up; trying"));
}

// A SIP stack that starts after the agent: the connection's report goes out without the
// accounts, and once the user agent is up the phone is reported again on the same connection,
// with them. The server used to learn them only at the next connection.
TEST_F(EndToEnd, LateSipStackReportsTheAccountsOnTheSameConnection)
{
    EdmServer server;
    startAgent(server.port, { { "account1", sipAccount("1001", "sip1.example", "Registered") } },
        {}, { "--sipua-after", "5000" });
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    const QJsonObject first = server.waitFor("message", "ReportPhoneReq", 10000);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_FALSE(first.value("data").toObject().contains("reqStatus")) << "no user agent yet";
    const QJsonObject second = server.waitFor("message", "ReportPhoneReq", 15000);
    ASSERT_FALSE(second.isEmpty()) << log.constData();
    EXPECT_EQ(second.value("data").toObject().value("reqStatus").toArray().size(), 1);
    EXPECT_FALSE(second.value("data").toObject().contains("rebootReason"));
    EXPECT_EQ(server.count("connected"), 1) << "on the same connection";
    EXPECT_TRUE(log.contains("the SIP user agent came up after the device report"));
}

// The bus daemon restarts: the agent's name and subscriptions are gone with the old one. The
// agent says so and ends with code 3, for the service manager to start a fresh one.
TEST_F(EndToEnd, RestartedBusEndsTheAgentForAFreshStart)
{
    EdmServer server;
    startAgent(server.port);
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    bus.stop();
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(agent.waitForFinished(10000)) << log.constData();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 3);
    EXPECT_TRUE(log.contains("<error> the D-Bus session bus connection is lost"));
    EXPECT_FALSE(server.waitFor("disconnected").isEmpty()) << "the connection is closed";
}

// A full working directory (a tmpfs on most phones): tar fails and leaves a broken archive,
// which used to be answered 0 and uploaded. A small tmpfs of the agent's own, in a mount
// namespace of its own, is the full disk; the test sees into it through /proc.
TEST_F(EndToEnd, FullWorkingDirectoryAnswers4AndKeepsNoBrokenArchive)
{
    QProcess probe;
    probe.start("unshare", { "--mount", "--propagation", "private", "true" });
    if (!probe.waitForFinished(5000) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0)
        GTEST_SKIP() << "no mount namespace here: " << probe.readAllStandardError().constData();
    EdmServer server(0, true);
    const QString dir = root.filePath("tmp/edm_tmp");
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile big(root.filePath("var/volatile/log/messages"));
    ASSERT_TRUE(QDir().mkpath(root.filePath("var/volatile/log")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    for (int i = 0; i < 4096; ++i) // 256 KiB that gzip cannot shrink below the tmpfs
        big.write(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha512));
    big.close();
    startSim(server.port);
    startAgentProcess("7",
        { "unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$0\" && exec \"$1\"", dir });
    ASSERT_FALSE(server.waitFor("connected").isEmpty()) << log.constData();
    server.send({ { "name", "ActionReq" },
        { "data",
            QJsonObject { { "seq", "61" }, { "actionType", 7 },
                { "url", QStringLiteral("http://127.0.0.1:%1/edm").arg(server.uploadPort) } } } });
    const QJsonObject answer = server.waitFor("message", "ActionRsp", 15000);
    ASSERT_FALSE(answer.isEmpty()) << log.constData();
    EXPECT_EQ(answer.value("data").toObject().value("result").toInt(), 4) << log.constData();
    const QString inside = QStringLiteral("/proc/%1/root%2").arg(agent.processId()).arg(dir);
    EXPECT_TRUE(QFileInfo(inside).isDir());
    EXPECT_TRUE(QDir(inside).entryList(QDir::Files).isEmpty())
        << QDir(inside).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_EQ(server.count("upload"), 0);
}

// At the default level the agent says why it makes no connection, once: an operator must not have
// to guess.
struct ReasonCase
{
    const char* name;
    QVariantMap settings;
    const char* said;
};
ORV_PRINTS_NAME(ReasonCase)

class NoConnection : public EndToEnd, public ::testing::WithParamInterface<ReasonCase>
{ };

TEST_P(NoConnection, SaysWhyAtTheDefaultLevel)
{
    EdmServer server;
    startAgent(server.port, {}, GetParam().settings, {}, nullptr);
    ASSERT_TRUE(waitForLog(GetParam().said, 10000)) << log.constData();
    ASSERT_TRUE(waitForLog("<info> [run]", 5000));
    EXPECT_EQ(log.count("no connection to a device-management server"), 1) << log.constData();
}

INSTANTIATE_TEST_SUITE_P(Table, NoConnection,
    ::testing::Values(
        ReasonCase { "edm_off", { { "EdmEnable", "0" } },
            "<info> no connection to a device-management server: \"EdmEnable\" is off" },
        ReasonCase { "no_scheme", { { "EdmServerHttpEnable", "0" } },
            "neither \"EdmServerHttpEnable\" nor \"EdmServerHttpsEnable\" is on" },
        ReasonCase {
            "empty_address", { { "EdmServerAddress", "" } }, "\"EdmServerAddress\" is empty" },
        ReasonCase { "port_in_the_address", { { "EdmServerAddress", "127.0.0.1:18080" } },
            "\"EdmServerAddress\" \"127.0.0.1:18080\" holds a port; write the host alone, the port "
            "goes in \"EdmServerHttpPort\"" },
        ReasonCase { "scheme_in_the_address", { { "EdmServerAddress", "ws://127.0.0.1" } },
            "\"EdmServerAddress\" \"ws://127.0.0.1\" holds the scheme \"ws://\"" },
        ReasonCase {
            "no_port", { { "EdmServerHttpPort", "" } }, "\"EdmServerHttpPort\" \"\" is no port" }),
    [](const auto& info) { return std::string(info.param.name); });

// A reason is said once per change: turned off at run time, the agent says so.
TEST_F(EndToEnd, ReasonIsSaidWhenTheSettingsChange)
{
    EdmServer server;
    startAgent(server.port, {}, {}, {}, nullptr);
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    EXPECT_EQ(log.count("no connection to a device-management server"), 0);
    QProcess gdbus;
    gdbus.start("gdbus",
        { "call", "--session", "--dest", "com.vantaro.Orvane.SettingsManager", "--object-path",
            "/com/vantaro/Orvane/SettingsManager", "--method",
            "com.vantaro.Orvane.OrvInterface.setSettingsBatch", "{'EdmEnable': <'0'>}" });
    ASSERT_TRUE(gdbus.waitForFinished(10000));
    ASSERT_TRUE(
        waitForLog("no connection to a device-management server: \"EdmEnable\" is off", 10000))
        << log.constData();
    EXPECT_FALSE(server.waitFor("disconnected").isEmpty());
}

// What a person on the phone's shell types: the state of the connection, and an exit code that
// says whether it is up.
TEST_F(EndToEnd, StatusOfTheRunningAgentIsPrintedAndItsCodeSaysConnected)
{
    auto server = std::make_unique<EdmServer>();
    startAgent(server->port);
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    ASSERT_FALSE(server->waitFor("message", "ReportPhoneReq").isEmpty());
    const auto status = [&](QByteArray* out) {
        QProcess process;
        testutil::startBuilt(process, testutil::builtProgram("app/ExternalProxy"), { "--status" });
        EXPECT_TRUE(process.waitForFinished(10000));
        *out = process.readAllStandardOutput();
        return process.exitCode();
    };
    QByteArray out;
    EXPECT_EQ(status(&out), 0) << out.constData();
    EXPECT_TRUE(out.startsWith("state:        connected since ")) << out.constData();
    EXPECT_TRUE(
        out.contains(QStringLiteral("server:       127.0.0.1:%1 (ws)").arg(server->port).toUtf8()))
        << out.constData();
    EXPECT_TRUE(out.contains("last report:  ReportPhoneReq at ")) << out.constData();

    // The server goes: the agent waits for its next attempt, or makes it.
    server.reset();
    ASSERT_TRUE(waitForLog("next attempt in", 10000));
    EXPECT_EQ(status(&out), 1) << out.constData();
    EXPECT_FALSE(out.contains("state:        connected")) << out.constData();
    EXPECT_TRUE(out.contains("last error:   ")) << out.constData();

    agent.kill();
    agent.waitForFinished(3000);
    EXPECT_EQ(status(&out), 2) << "nobody answers";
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

// Each thread of the process by its name ("name#tid"), with its blocked signals and how often it
// has gone to sleep (/proc/<pid>/task).
struct ThreadState
{
    quint64 blocked = 0;
    quint64 sleeps = 0;
};

QMap<QString, ThreadState> threadsOf(qint64 pid)
{
    QMap<QString, ThreadState> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        QFile status(tasks.filePath(task + "/status"));
        if (!comm.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll().trimmed()) + "#" + task;
        ThreadState state;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigBlk:"))
                state.blocked = line.mid(7).trimmed().toULongLong(nullptr, 16);
            else if (line.startsWith("voluntary_ctxt_switches:"))
                state.sleeps = line.mid(24).trimmed().toULongLong();
        }
        threads.insert(name, state);
    }
    return threads;
}

// The 50 ms tick wakes one thread: every other thread blocks it, Qt's own threads included, which
// start before the thread pool exists, and "timer_thread" takes it from the pending signals. Idle,
// the other threads sleep through the ticks.
TEST_F(EndToEnd, OnlyTheTimerThreadTakesTheTick)
{
    EdmServer server;
    startAgent(server.port, {}, {}, {}, "6");
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ASSERT_FALSE(server.waitFor("message", "ReportPhoneReq").isEmpty());
    QTest::qWait(500); // the reports are answered

    const quint64 alarm = quint64(1) << (SIGALRM - 1);
    const QMap<QString, ThreadState> before = threadsOf(agent.processId());
    QTest::qWait(2000);
    const QMap<QString, ThreadState> after = threadsOf(agent.processId());
    QStringList names;
    quint64 tickWakes = 0;
    quint64 otherWakes = 0;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const QString name = it.key().section('#', 0, 0);
        names << name;
        const quint64 wakes = it.value().sleeps - before.value(it.key()).sleeps;
        if (name == "timer_thread") {
            tickWakes += wakes; // shows the tick unblocked while it waits for it
            continue;
        }
        otherWakes += wakes;
        EXPECT_TRUE(it.value().blocked & alarm) << name.toStdString() << " takes the tick";
    }
    EXPECT_GE(after.size(), 5) << names.join(", ").toStdString(); // main, Qt's D-Bus, ours
    for (const char* ours : { "timer_thread", "worker_0", "socket_sender" })
        EXPECT_TRUE(names.contains(ours)) << ours << " in " << names.join(", ").toStdString();
    // 40 ticks in the two seconds; the timer thread sleeps once after each.
    EXPECT_GE(tickWakes, 20u);
    EXPECT_LE(tickWakes, 60u);
    EXPECT_LT(otherWakes, 10u) << names.join(", ").toStdString();
}

// ---- Remote actions
// ------------------------------------------------------------------------------

// The agent with stand-in programs first on its PATH and an upload endpoint on the server.
class Actions : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        QDir().mkpath(root.filePath("bin"));
        qputenv("PATH", (root.filePath("bin") + ":" + qgetenv("PATH")).toUtf8());
        server = std::make_unique<EdmServer>(0, true);
        ASSERT_NE(server->uploadPort, 0);
        startAgent(server->port);
        ASSERT_FALSE(server->waitFor("connected").isEmpty());
    }

    QString uploadUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1/edm").arg(server->uploadPort);
    }

    void sendAction(const QJsonObject& data)
    {
        server->send({ { "name", "ActionReq" }, { "data", data } });
    }

    // The upload the server stored, in the order it printed them.
    QByteArray uploaded(const QJsonObject& event) const
    {
        return testutil::readFile(event.value("path").toString());
    }

    std::unique_ptr<EdmServer> server;
};

TEST_F(Actions, SystemStatusIsUploadedThenAnswered)
{
    sendAction({ { "seq", "21" }, { "actionType", 12 }, { "url", uploadUrl() },
        { "sysType", QJsonArray { 0, 2 } } });
    const QJsonObject upload = server->waitFor("upload");
    ASSERT_FALSE(upload.isEmpty());
    EXPECT_EQ(upload.value("name").toString(), QString("systemStatus.txt"));
    const QJsonObject status = QJsonDocument::fromJson(uploaded(upload)).object();
    EXPECT_EQ(status.keys(), (QStringList { "0", "2" }));
    EXPECT_TRUE(status.value("2").toString().contains("Mem:"));
    EXPECT_EQ(upload.value("bytes").toInt(), uploaded(upload).size());

    // Read after the upload: the answer comes once the upload is over.
    const QJsonObject answer = server->waitFor("message", "ActionRsp");
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(
        answer.value("data").toObject(), (QJsonObject { { "seq", "21" }, { "actionType", 12 } }))
        << "result 0 is the default, absent from the message";
}

TEST_F(Actions, ScreenCaptureAndLogExportUploadTheirFilesAndNameThem)
{
    testutil::writeFile(root.filePath("dev/fb0"), "");
    testutil::writeScript(root.filePath("bin/fbgrabjpg"),
        "for last; do :; done\nprintf 'JPEG picture' > \"$last\"\n");
    testutil::writeFile(root.filePath("var/volatile/log/messages"), "boot ok\n");

    sendAction({ { "seq", "31" }, { "actionType", 4 }, { "url", uploadUrl() } });
    const QJsonObject picture = server->waitFor("upload");
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_EQ(uploaded(picture), QByteArray("JPEG picture"));
    const QJsonObject captured = server->waitFor("message", "ActionRsp").value("data").toObject();
    EXPECT_EQ(captured.value("seq").toString(), QString("31"));
    EXPECT_EQ(captured.value("actionType").toInt(), 4);
    const QString pictureName = captured.value("fileName").toString();
    EXPECT_TRUE(QRegularExpression("^/tmp/edm_tmp/001A2B3C4D5E_\\d{14}\\.jpg$")
                    .match(pictureName)
                    .hasMatch())
        << pictureName.toStdString();
    EXPECT_EQ("/tmp/edm_tmp/" + picture.value("name").toString(), pictureName);

    sendAction({ { "seq", "32" }, { "actionType", 7 }, { "url", uploadUrl() } });
    const QJsonObject archive = server->waitFor("upload");
    ASSERT_FALSE(archive.isEmpty());
    const QJsonObject exported = server->waitFor("message", "ActionRsp").value("data").toObject();
    const QString archiveName = exported.value("fileName").toString();
    EXPECT_TRUE(QRegularExpression("^/tmp/edm_tmp/001A2B3C4D5E_\\d{14}\\.tgz$")
                    .match(archiveName)
                    .hasMatch())
        << archiveName.toStdString();
    EXPECT_EQ("/tmp/edm_tmp/" + archive.value("name").toString(), archiveName);
    QProcess list;
    list.start("tar", { "-tzf", archive.value("path").toString() });
    ASSERT_TRUE(list.waitForFinished(5000));
    EXPECT_TRUE(list.readAllStandardOutput().contains("var/volatile/log/messages"));
}

TEST_F(Actions, RebootAnswersAndItsProgramSeesTheArguments)
{
    const QString reboot = testutil::writeScript(
        root.filePath("bin/rebootbyappli"), "printf '%s\\n' \"$@\" > \"$0.args\"\n");
    testutil::writeFile(
        root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json"),
        QJsonDocument(
            QJsonObject { { "2",
                QJsonObject { { "command",
                    reboot + R"( --soft --reason "Reboot by Reboot CMD" --owner "VAD"&)" } } } })
            .toJson());
    sendAction({ { "seq", "41" }, { "actionType", 2 } });
    const QJsonObject answer = server->waitFor("message", "ActionRsp");
    EXPECT_EQ(
        answer.value("data").toObject(), (QJsonObject { { "seq", "41" }, { "actionType", 2 } }));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !testutil::readFile(reboot + ".args").isEmpty(); }, 5000));
    EXPECT_EQ(testutil::readFile(reboot + ".args"),
        QByteArray("--soft\n--reason\nReboot by Reboot CMD\n--owner\nVAD\n"));
}

// A factory reset runs in a process of its own. The agent answers at once, and its stop, even by
// SIGKILL, neither cuts a step short nor keeps the reboot after it from running: a phone left
// half-reset and never rebooted is the worst outcome. The step waits for the test to let it go.
class ResetOutlivesTheAgent : public Actions, public ::testing::WithParamInterface<int>
{ };

TEST_P(ResetOutlivesTheAgent, StepsRunToTheRebootAfterTheAgentIsGone)
{
    const QString steps = root.filePath("bin/steps");
    const QString reset = testutil::writeScript(root.filePath("bin/reset_flash"),
        "for i in $(seq 300); do [ -e \"$0.go\" ] && break; sleep 0.1; done\n"
        "echo reset >> \"$(dirname \"$0\")/steps\"\n");
    const QString reboot = testutil::writeScript(
        root.filePath("bin/rebootbyappli"), "echo reboot >> \"$(dirname \"$0\")/steps\"\n");
    testutil::writeFile(
        root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json"),
        QJsonDocument(
            QJsonObject { { "3",
                QJsonObject { { "command",
                    QJsonArray { reset + " now",
                        reboot + R"( --soft --reason "Reboot by resetFactory CMD"&)" } } } } })
            .toJson());
    sendAction({ { "seq", "51" }, { "actionType", 3 } });
    const QJsonObject answer = server->waitFor("message", "ActionRsp");
    EXPECT_EQ(
        answer.value("data").toObject(), (QJsonObject { { "seq", "51" }, { "actionType", 3 } }));
    EXPECT_TRUE(testutil::readFile(steps).isEmpty()) << "answered before the step ended";

    ::kill(pid_t(agent.processId()), GetParam());
    ASSERT_TRUE(agent.waitForFinished(8000));
    ASSERT_TRUE(testutil::writeFile(reset + ".go", ""));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return testutil::readFile(steps) == "reset\nreboot\n"; }, 15000))
        << testutil::readFile(steps).constData();
}

INSTANTIATE_TEST_SUITE_P(Signals, ResetOutlivesTheAgent, ::testing::Values(SIGTERM, SIGKILL),
    [](const auto& info) { return std::string(info.param == SIGTERM ? "sigterm" : "sigkill"); });

TEST_F(Actions, TestCommandOverTheBusRunsTheActionAndAnswersNobody)
{
    QProcess gdbus;
    gdbus.start("gdbus",
        { "call", "--session", "--dest", "com.vantaro.Orvane.ExternalProxy", "--object-path",
            "/com/vantaro/Orvane/ExternalProxy", "--method",
            "com.vantaro.Orvane.OrvInterface.command_test", "OnEdmActionRequest",
            QStringLiteral("['12', '%1', '3']").arg(uploadUrl()) });
    ASSERT_TRUE(gdbus.waitForFinished(15000));
    EXPECT_EQ(gdbus.readAllStandardOutput().trimmed(), QByteArray("('success',)"))
        << gdbus.readAllStandardError().constData();
    const QJsonObject upload = server->waitFor("upload");
    ASSERT_FALSE(upload.isEmpty());
    EXPECT_EQ(upload.value("name").toString(), QString("systemStatus.txt"));
    EXPECT_TRUE(QJsonDocument::fromJson(uploaded(upload)).object().contains("3"));

    // Anything the action had sent would be on its way before this answer.
    server->send({ { "name", "GetSettingsReq" },
        { "data",
            QJsonObject { { "seq", "5" }, { "names", QJsonArray { "SIPGroup1DeviceUri" } } } } });
    ASSERT_FALSE(server->waitFor("message", "GetSettingRsp").isEmpty());
    EXPECT_FALSE(server->hasSeen("message", "ActionRsp"));
}

// The agent has answered a request: it is up and its first work is done.
bool settled(EdmServer& server)
{
    server.send({ { "name", "GetSettingsReq" },
        { "data", QJsonObject { { "seq", "settled" }, { "names", QJsonArray { "A" } } } } });
    return !server.waitFor("message", "GetSettingRsp").isEmpty();
}

// ---- Diagnostic streams
// ------------------------------------------------------------------------------------

// A stand-in of a diagnostic program: notes its pid and arguments beside itself, then prints a
// numbered line naming its last argument every 100 ms until it is ended.
QByteArray streamingStandIn()
{
    return "echo $$ > \"$0.pid\"\n"
           "printf '%s\\n' \"$@\" > \"$0.args\"\n"
           "for last; do :; done\n"
           "i=0\n"
           "while :; do i=$((i+1)); echo \"line $i for $last\"; sleep 0.1; done\n";
}

// The arguments the capture program gets: the table's command, the filter that keeps the
// connection's own traffic out, and every interface of this machine that is up and running.
QByteArray captureArguments(quint16 serverPort)
{
    QByteArray args = "-s\n0\n-w\n-\nnot\nport\n22\nand\nnot\ndst\nport\n"
        + QByteArray::number(serverPort) + "\nand\nnot\ndst\nhost\n127.0.0.1\n";
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsLoopBack)
            && flags.testFlag(QNetworkInterface::IsUp)
            && flags.testFlag(QNetworkInterface::IsRunning))
            args += "-i\n" + iface.name().toUtf8() + "\n";
    }
    return args;
}

struct StreamRun
{
    const char* name;
    int startType;
    int stopType;
    const char* program; // the stand-in's name on the agent's PATH
    const char* tag;
    const char* args; // null: the capture's arguments
};
ORV_PRINTS_NAME(StreamRun)

class DiagnosticStream : public Actions, public ::testing::WithParamInterface<StreamRun>
{
protected:
    QString standIn(const char* program)
    {
        return testutil::writeScript(root.filePath(QString("bin/") + program), streamingStandIn());
    }

    // Sends the action and returns its answer's data.
    QJsonObject act(const QJsonObject& data)
    {
        sendAction(data);
        return server->waitFor("message", "ActionRsp").value("data").toObject();
    }

    // The first frame of that stream, after waiting up to `ms` for it.
    QJsonObject frameOf(const QString& tag, int ms = 3000)
    {
        QJsonObject frame;
        const bool seen = QTest::qWaitFor(
            [&] {
                frame = server->waitFor("binary", QString(), 50);
                return frame.value("tag").toString() == tag;
            },
            ms);
        return seen ? frame : QJsonObject();
    }

    QString streamFile(const QString& tag) const { return server->dir.filePath(tag + ".bin"); }

    // As settled(), and the agent's log is read up to its answer: the agent traces each answer
    // after sending it (at debug level), so what it did before the answer is in `log` too.
    bool settledAndLogged()
    {
        const QByteArray traced = R"("rsp": "GetSettingRsp")";
        const int before = log.count(traced);
        return settled(*server)
            && QTest::qWaitFor([&] { return log.count(traced) > before; }, 5000);
    }
};

TEST_P(DiagnosticStream, StartSendsTaggedOutputAndStopEndsTheChild)
{
    const StreamRun& run = GetParam();
    const QString program = standIn(run.program);

    EXPECT_EQ(act({ { "seq", "51" }, { "actionType", run.startType }, { "url", "127.0.0.1" } }),
        (QJsonObject { { "seq", "51" }, { "actionType", run.startType } }));
    const QJsonObject frame = frameOf(run.tag);
    ASSERT_FALSE(frame.isEmpty()) << log.constData();
    EXPECT_EQ(frame.value("path").toString(), streamFile(run.tag));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return testutil::readFile(streamFile(run.tag)).contains("line 2 for "); }, 3000));
    EXPECT_EQ(testutil::readFile(program + ".args"),
        run.args ? QByteArray(run.args) : captureArguments(server->port));
    const qint64 pid = testutil::readPid(program + ".pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testutil::processGone(pid));

    EXPECT_EQ(act({ { "seq", "52" }, { "actionType", run.stopType } }),
        (QJsonObject { { "seq", "52" }, { "actionType", run.stopType } }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::processGone(pid); }, 3000));
    // Nothing follows the stop. Frames read before it may still be on their way; the agent sends
    // them before its answer to a later request.
    ASSERT_TRUE(settled(*server));
    const int frames = server->count("binary");
    const QByteArray output = testutil::readFile(streamFile(run.tag));
    ASSERT_TRUE(settled(*server));
    EXPECT_EQ(server->count("binary"), frames);
    EXPECT_EQ(testutil::readFile(streamFile(run.tag)), output);
}

INSTANTIATE_TEST_SUITE_P(Streams, DiagnosticStream,
    ::testing::Values(StreamRun { "ping", 13, 14, "ping", "02000000", "-w\n4\n127.0.0.1\n" },
        StreamRun { "traceroute", 15, 16, "traceroute", "03000000", "-q\n1\n127.0.0.1\n" },
        StreamRun { "capture", 5, 6, "tcpdump", "01000000", nullptr }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticStream, TargetThatIsNotOneHostStartsNothing)
{
    const QString program = standIn("ping");
    EXPECT_EQ(act({ { "seq", "53" }, { "actionType", 13 }, { "url", "-f 127.0.0.1" } }),
        (QJsonObject { { "seq", "53" }, { "actionType", 13 }, { "result", 2 } }));
    // A start that was handed over would have begun, and been logged, by the time a later
    // request is answered.
    ASSERT_TRUE(settledAndLogged());
    EXPECT_FALSE(log.contains("task ping started")) << log.constData();
    EXPECT_FALSE(QFileInfo::exists(program + ".pid"));
    EXPECT_EQ(server->count("binary"), 0);
}

TEST_F(DiagnosticStream, DroppedConnectionEndsThePingChild)
{
    const QString program = standIn("ping");
    act({ { "seq", "54" }, { "actionType", 13 }, { "url", "127.0.0.1" } });
    ASSERT_FALSE(frameOf("02000000").isEmpty()) << log.constData();
    const qint64 pid = testutil::readPid(program + ".pid");
    ASSERT_GT(pid, 0);

    server.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::processGone(pid); }, 3000))
        << log.constData();
}

TEST_F(DiagnosticStream, SyslogLinesReachTheListenerAcrossAServerRestart)
{
    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QString messages = root.filePath("var/volatile/log/messages");
    testutil::writeFile(messages, "written before the start\n");
    const auto append = [&](const QByteArray& line) {
        QFile file(messages);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(line + "\n");
    };
    QList<QByteArray> received;
    const auto receivedLine = [&](const QByteArray& line) {
        return QTest::qWaitFor(
            [&] {
                while (listener.hasPendingDatagrams()) {
                    QByteArray datagram(int(listener.pendingDatagramSize()), '\0');
                    listener.readDatagram(datagram.data(), datagram.size());
                    received << datagram;
                }
                return std::any_of(received.begin(), received.end(),
                    [&](const QByteArray& d) { return d.endsWith(" " + line); });
            },
            3000);
    };

    const QString destination = QStringLiteral("udp://127.0.0.1:%1").arg(listener.localPort());
    EXPECT_EQ(act({ { "seq", "55" }, { "actionType", 10 }, { "url", destination } }),
        (QJsonObject { { "seq", "55" }, { "actionType", 10 } }));
    ASSERT_TRUE(waitForLog("task syslog started: " + destination, 3000)) << log.constData();
    append("first line after the start");
    EXPECT_TRUE(receivedLine("first line after the start"));
    EXPECT_TRUE(received.first().startsWith("<13>1 "));

    const quint16 port = server->port;
    server.reset();
    server = std::make_unique<EdmServer>(port, true);
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    append("line across the restart");
    EXPECT_TRUE(receivedLine("line across the restart"));

    EXPECT_EQ(act({ { "seq", "56" }, { "actionType", 11 } }),
        (QJsonObject { { "seq", "56" }, { "actionType", 11 } }));
    append("line after the stop");
    EXPECT_FALSE(receivedLine("line after the stop"));
    for (const QByteArray& datagram : received)
        EXPECT_FALSE(datagram.contains("written before the start"));
}

TEST_F(DiagnosticStream, SyslogDestinationThatIsNotAnAddressIsRefused)
{
    EXPECT_EQ(act({ { "seq", "57" }, { "actionType", 10 }, { "url", "tcp://127.0.0.1:514" } }),
        (QJsonObject { { "seq", "57" }, { "actionType", 10 }, { "result", 2 } }));
    ASSERT_TRUE(settled(*server));
    EXPECT_FALSE(log.contains("task syslog started"));
}

TEST_F(EndToEnd, LogLevelChangeIsStoredAndTheAgentsLogFollowsIt)
{
    EdmServer server;
    ASSERT_NE(server.port, 0);
    // Errors only: no debug line until the level changes.
    startSim(server.port, {}, { { "DeviceLogLevel", "1" } });
    startAgentProcess(nullptr);
    ASSERT_FALSE(server.waitFor("connected").isEmpty()) << log.constData();
    ASSERT_TRUE(settled(server));
    EXPECT_FALSE(log.contains("<debug>")) << log.constData();

    server.send({ { "name", "ActionReq" },
        { "data", QJsonObject { { "seq", "61" }, { "actionType", 8 }, { "level", 5 } } } });
    EXPECT_EQ(server.waitFor("message", "ActionRsp").value("data").toObject(),
        (QJsonObject { { "seq", "61" }, { "actionType", 8 } }));
    EXPECT_EQ(sim->storedSettings().value("DeviceLogLevel"), QVariant("5"));
    ASSERT_TRUE(settled(server));
    EXPECT_TRUE(waitForLog("<debug>", 3000)) << log.constData();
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
    startSim(server.port, {}, {}, { "--delay", "setSettingsBatch=600000" });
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
    startAgentProcess();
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
    startAgentProcess();
    ASSERT_FALSE(first.waitFor("connected").isEmpty()) << log.constData();

    sim->stop();
    startSim(second.port);
    ASSERT_FALSE(second.waitFor("connected", QString(), 10000).isEmpty()) << log.constData();
    EXPECT_FALSE(first.waitFor("disconnected").isEmpty());
    ASSERT_TRUE(waitForLog("settings changed: EdmServerHttpPort", 5000)) << log.constData();
}

// ---- Bounded input, a hung server, stale answers, provisioning events ---------------------------

// A burst of large settings writes against a settings service that takes longer than the call's
// time limit: the agent holds no more than the bounds of its request bus, tells the server to come
// back later (1013) and does so itself on its schedule. Before the bounds, a burst like this
// (150 MB) took the agent's peak memory up by some 300 MiB.
TEST_F(EndToEnd, BurstOfLargeRequestsIsToldToComeBackLater)
{
    EdmServer server;
    startAgent(server.port, {}, {}, { "--delay", "setSettingsBatch=7000" }, "6");
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ASSERT_TRUE(settled(server));
    const qint64 idle = peakKiB();
    ASSERT_GT(idle, 0);

    // 150 requests of about 700 KB each.
    server.send({ { "name", "SetSettingsReq" },
        { "data",
            QJsonObject { { "seq", "burst" }, { "values", manyValues(6000, 100, "Burst") } } },
        { "repeat", 150 } });
    const QJsonObject closed = server.waitFor("disconnected", QString(), 30000);
    ASSERT_FALSE(closed.isEmpty());
    EXPECT_EQ(closed.value("wire_code").toInt(), 1013);
    const qint64 peak = peakKiB();
    RecordProperty("peak_growth_kib", int(peak - idle));
    EXPECT_LT(peak - idle, 64 * kMiB) << "peak " << peak << " KiB, idle " << idle << " KiB";
    EXPECT_FALSE(server.waitFor("connected", QString(), 10000).isEmpty())
        << "comes back on the schedule";
}

// A frame far over the 1 MiB limit is refused by its header (1009), not read into memory first.
TEST_F(EndToEnd, FrameFarOverTheLimitIsRefusedUnread)
{
    EdmServer server;
    startAgent(server.port, {}, {}, {}, "6");
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ASSERT_TRUE(settled(server));
    const qint64 idle = peakKiB();

    server.send({ { "cmd", "large_frame" }, { "bytes", 64 << 20 } });
    const QJsonObject closed = server.waitFor("disconnected", QString(), 20000);
    ASSERT_FALSE(closed.isEmpty());
    // As written: the server, busy sending, may lose the close frame to the closing connection.
    EXPECT_EQ(closed.value("wire_code").toInt(), 1009);
    const qint64 peak = peakKiB();
    RecordProperty("peak_growth_kib", int(peak - idle));
    EXPECT_LT(peak - idle, 16 * kMiB) << "peak " << peak << " KiB, idle " << idle << " KiB";
    EXPECT_FALSE(server.waitFor("connected", QString(), 10000).isEmpty());
}

// A key spelled with an escape ("\u0064ata") is the same key to the parser. Such frames are
// refused before Qt's parser could lose the memory of the member it replaces (about 12 KiB a
// frame here): memory stays flat.
TEST_F(EndToEnd, EscapedRepeatedKeysLeaveMemoryFlat)
{
    EdmServer server;
    startAgent(server.port, {}, {}, {}, "6");
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    ASSERT_TRUE(settled(server));
    // No name either: a frame that is dropped in any case, so only the parse could cost memory.
    const QString frame
        = QStringLiteral(R"({"\u0064ata":{"pad":"%1"},"data":"x"})").arg(QString(12000, 'p'));
    int seq = 0;
    // Frames are taken in order, so the answer to a request sent after them says they are done.
    const auto flood = [&](int frames) {
        server.send({ { "raw", frame }, { "repeat", frames } });
        const QString mark = QString::number(++seq);
        server.send({ { "name", "GetSettingsReq" },
            { "data", QJsonObject { { "seq", mark }, { "names", QJsonArray { "A" } } } } });
        const QJsonObject answer = server.waitFor("message", "GetSettingRsp", 60000);
        return answer.value("data").toObject().value("seq").toString() == mark;
    };
    // The first flood sets the high-water mark of the buffers on the way; the second one, of the
    // same size, would add its lost members on top (some 48 MiB). What the buffers and the heap
    // do on the way varies by a few MiB from run to run.
    ASSERT_TRUE(flood(3000));
    const qint64 before = residentKiB();
    ASSERT_TRUE(flood(3000));
    const qint64 after = residentKiB();
    RecordProperty("resident_growth_kib", int(after - before));
    EXPECT_LT(after - before, 24 * kMiB)
        << "resident " << after << " KiB after the flood, " << before << " KiB before";
    EXPECT_TRUE(log.contains("illegal header: ")) << "refused, and said so";
}

// The server stops reading while answers are queued for it, so its pongs are lost too. The close
// for lost pongs cannot get through; the agent arms its next attempt at once and lets the stuck
// socket go, and a new connection follows within the keepalive limit and the retry delay.
TEST_F(EndToEnd, ServerThatStopsReadingIsLeftAndANewConnectionFollows)
{
    EdmServer server;
    QVariantMap settings = manyValues(10000, 100, "Big").toVariantMap();
    settings.insert(
        { { "EdmServerKeepAliveInterval", "1" }, { "EdmServerKeepAliveLostMaxTimes", "1" } });
    startAgent(server.port, {}, settings);
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    server.send({ { "cmd", "stop_reading" } });
    ASSERT_EQ(server.waitFor("stopped_reading").value("clients").toInt(), 1);
    // 40 answers of more than a megabyte each: more than the buffers of the connection hold.
    server.send({ { "name", "GetSettingsReq" },
        { "data",
            QJsonObject { { "seq", "s" },
                { "names", QJsonArray::fromStringList(manyValues(10000, 1, "Big").keys()) } } },
        { "repeat", 40 } });
    // Keepalive 1 s, one lost pong, retry delay 1 s; the answers are made meanwhile, which takes
    // a while in the sanitizer builds, and an attempt whose handshake outlasts the retry delay is
    // replaced by the next.
    ASSERT_FALSE(server.waitFor("connected", QString(), 60000).isEmpty())
        << "no new connection: the agent still waits for a close that cannot complete";
    EXPECT_TRUE(log.contains("do not recieve pong for over 1 times, close connection."));
}

// Requests still waiting for a slow settings service when their connection closes are served,
// but their answers are not sent on the next connection: that may be another server.
TEST_F(EndToEnd, RequestsPendingAtACloseAreNotAnsweredOnTheNextConnection)
{
    EdmServer server;
    startAgent(server.port, {}, {}, { "--delay", "setSettingsBatch=1500" });
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    for (const char* seq : { "p1", "p2", "p3" }) {
        server.send({ { "name", "SetSettingsReq" },
            { "data",
                QJsonObject { { "seq", seq },
                    { "values", QJsonObject { { "SIPGroup1DeviceUri", seq } } } } } });
    }
    server.send({ { "cmd", "close" }, { "code", 1000 } });
    ASSERT_FALSE(server.waitFor("disconnected").isEmpty());
    ASSERT_FALSE(server.waitFor("connected").isEmpty());

    // Served after the three: so they are all done when it is answered.
    server.send({ { "name", "GetSettingsReq" },
        { "data",
            QJsonObject {
                { "seq", "fresh" }, { "names", QJsonArray { "SIPGroup1DeviceUri" } } } } });
    const QJsonObject fresh = server.waitFor("message", "GetSettingRsp", 15000);
    ASSERT_FALSE(fresh.isEmpty());
    EXPECT_EQ(fresh.value("data").toObject().value("seq").toString(), QString("fresh"));
    EXPECT_EQ(sim->calls("setSettingsBatch").size(), 3);
    EXPECT_EQ(server.count("message", "SetSettingRsp"), 0);
    EXPECT_EQ(log.count("SetSettingRsp is for connection 1, which has closed; dropped"), 3)
        << log.constData();
}

// Any local process can announce the end of provisioning. While the connection is up, and while
// it waits for its next attempt, a burst of such events changes nothing: the schedule decides.
TEST_F(EndToEnd, ProvisioningEndsChangeNothingWhileTheConnectionKeepsItsSchedule)
{
    EdmServer server;
    startAgent(server.port, {}, { { "EdmServerRetryInterval", "4" } });
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(testutil::emitPlatformEvent({ "DMManager_init_end" }));
    EXPECT_TRUE(server.waitFor("attempt", QString(), 1500).isEmpty());
    EXPECT_EQ(server.count("attempt"), 1);

    server.send({ { "cmd", "close" }, { "code", 1000 } });
    ASSERT_FALSE(server.waitFor("disconnected").isEmpty());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(testutil::emitPlatformEvent({ "DMManager_init_end" }));
    ASSERT_FALSE(server.waitFor("attempt", QString(), 10000).isEmpty());
    EXPECT_GE(clock.elapsed(), 3500) << "the retry delay of 4 s, not the events, set the attempt";
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    EXPECT_EQ(server.count("attempt"), 2);
}

// ---- Envelope forms --------------------------------------------------------------------------

// Full-length IPv6 addresses, a 4 KiB setting and a setting whose name is over 127 bytes: each
// makes a length of 128 or more, which the text form cannot carry.
const QString kLongName = QStringLiteral("DeviceLongName") + QString(140, 'n');

QVariantMap longSettings()
{
    return { { "CurrentEnetcfgIpstack", "IPv6" }, { "CurrentEnetcfgIpv6Mode", "Static" },
        { "CurrentEnetcfgIpaddr6", "2001:0db8:85a3:0000:0000:8a2e:0370:7334" },
        { "CurrentEnetcfgSubnet6", "ffff:ffff:ffff:ffff:0000:0000:0000:0000" },
        { "CurrentEnetcfgRouter6", "fe80:0000:0000:0000:0211:22ff:fe33:4455" },
        { "CurrentEnetcfgDns1v6", "2001:0db8:0000:0000:0000:0000:0000:0053" },
        { "CurrentEnetcfgDns2v6", "2001:0db8:0000:0000:0000:0000:0000:0153" },
        { "DeviceCertificate", QString(4096, 'c') }, { kLongName, "named at length" } };
}

QJsonObject ipv6Of(const QVariantMap& settings)
{
    return { { "mode", 1 }, { "ip", settings.value("CurrentEnetcfgIpaddr6").toString() },
        { "mask", settings.value("CurrentEnetcfgSubnet6").toString() },
        { "gateway", settings.value("CurrentEnetcfgRouter6").toString() },
        { "dns1", settings.value("CurrentEnetcfgDns1v6").toString() },
        { "dns2", settings.value("CurrentEnetcfgDns2v6").toString() } };
}

// The GetSettingsReq command of edm-server for `names`, in the lossless form or not.
QJsonObject settingsCommand(const QStringList& names, bool lossless)
{
    QJsonObject command { { "name", "GetSettingsReq" },
        { "data",
            QJsonObject { { "seq", "21" }, { "names", QJsonArray::fromStringList(names) } } } };
    if (lossless)
        command.insert("enc", "b64");
    return command;
}

TEST_F(EndToEnd, ServerThatAsksForTheLosslessFormGetsLongAddressesAndSettingsIntact)
{
    EdmServer server(0, false, { "--payload", "b64" });
    startAgent(server.port, {}, longSettings());
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    // The setting is the agent's own, set with an ordinary request; the frames after it follow it.
    ASSERT_EQ(server.waitFor("message", "SetSettingRsp").value("data").toObject(),
        (QJsonObject { { "seq", "payload-encoding" } }));
    EXPECT_EQ(sim->storedSettings().value("EdmServerPayloadEncoding"), QVariant("b64"));
    ASSERT_TRUE(waitForLog("payloads to the server go in base64", 5000));

    server.send(settingsCommand({ "DeviceCertificate", kLongName }, true));
    const QJsonObject answer = server.waitFor("message", "GetSettingRsp");
    EXPECT_EQ(answer.value("form").toString(), QString("b64"));
    EXPECT_FALSE(answer.contains("lossy"));
    EXPECT_EQ(answer.value("data").toObject(),
        (QJsonObject { { "seq", "21" },
            { "values",
                QJsonObject { { "DeviceCertificate", QString(4096, 'c') },
                    { kLongName, "named at length" } } } }));

    // The report of every connection from now on: the setting stays with the phone.
    server.send({ { "cmd", "close" }, { "code", 1000 } });
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    const QJsonObject report = server.waitFor("message", "ReportPhoneReq");
    EXPECT_EQ(report.value("form").toString(), QString("b64"));
    EXPECT_FALSE(report.contains("lossy"));
    EXPECT_EQ(report.value("data").toObject().value("ipv6").toObject(), ipv6Of(longSettings()));
    // The first report may have gone before the setting: nothing after it is altered.
    EXPECT_FALSE(
        log.mid(log.indexOf("payloads to the server go in base64")).contains("is not valid UTF-8"));
}

// A server that does not ask gets the text form, as before: long payloads altered, and the
// agent says so.
TEST_F(EndToEnd, ServerThatDoesNotAskGetsTheTextFormAsBefore)
{
    EdmServer server;
    startAgent(server.port, {}, longSettings());
    ASSERT_FALSE(server.waitFor("connected").isEmpty());
    const QJsonObject report = server.waitFor("message", "ReportPhoneReq");
    EXPECT_EQ(report.value("form").toString(), QString("text"));
    EXPECT_TRUE(report.value("lossy").toBool());
    EXPECT_NE(report.value("data").toObject().value("ipv6").toObject(), ipv6Of(longSettings()));
    ASSERT_TRUE(waitForLog("payload of ReportPhoneReq", 5000));

    // (A request naming the long setting would not reach the agent intact either.)
    server.send(settingsCommand({ "DeviceCertificate" }, false));
    const QJsonObject answer = server.waitFor("message", "GetSettingRsp");
    EXPECT_EQ(answer.value("form").toString(), QString("text"));
    EXPECT_TRUE(answer.value("lossy").toBool());
    EXPECT_EQ(server.count("sent", "SetSettingsReq"), 0);
    EXPECT_FALSE(sim->storedSettings().contains("EdmServerPayloadEncoding"));
    EXPECT_FALSE(log.contains("payloads to the server go in base64"));
}

} // namespace
