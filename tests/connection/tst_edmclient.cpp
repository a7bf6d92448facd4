#include "connection/edmclient.h"
#include "connection/envelope.h"
#include "edmtestsupport.h"
#include "platform/bus/device.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/process/timermanager.h"
#include "platform/registry/proxymanager.h"
#include "routing/dbushandler.h"
#include "routing/wsreqhandler.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using namespace edmtest;

struct UrlCase
{
    const char* name;
    QMap<QString, QString> settings;
    const char* expected;
};

TEST_F(Client, BaseUrlFollowsAddressSchemeAndPort)
{
    const UrlCase cases[] = {
        { "http", { { "EdmServerAddress", "http://10.0.0.5" }, { "EdmServerHttpPort", "80" } },
            "ws://10.0.0.5:80/websocket" },
        { "https_slash",
            { { "EdmServerAddress", "https://192.0.2.10/" }, { "EdmServerHttpsPort", "8443" } },
            "wss://192.0.2.10:8443/websocket" },
        { "bare_https",
            { { "EdmServerAddress", "10.0.0.5/" }, { "EdmServerHttpsEnable", "1" },
                { "EdmServerHttpsPort", "443" } },
            "wss://10.0.0.5:443/websocket" },
        { "foreign_scheme",
            { { "EdmServerAddress", "ftp://10.0.0.5" }, { "EdmServerHttpsEnable", "0" },
                { "EdmServerHttpPort", "81" } },
            "ws://10.0.0.5:81/websocket" },
    };
    for (const UrlCase& c : cases) {
        set(c.settings);
        EXPECT_EQ(EdmClient::edmServerUrl(), QString(c.expected)) << c.name;
    }
}

TEST_F(Client, ValidatorsFollowTheEnableKeys)
{
    set({ { "EdmServerHttpsEnable", "0" } });
    EXPECT_TRUE(EdmClient::validateEdmUrl(PROXY_WS, "ws://h:1/websocket"));
    EXPECT_FALSE(EdmClient::validateEdmUrl(PROXY_WSS, "wss://h:1/websocket"));
    EXPECT_FALSE(EdmClient::validateEdmUrl(PROXY_WS, "WS://h:1/websocket"));
    EXPECT_FALSE(EdmClient::validateEdmUrl(ProxyType(2), "ws://h:1/websocket"));
    set({ { "EdmServerHttpsEnable", "1" } });
    EXPECT_TRUE(EdmClient::validateEdmUrl(PROXY_WSS, "wss://h:1/websocket"));
    set({ { "EdmEnable", "0" } });
    EXPECT_FALSE(EdmClient::validateEdmUrl(PROXY_WS, "ws://h:1/websocket"));
    EXPECT_FALSE(factory::getInstance<ProxyManager>()->createProxy(PROXY_DEVICE_EDM, ""));
}

// The connection tells the registry which settings move it: a new port reaches the proxy.
TEST_F(Client, RegistryMovesTheConnectionWhenItsSettingsChange)
{
    TestServer first, second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    set({ { "EdmServerAddress", "127.0.0.1" },
        { "EdmServerHttpPort", QString::number(first.server.serverPort()) } });
    ProxyManager* registry = factory::getInstance<ProxyManager>();
    QObject::connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::settingValueChanged, registry,
        &ProxyManager::onSettingsChanged);
    std::shared_ptr<Proxy> proxy = registry->createProxy(PROXY_DEVICE_EDM, "");
    ASSERT_TRUE(proxy);
    proxy->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*static_cast<EdmClient*>(proxy.get())));

    set({ { "EdmServerHttpPort", QString::number(second.server.serverPort()) } });
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.requests.size() == 1; }, 5000));
    EXPECT_EQ(registry->proxy(PROXY_DEVICE_EDM), proxy);
    registry->releaseAll();
}

// "::1" in the address setting needs brackets in the URL, or the socket never gets a host.
TEST_F(Client, BareIpv6AddressConnects)
{
    TestServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHostIPv6));
    set({ { "EdmServerAddress", "::1" },
        { "EdmServerHttpPort", QString::number(server.server.serverPort()) } });
    const QString base = EdmClient::edmServerUrl();
    EXPECT_EQ(base, QString("ws://[::1]:%1/websocket").arg(server.server.serverPort()));
    auto client = make(base);
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_EQ(server.requests.first().path(), QString("/websocket/001A2B3C4D5E-SN0001"));
}

TEST_F(Client, ConnectionUrlCarriesIdentityNonceAndChecksum)
{
    EdmClient client("ws://127.0.0.1:9/websocket", PROXY_WS);
    const QString defaultNonce = "5c0d1e7a93b24f68a0e1c7d2b84f3a96";
    const auto checksum = [](const QString& nonce) {
        return QString::fromUtf8(
            Device::computeChecksum({ "001A2B3C4D5E-SN0001", nonce.toUtf8() }, nullptr));
    };
    EXPECT_EQ(client.generateUrl(),
        "ws://127.0.0.1:9/websocket/001A2B3C4D5E-SN0001?nonce=" + defaultNonce
            + "&checksum=" + checksum(defaultNonce));
    EXPECT_EQ(client.url(), QString("ws://127.0.0.1:9/websocket/"))
        << "the stored URL keeps the slash";

    ASSERT_TRUE(testutil::writeFile(
        root.filePath("proc/sys/kernel/random/uuid"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"));
    const QString url = client.generateUrl();
    EXPECT_EQ(url.count("websocket/001A"), 1) << "exactly one slash before the MAC";
    EXPECT_EQ(
        QUrlQuery(QUrl(url)).queryItemValue("nonce"), QString("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    EXPECT_EQ(QUrlQuery(QUrl(url)).queryItemValue("checksum"),
        checksum("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));

    EdmClient mismatched("wss://127.0.0.1:9/websocket", PROXY_WS);
    testutil::StderrCapture log;
    EXPECT_EQ(mismatched.generateUrl(), QString());
    EXPECT_TRUE(log.text().contains("illegal url:wss://127.0.0.1:9/websocket"));
}

TEST_F(Client, ChecksumStaysOutOfTheLog)
{
    EdmClient client("ws://127.0.0.1:9/websocket", PROXY_WS);
    testutil::StderrCapture log;
    const QString url = client.generateUrl();
    const QString checksum = QUrlQuery(QUrl(url)).queryItemValue("checksum");
    ASSERT_EQ(checksum.size(), 64);
    EXPECT_TRUE(log.text().contains("generaturl:") && log.text().contains("checksum=***"));
    EXPECT_FALSE(log.text().contains(checksum.toUtf8()));
}

TEST_F(Client, ReportsFirstConnectionThenReconnectionsAndAgainAfterAUrlSwitch)
{
    TestServer first, second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    auto client = make(first.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_EQ(first.requests.first().path(), QString("/websocket/001A2B3C4D5E-SN0001"));

    first.last()->close(); // the server goes away; the agent comes back after 1 s
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.requests.size() == 2; }, 5000));
    ASSERT_TRUE(waitConnected(*client));

    client->connectToServer(first.base() + "/"); // the URL in use: only a warning
    client->connectToServer(second.base());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.requests.size() == 1; }, 5000));
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_EQ(first.requests.size(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.closeCodes.size() == 2; }, 5000));
    EXPECT_EQ(first.closeCodes.last(), 1000);

    QList<bool> flags;
    for (const MsgObj& msg : posted()) {
        if (msg.name == "StartReportPhone") {
            EXPECT_EQ(msg.args.value(0), QVariant(QString()));
            flags << msg.args.value(1).toBool();
        }
    }
    EXPECT_EQ(flags, (QList<bool> { false, true, false }));
}

// Every connection announces the phone. A trigger that the full bus cannot take is tried again
// while the connection is up, and then carries that connection's number.
TEST_F(Client, ReportTriggerThatFindsTheBusFullIsTriedAgain)
{
    MsgFactory* messages = factory::getInstance<MsgFactory>();
    int filler = 0;
    while (messages->sendMsg(MsgObj(0, "Filler", {}, -1), MsgBusMgr::kInner) == MsgFactory::kQueued)
        ++filler;
    ASSERT_GT(filler, 0);
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    testutil::StderrCapture log;
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("waits for room"); }, 5000))
        << log.text().constData();
    posted(); // the bus empties

    QList<MsgObj> reports;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const MsgObj& msg : posted()) {
                if (msg.name == "StartReportPhone")
                    reports << msg;
            }
            return !reports.isEmpty();
        },
        5000));
    EXPECT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().connection, client->connection());
}

TEST_F(Client, SendsTheEnvelopeOnlyWhileConnected)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    {
        testutil::StderrCapture log;
        client->sendMessage("req", "ReportPhoneReq", "early");
        EXPECT_TRUE(log.text().contains(
            "sendMessage name:ReportPhoneReq,data:early,but socket state is: 0"));
    }
    client->connectToServer(QString());
    {
        testutil::StderrCapture log;
        client->sendMessage("req", "ReportPhoneReq", "connecting");
        EXPECT_TRUE(log.text().contains("but socket state is: 2")
            || log.text().contains("but socket state is: 1"))
            << log.text().constData();
    }
    ASSERT_TRUE(waitConnected(*client));
    client->sendMessage("req", "ReportPhoneReq", "xyz");
    client->sendMessage("rsp", "GetSettingRsp", QString::fromUtf8("caf\xc3\xa9 \"q\""));
    client->sendBinMessage(QByteArray());
    client->sendBinMessage("02000000abc");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.binaries.size() == 2; }, 5000));
    EXPECT_EQ(server.texts,
        (QStringList { "{\"data\":\"xyz\",\"req\":\"ReportPhoneReq\"}",
            QString::fromUtf8("{\"data\":\"caf\xc3\xa9 \\\"q\\\"\",\"rsp\":\"GetSettingRsp\"}") }));
    EXPECT_EQ(server.binaries, (QList<QByteArray> { QByteArray(), "02000000abc" }));
}

struct FrameCase
{
    const char* name;
    QByteArray frame;
    const char* posted; // nullptr: nothing is posted
    const char* logged = "illegal header: "; // when nothing is
};

TEST_F(Client, ReceivedFramesArePostedByName)
{
    const FrameCase cases[] = {
        { "rsp", R"({"rsp":"ActionReq","data":""})", "ActionReq" },
        { "rsp_wins", R"({"req":"A","rsp":"GetSettingsReq","data":""})", "GetSettingsReq" },
        // Only the requests the server may send are posted: the bus also carries the agent's
        // own triggers.
        { "trigger_name", R"({"req":"StartReportPhone","data":""})", nullptr,
            "the server may not send StartReportPhone; dropped" },
        { "http_request_name", R"({"req":"Http_1_2_3","data":""})", nullptr,
            "the server may not send Http_1_2_3; dropped" },
        { "the_agents_own_answer", R"({"rsp":"ActionRsp","data":""})", nullptr,
            "the server may not send ActionRsp; dropped" },
        { "answer_to_a_report", R"({"rsp":"ReportPhoneRsp","data":""})", nullptr,
            "ReportPhoneRsp of the server taken" },
        { "no_data", R"({"req":"GetSettingsReq"})", nullptr },
        { "not_json", "GetSettingsReq", nullptr },
        { "array", R"([{"req":"A","data":""}])", nullptr },
        { "non_ascii", "{\"req\":\"GetSettingsReq\",\"data\":\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac\"}",
            "GetSettingsReq" },
    };
    // Every illegal frame logged, not a burst counted: each row looks for its own line.
    OrvLogger::logger()->setBurstWindow(0);
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    posted();
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::StderrCapture log;
        server.last()->sendTextMessage(QString::fromUtf8(c.frame));
        if (!c.posted) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains(c.logged); }, 5000))
                << log.text().constData();
            EXPECT_TRUE(posted().isEmpty());
            continue;
        }
        QList<MsgObj> messages;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !(messages = posted()).isEmpty(); }, 5000));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].name, c.posted);
        EXPECT_EQ(messages[0].args.size(), 1);
        EXPECT_EQ(messages[0].seq, -1);
        if (QByteArray(c.name) == "non_ascii") {
            EXPECT_EQ(messages[0].args[0].toString(),
                QString::fromUtf8("Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"));
        }
    }
    server.last()->sendTextMessage(R"({"req":"ActionReq","data":12})");
    QList<MsgObj> messages;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(messages = posted()).isEmpty(); }, 5000));
    EXPECT_EQ(messages[0].args[0].toString(), QString("12"));
}

// A two-byte length (a value of 128 bytes or more) is no UTF-8: the text form cannot carry it.
const QByteArray kNotUtf8 = QByteArray("\x12\x80\x01", 3) + QByteArray(128, 'v');

TEST_F(Client, SendsTheFormTheServerAskedForFromTheNextFrame)
{
    // Each step looks for its own line, not a burst counted.
    OrvLogger::logger()->setBurstWindow(0);
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    const QString text = QString::fromUtf8(kNotUtf8);
    const QString textForm = QString::fromUtf8(envelope::encode("rsp", "GetSettingRsp", text));
    const QString lossless = QStringLiteral(R"({"data":"%1","enc":"b64","rsp":"GetSettingRsp"})")
                                 .arg(QString::fromLatin1(kNotUtf8.toBase64()));
    struct Step
    {
        const char* setting;
        const QString& frame;
        const char* logged;
    };
    const Step steps[] = {
        { nullptr, textForm, "payload of GetSettingRsp (131 bytes) is not valid UTF-8" },
        { "b64", lossless, "payloads to the server go in base64" },
        { "", textForm, "payloads to the server go as text" },
        { "base64", textForm, "EdmServerPayloadEncoding \"base64\" is unknown" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.setting ? step.setting : "unset");
        testutil::StderrCapture log;
        if (step.setting)
            set({ { "EdmServerPayloadEncoding", step.setting } });
        const int before = server.texts.size();
        client->sendMessage("rsp", "GetSettingRsp", text, 0, kNotUtf8);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.texts.size() > before; }, 5000));
        EXPECT_EQ(server.texts.last(), step.frame);
        EXPECT_TRUE(log.text().contains(step.logged)) << log.text().constData();
        EXPECT_EQ(log.text().contains("is not valid UTF-8"), &step.frame == &textForm);
    }
    // Without the bytes, the lossless form carries the text's UTF-8 encoding.
    set({ { "EdmServerPayloadEncoding", "b64" } });
    client->sendMessage("req", "ReportPhoneReq", QString::fromUtf8("caf\xc3\xa9"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.texts.size() == 5; }, 5000));
    EXPECT_EQ(
        server.texts.last(), QString(R"({"data":"Y2Fmw6k=","enc":"b64","req":"ReportPhoneReq"})"));
}

TEST_F(Client, LosslessFramesArePostedWithTheirBytes)
{
    OrvLogger::logger()->setBurstWindow(0);
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    posted();
    server.last()->sendTextMessage(
        QStringLiteral(R"({"enc":"b64","req":"GetSettingsReq","data":"%1"})")
            .arg(QString::fromLatin1(kNotUtf8.toBase64())));
    QList<MsgObj> messages;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(messages = posted()).isEmpty(); }, 5000));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].name, "GetSettingsReq");
    ASSERT_EQ(messages[0].args.size(), 1);
    EXPECT_EQ(messages[0].args[0], QVariant(kNotUtf8));

    testutil::StderrCapture log;
    server.last()->sendTextMessage(R"({"enc":"b64","req":"GetSettingsReq","data":"CoAB*"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("illegal header: "); }, 5000));
    EXPECT_TRUE(posted().isEmpty());

    // The settings in a lossless frame are no more shown than in a text-form one.
    const QByteArray secret = QByteArray("SIPGroup1AuthenticationPassword=hunter2").toBase64();
    server.last()->sendTextMessage(
        QStringLiteral(R"({"data":"%1","enc":"b64","req":"SetSettingsReq"})")
            .arg(QString::fromLatin1(secret)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !posted().isEmpty(); }, 5000));
    EXPECT_FALSE(log.text().contains(secret)) << log.text().constData();
    EXPECT_FALSE(log.text().contains("hunter2")) << log.text().constData();
    EXPECT_TRUE(log.text().contains("<39 bytes>")) << log.text().constData();
}

TEST_F(Client, SettingPayloadsAreTracedByLengthOnly)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    testutil::StderrCapture log;
    server.last()->sendTextMessage(
        R"({"req":"SetSettingsReq","data":"SIPGroup1AuthenticationPassword=hunter2"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("recieve : "); }, 5000));
    client->sendMessage("rsp", "GetSettingRsp", "secret-value-42");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("sendMessage :"); }, 5000));
    EXPECT_FALSE(log.text().contains("hunter2"));
    EXPECT_FALSE(log.text().contains("secret-value-42"));
    EXPECT_TRUE(log.text().contains("<39 bytes>"));
    EXPECT_TRUE(log.text().contains("<15 bytes>"));
}

TEST_F(Client, ActionRequestPayloadsAreTracedByLengthOnly)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    testutil::StderrCapture log;
    // The URL of an upload or update may carry a password.
    server.last()->sendTextMessage(R"({"req":"ActionReq","data":"ftp://u:topsecret@host/x"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("recieve : "); }, 5000));
    EXPECT_FALSE(log.text().contains("topsecret")) << log.text().constData();
    EXPECT_TRUE(log.text().contains("<24 bytes>")) << log.text().constData();
}

// A large answer is not held back for the server's delayed ACK.
TEST_F(Client, SocketSendsWithoutNagleDelay)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    const QList<QTcpSocket*> sockets
        = client->webSocket()->findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(sockets.isEmpty());
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(int(sockets.last()->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY,
                  &value, &length),
        0);
    EXPECT_NE(value, 0);
}

// Writable by the agent alone, readable by the upload module.
TEST_F(Client, WorkingDirectoryIsMadeWritableByTheAgentOnly)
{
    auto client = make("ws://127.0.0.1:1/websocket");
    const QString dir = root.filePath("tmp/edm_tmp");
    ASSERT_TRUE(QFileInfo(dir).isDir());
    EXPECT_EQ(QFile::permissions(dir),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
            | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
}

TEST_F(Client, OversizedMessageClosesWith1009AndTheAgentComesBack)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    const QString big = QString(R"({"req":"GetSettingsReq","data":"%1"})")
                            .arg(QString(int(EdmClient::kMaxIncomingMessage), 'a'));
    server.last()->sendTextMessage(big);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.closeCodes.isEmpty(); }, 5000));
    EXPECT_EQ(server.closeCodes.first(), 1009);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests.size() == 2; }, 5000));
}

} // namespace

namespace {

// Each connection has a number of its own: what the server sent on one is answered on that one
// only. A request of a connection that has closed gets no answer on the next.
TEST_F(Client, AnswersOfAClosedConnectionNeverReachTheNextOne)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    const uint64_t first = client->connection();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(EdmClient::currentConnection(), first);
    posted();
    server.last()->sendTextMessage(R"({"req":"GetSettingsReq","data":"x"})");
    QList<MsgObj> requests;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(requests = posted()).isEmpty(); }, 5000));
    EXPECT_EQ(requests.first().connection, first);

    server.last()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->connection() == 0; }, 5000));
    EXPECT_EQ(EdmClient::currentConnection(), 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests.size() == 2; }, 5000));
    ASSERT_TRUE(waitConnected(*client));
    const uint64_t second = client->connection();
    EXPECT_GT(second, first);
    QList<MsgObj> reports;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(reports = posted()).isEmpty(); }, 5000));
    EXPECT_EQ(reports.last().name, "StartReportPhone");
    EXPECT_EQ(reports.last().connection, second);

    testutil::StderrCapture log;
    client->sendMessage("rsp", "GetSettingRsp", "late", first);
    client->sendMessage("rsp", "GetSettingRsp", "current", second);
    client->sendMessage("req", "ReportRegStatusReq", "any", 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.texts.size() == 2; }, 5000));
    EXPECT_FALSE(QTest::qWaitFor([&] { return server.texts.size() > 2; }, 300));
    EXPECT_FALSE(server.texts.join('\n').contains("late"));
    EXPECT_TRUE(server.texts.first().contains("current"));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("GetSettingRsp is for connection %1, which has closed; dropped")
            .arg(first)
            .toUtf8()))
        << log.text().constData();
}

// A server whose requests pile up beyond the bounds of their bus is told to try again later
// (1013, which a Qt peer would report as 1002, hence the raw peer), with one error line; the
// reconnection schedule then applies.
TEST_F(Client, RequestsBeyondTheirBoundsCloseWith1013AndTheScheduleApplies)
{
    RawPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    testutil::StderrCapture log;
    const int burst = int(MsgBusMgr::kOutterBounds.messages) + 50;
    for (int i = 0; i < burst; ++i)
        peer.sendText(R"({"req":"GetSettingsReq","data":"x"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.closeCodes.isEmpty(); }, 5000));
    EXPECT_EQ(peer.closeCodes, QList<int> { 1013 });
    EXPECT_EQ(log.text().count("closing the connection with 1013"), 1) << log.text().constData();
    EXPECT_EQ(factory::getInstance<MsgBusMgr>()->bus("outter")->size(),
        MsgBusMgr::kOutterBounds.messages);
    // The raw peer never answers the close; the agent lets go and comes back a second later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.arrivals.size() == 2; }, 8000));
    EXPECT_GE(peer.arrivals[1] - peer.arrivals[0], 1000);
}

// The frame limit applies to the frame header: a frame declared far over it closes the
// connection (1009) before any of it is read, here with the payload never even sent.
TEST_F(Client, FrameFarOverTheLimitClosesWith1009BeforeItsPayloadArrives)
{
    RawPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    peer.send(0x1, R"({"req":)", qint64(64) << 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.closeCodes.isEmpty(); }, 5000));
    EXPECT_EQ(peer.closeCodes.first(), 1009);
}

TEST_F(Client, LinesAboutTheUrlInUseNeverShowTheChecksum)
{
    TestServer first, second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    auto client = make(first.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    const QString checksum
        = QUrlQuery(client->webSocket()->request().url()).queryItemValue("checksum");
    ASSERT_EQ(checksum.size(), 64);
    testutil::StderrCapture log;
    client->connectToServer(first.base());
    client->connectToServer(second.base());
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_TRUE(log.text().contains("is same as old one:")) << log.text().constData();
    EXPECT_TRUE(log.text().contains("close old connection:")) << log.text().constData();
    EXPECT_EQ(log.text().count("checksum=***"), 3) << log.text().constData();
    EXPECT_FALSE(log.text().contains(checksum.toUtf8()));
}

// Up, on its way, or waiting for the next attempt: the schedule decides. Only a connection that
// gave up (or was never opened) is open to another start.
TEST_F(Client, PursuesWhileUpConnectingOrWaitingButNotOnceGivenUp)
{
    set({ { "EdmServerRetryTimes", "1" }, { "DeviceEdmServerRetryMode", "1" } });
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    EXPECT_FALSE(client->isPursuing()) << "never opened";
    client->connectToServer(QString());
    EXPECT_TRUE(client->isPursuing()) << "connecting";
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_TRUE(client->isPursuing()) << "up";
    testutil::StderrCapture log;
    server.server.close();
    server.last()->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return client->webSocket()->state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(client->isPursuing()) << "waiting for the next attempt";
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("do not retry again"); }, 8000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return client->webSocket()->state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_FALSE(client->isPursuing()) << "given up";
}

} // namespace

namespace {

// What an operator reads at the default level, for each way a connection ends.
struct LifecycleCase
{
    const char* name;
    int serverCloseCode; // 0: the agent gets a message over its limit and closes itself
    const char* reason;
    const char* expected;
};

class Lifecycle : public Client, public ::testing::WithParamInterface<LifecycleCase>
{ };

TEST_P(Lifecycle, IsLoggedAtInfoLevelOneLineEach)
{
    const LifecycleCase& c = GetParam();
    OrvLogger::logger()->setLevel(OrvLogger::Info);
    TestServer server;
    ASSERT_TRUE(server.listen());
    const QString where = QStringLiteral("127.0.0.1:%1 (ws)").arg(server.server.serverPort());
    testutil::StderrCapture log;
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    if (c.serverCloseCode != 0)
        server.last()->close(QWebSocketProtocol::CloseCode(c.serverCloseCode), c.reason);
    else
        server.last()->sendTextMessage(QString(int(EdmClient::kMaxIncomingMessage) + 1, 'a'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests.size() == 2; }, 5000));
    ASSERT_TRUE(waitConnected(*client));
    const QString text = QString::fromUtf8(log.text());
    for (const QString& line : { "<info> connecting to " + where, "<info> connected to " + where,
             QString::fromUtf8(c.expected), "<info> connection to " + where + " closed: code ",
             QStringLiteral("<info> next attempt in 1 s") })
        EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\nin:\n" << text.toStdString();
    EXPECT_FALSE(text.contains("<debug>"));
}

INSTANTIATE_TEST_SUITE_P(Table, Lifecycle,
    ::testing::Values(LifecycleCase { "Normal", 1000, "bye", "closed: code 1000, reason \"bye\"" },
        LifecycleCase {
            "Refused", 1008, "bad checksum", "<error> refused by the server 127.0.0.1:" },
        LifecycleCase { "TooBig", 0, "", "<error> message too big (1009) on 127.0.0.1:" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Client, SocketErrorsAreNamedAndGivingUpIsSaid)
{
    OrvLogger::logger()->setLevel(OrvLogger::Info);
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    set({ { "EdmServerRetryTimes", "1" } });
    testutil::StderrCapture log;
    auto client = make(QStringLiteral("ws://127.0.0.1:%1/websocket").arg(port));
    client->connectToServer(QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("giving up"); }, 10000))
        << log.text().constData();
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("error recieved:0")) << "the fixed line stays";
    EXPECT_TRUE(text.contains("socket error ConnectionRefusedError (0): Connection refused"));
    EXPECT_TRUE(
        text.contains(QStringLiteral("could not connect to 127.0.0.1:%1 (ws)").arg(port).toUtf8()));
    EXPECT_TRUE(text.contains(
        QStringLiteral("giving up on 127.0.0.1:%1 (ws) after 1 attempts").arg(port).toUtf8()));
}

} // namespace
