/*
 * End-to-end tests of the edm-server program through EdmServerProcess. Each test starts a server
 * whose working and stream directory is a fresh temp dir, connects DeviceClient WebSocket peers
 * with URLs from deviceUrl, and checks both what the device receives and the JSON events the
 * server prints. agentFrame, agentLosslessFrame and agentRead write and read frames the way the
 * phone's agent does, so any difference in how the two sides handle text shows up here. The TLS
 * tests build a short-lived CA and certificates with the openssl command in Pki.
 */
#include "edmserverprocess.h"
#include "proto/protofactory.h"
#include "testutil.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace {

using testutil::json;

const QString kMac = QStringLiteral("001A2B3C4D5E");
const QString kSerial = QStringLiteral("SN0001");

// A text frame exactly as the agent writes it: the protobuf bytes decoded as UTF-8 into the
// "data" member of a compact JSON document.
QString agentFrame(const QString& header, const QString& name, const QJsonObject& data)
{
    // ProtoFactory serialises the JSON data into the protobuf bytes of the named message.
    const std::string bytes = ProtoFactory::SerializeDataToString(name.toStdString(), data);
    // fromStdString decodes the bytes as UTF-8, so byte sequences that are not valid UTF-8 do not
    // survive. The lossy flag in the b64 test depends on this.
    const QVariantMap envelope { { header, name }, { "data", QString::fromStdString(bytes) } };
    return QString::fromUtf8(QJsonDocument::fromVariant(envelope).toJson(QJsonDocument::Compact));
}

// The lossless frame the agent writes once the server asks for it: the bytes in base64.
QString agentLosslessFrame(const QString& header, const QString& name, const QJsonObject& data)
{
    const std::string bytes = ProtoFactory::SerializeDataToString(name.toStdString(), data);
    // Base64 is plain ASCII, so every payload byte survives. The key order is fixed as data, enc,
    // then the header.
    return QStringLiteral(R"({"data":"%1","enc":"b64","%2":"%3"})")
        .arg(QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64()), header, name);
}

struct Received
{
    QString header;
    QString name;
    QJsonObject data;
};

// A frame from the server read as the agent reads it: Latin-1 bytes, then JSON.
Received agentRead(const QString& frame)
{
    const QVariantMap map = QJsonDocument::fromJson(frame.toLatin1()).toVariant().toMap();
    Received received;
    // A frame without "rsp" is read as a request.
    received.header = map.contains("rsp") ? "rsp" : "req";
    received.name = map.value(received.header).toString();
    received.data = ProtoFactory::parseDataToObj(
        received.name.toStdString(), map.value("data").toString().toStdString());
    return received;
}

// The device end of a connection.
class DeviceClient
{
public:
    explicit DeviceClient(const QSslConfiguration* tls = nullptr)
    {
        // The TLS configuration has to be in place before open() is called.
        if (tls)
            socket.setSslConfiguration(*tls);
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
            [this](const QString& text) { texts.append(text); });
    }

    // True when the WebSocket handshake completed.
    bool open(const QUrl& url)
    {
        // The spies exist before open(), so a connection that succeeds or fails at once is still
        // seen. A refusal fires disconnected, which ends the wait early with false.
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        socket.open(url);
        const bool settled = QTest::qWaitFor(
            [&] { return !connected.isEmpty() || !disconnected.isEmpty(); }, 10000);
        return settled && !connected.isEmpty();
    }

    bool waitClosed()
    {
        return QTest::qWaitFor(
            [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    }

    QString nextText()
    {
        // Messages are taken in the order they arrived; this gives an empty string after 10 s with
        // nothing received.
        if (!QTest::qWaitFor([this] { return !texts.isEmpty(); }, 10000))
            return QString();
        return texts.takeFirst();
    }

    QWebSocket socket;
    QStringList texts;
};

class EdmServerTest : public ::testing::Test
{
protected:
    std::unique_ptr<EdmServerProcess> start(QStringList arguments = {})
    {
        // Stream files and key files land in the fixture's temp dir and are removed with it.
        arguments << "--stream-dir" << dir.path();
        auto server = std::make_unique<EdmServerProcess>(arguments, dir.path());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
        // return void; the tests assert isListening themselves where they need it.
        EXPECT_TRUE(server->isListening());
        return server;
    }

    QTemporaryDir dir;
};

TEST_F(EdmServerTest, FirstLineTellsThePort)
{
    auto server = start();
    ASSERT_TRUE(server->isListening());
    const QJsonObject first = server->events().first();
    EXPECT_EQ(first.value("event").toString(), "listening");
    EXPECT_EQ(first.value("scheme").toString(), "ws");
    EXPECT_EQ(first.value("port").toInt(), server->port());
    EXPECT_GT(server->port(), 0);
}

TEST_F(EdmServerTest, AcceptsADeviceWithItsChecksum)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    const QJsonObject connected = server->waitFor("connected");
    EXPECT_EQ(connected.value("mac").toString(), kMac);
    EXPECT_EQ(connected.value("serial").toString(), kSerial);
    // The nonce is deviceUrl's default.
    EXPECT_EQ(connected.value("nonce").toString(), "0123456789abcdef0123456789abcdef");
}

// A device the server refuses, and the device it lets in all the same.
struct Rejection
{
    const char* name;
    const char* serverKey; // written to edm.key and given with --key-file; nullptr: none
    QStringList arguments; // further server options
    const char* mac; // of the refused device
    const char* deviceKey; // its checksum's key; nullptr: the plain checksum
    const char* path; // replaces the path of its URL; nullptr: keeps it
    const char* reason;
};
ORV_PRINTS_NAME(Rejection)

Rejection rejection(const char* name, const char* reason, const char* deviceKey = nullptr,
    const char* path = nullptr)
{
    // By default there is no server key, no extra server arguments and the good MAC; only the
    // reason, and optionally the device key and path, change.
    return { name, nullptr, {}, "001A2B3C4D5E", deviceKey, path, reason };
}

class Refused : public EdmServerTest, public ::testing::WithParamInterface<Rejection>
{ };

TEST_P(Refused, WithPolicyViolationAndTheReasonWhileTheRightDeviceGetsIn)
{
    const Rejection& c = GetParam();
    QStringList arguments = c.arguments;
    QByteArray serverKey;
    // With a server key, the key file is written into the temp dir and passed with --key-file, so
    // the server checks keyed checksums.
    if (c.serverKey) {
        serverKey = c.serverKey;
        ASSERT_TRUE(testutil::writeFile(dir.filePath("edm.key"), serverKey));
        arguments << "--key-file" << dir.filePath("edm.key");
    }
    auto server = start(arguments);

    const QByteArray deviceKey = c.deviceKey ? QByteArray(c.deviceKey) : QByteArray();
    // The refused device uses the row's MAC and key, and its path is replaced afterwards when the
    // row gives one.
    QUrl url = server->deviceUrl(c.mac, kSerial, c.deviceKey ? &deviceKey : nullptr);
    if (c.path)
        url.setPath(c.path);
    DeviceClient refused;
    refused.open(url);
    ASSERT_TRUE(refused.waitClosed());
    // Each refusal closes the socket with 1008 (policy violated) and prints a "rejected" event
    // carrying the check's reason.
    EXPECT_EQ(refused.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(server->waitFor("rejected").value("reason").toString(), c.reason);

    DeviceClient device;
    // A correct device, keyed whenever the server is, must still get in. The refused device
    // printed no "connected" event, so the event found is this device's.
    EXPECT_TRUE(device.open(server->deviceUrl(kMac, kSerial, c.serverKey ? &serverKey : nullptr)));
    EXPECT_FALSE(server->waitFor("connected").isEmpty());
}

// wrong_checksum signs with a key the server does not have. unexpected_mac passes the right
// serial, so the MAC alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(Table, Refused,
    ::testing::Values(rejection("wrong_checksum", "checksum mismatch", "not the server's"),
        rejection("bad_path", "bad path", nullptr, "/websocket/00:1A:2B:3C:4D:5E-SN0001"),
        // With an edm.key the checksum is keyed: the plain one no longer fits.
        Rejection { "plain_checksum_with_a_key_file", "edm key\n", {}, "001A2B3C4D5E", nullptr,
            nullptr, "checksum mismatch" },
        Rejection { "unexpected_mac", nullptr,
            { "--expect-mac", "00:1a:2b:3c:4d:5e", "--expect-serial", "SN0001" }, "001A2B3C4D5F",
            nullptr, nullptr, "unexpected mac" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EdmServerTest, PrintsTheDecodedReportAndAnswersIt)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    // The report has a nested ipv4 object; after decoding, the "message" event must carry data
    // equal to it.
    const QJsonObject report = json(R"({"seq":"2701","mac":"00:1A:2B:3C:4D:5E",
        "serialNumber":"SN0001","capacities":"1007","ipv4":{"ip":"192.0.2.7","mode":1}})");
    device.socket.sendTextMessage(agentFrame("req", "ReportPhoneReq", report));

    const QJsonObject message = server->waitFor("message");
    EXPECT_EQ(message.value("header").toString(), "req");
    EXPECT_EQ(message.value("name").toString(), "ReportPhoneReq");
    EXPECT_EQ(message.value("data").toObject(), report);

    const Received answer = agentRead(device.nextText());
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, "ReportPhoneRsp");
    // The automatic answer echoes only the report's seq.
    EXPECT_EQ(answer.data, json(R"({"seq":"2701"})"));
    EXPECT_EQ(server->waitFor("answered").value("name").toString(), "ReportPhoneRsp");
}

TEST_F(EdmServerTest, SendsACommandLineAsRequestEnvelope)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    // Waiting for "connected" first makes sure a device is there to receive the command; the
    // "sent" event then counts the one client.
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    server->command(R"({"name":"GetSettingsReq","data":{"seq":"1","names":["A","B"]}})");
    const Received request = agentRead(device.nextText());
    EXPECT_EQ(request.header, "req");
    EXPECT_EQ(request.name, "GetSettingsReq");
    EXPECT_EQ(request.data, json(R"({"seq":"1","names":["A","B"]})"));
    EXPECT_EQ(server->waitFor("sent").value("clients").toInt(), 1);
}

// Frames are handled in order, so the first frame after the report is the command's.
TEST_F(EdmServerTest, NoAnswerKeepsQuietOnReports)
{
    // --no-answer keeps the server quiet on reports, so the next frame the device gets is the
    // ActionReq sent from the command line.
    auto server = start({ "--no-answer" });
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    device.socket.sendTextMessage(agentFrame("req", "ReportRegStatusReq", json(R"({"seq":"5"})")));
    ASSERT_FALSE(server->waitFor("message").isEmpty());
    server->command(R"({"name":"ActionReq","data":{"seq":"6","actionType":2}})");
    const Received next = agentRead(device.nextText());
    EXPECT_EQ(next.name, "ActionReq");
    EXPECT_EQ(next.data, json(R"({"seq":"6","actionType":2})"));
}

TEST_F(EdmServerTest, AppendsBinaryFramesToTheTagFile)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    // The first 8 bytes of a binary frame are its tag, and the rest is appended to <tag>.bin in
    // the stream dir: "02000000PING 1\n" gives tag 02000000 and the 7 bytes "PING 1\n".
    device.socket.sendBinaryMessage("02000000PING 1\n");
    device.socket.sendBinaryMessage("02000000PING 2\n");
    // This frame's tag is "../../ab", which would point outside the stream dir; it is reported as
    // bad_frame, and the last line checks that no ab.bin appears two levels up.
    device.socket.sendBinaryMessage("../../abescape");
    EXPECT_EQ(server->waitFor("binary").value("bytes").toInt(), 7);
    const QJsonObject second = server->waitFor("binary");
    EXPECT_EQ(second.value("tag").toString(), "02000000");
    EXPECT_EQ(second.value("path").toString(), dir.filePath("02000000.bin"));
    EXPECT_FALSE(server->waitFor("bad_frame").isEmpty());
    EXPECT_EQ(testutil::readFile(dir.filePath("02000000.bin")), "PING 1\nPING 2\n");
    EXPECT_FALSE(QFile::exists(QFileInfo(dir.path() + "/../../ab.bin").absoluteFilePath()));
}

TEST_F(EdmServerTest, SurvivesGarbageFramesAndLines)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    // The four text frames are bad in different ways: not JSON, no data, an array, and data that
    // is no text.
    for (const QString& frame :
        { QStringLiteral("hello"), QStringLiteral(R"({"req":"ReportPhoneReq"})"),
            QStringLiteral("[1,2]"), QStringLiteral(R"({"data":{},"req":"X"})") })
        device.socket.sendTextMessage(frame);
    // Four bytes are fewer than a tag, which makes the fifth bad_frame.
    device.socket.sendBinaryMessage("0100");
    // garbage, an unknown cmd and an unknown message name are the three bad_command events.
    server->command("garbage");
    server->command(R"({"cmd":"reboot"})");
    server->command(R"({"name":"NoSuchReq"})");
    device.socket.sendTextMessage(
        agentFrame("rsp", "ActionRsp", json(R"({"seq":"8","result":1})")));

    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(server->waitFor("bad_frame").isEmpty()) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(server->waitFor("bad_command").isEmpty()) << i;
    // The first "message" event is the valid ActionRsp, so none of the bad frames produced one,
    // and the connection stays open after all of them.
    EXPECT_EQ(
        server->waitFor("message").value("data").toObject(), json(R"({"seq":"8","result":1})"));
    EXPECT_EQ(device.socket.state(), QAbstractSocket::ConnectedState);
}

TEST_F(EdmServerTest, UnknownMessageNameIsPrintedNotAnswered)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    device.socket.sendTextMessage(R"({"data":"x","req":"ReportWeatherReq"})");
    const QJsonObject message = server->waitFor("message");
    EXPECT_EQ(message.value("name").toString(), "ReportWeatherReq");
    // An unknown name is still printed, with "known": false, and no answer is sent.
    EXPECT_EQ(message.value("known"), QJsonValue(false));
}

// The limit is the server's: the device that sent too much is closed with 1009, others go on.
TEST_F(EdmServerTest, OversizedMessageClosesOnlyThatConnection)
{
    auto server = start();
    DeviceClient greedy;
    ASSERT_TRUE(greedy.open(server->deviceUrl(kMac, kSerial)));
    // (16 << 20) + 1 is 16777217 bytes, one over 16 MiB. The server closes this connection with
    // 1009, and a new device then gets its 2-byte payload through.
    greedy.socket.sendBinaryMessage(QByteArray((16 << 20) + 1, 'x'));
    ASSERT_TRUE(greedy.waitClosed());
    EXPECT_EQ(greedy.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_EQ(server->waitFor("disconnected").value("code").toInt(), 1009);

    DeviceClient next;
    ASSERT_TRUE(next.open(server->deviceUrl(kMac, kSerial)));
    next.socket.sendBinaryMessage("02000000ok");
    EXPECT_EQ(server->waitFor("binary").value("bytes").toInt(), 2);
}

TEST_F(EdmServerTest, SurvivesARawPeerThatIsNoWebSocket)
{
    auto server = start();
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(raw.waitForConnected(10000));
    // A handshake request followed by junk bytes; the server must drop this peer and still accept
    // the next device.
    raw.write("GET /websocket/x HTTP/1.1\r\nHost: a\r\n\r\n\x01\x02garbage\r\n\r\n");
    ASSERT_TRUE(raw.waitForDisconnected(10000));
    DeviceClient device;
    EXPECT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
}

TEST_F(EdmServerTest, AnswersPings)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    QSignalSpy pong(&device.socket, &QWebSocket::pong);
    device.socket.ping("keepalive");
    ASSERT_TRUE(pong.wait(10000));
    // The pong signal carries the elapsed time first and the payload second.
    EXPECT_EQ(pong.first().at(1).toByteArray(), "keepalive");
}

TEST_F(EdmServerTest, RawAndCloseCommands)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    server->command(R"({"raw":"{\"req\":\"GetSettingsReq\"}"})");
    EXPECT_EQ(device.nextText(), R"({"req":"GetSettingsReq"})");
    server->command(R"({"cmd":"close","code":4000,"reason":"bye"})");
    ASSERT_TRUE(device.waitClosed());
    // The cast is needed because 4000 is not among the enum's named values.
    EXPECT_EQ(int(device.socket.closeCode()), 4000); // an application code, outside the enum
    EXPECT_EQ(device.socket.closeReason(), "bye");
    EXPECT_EQ(server->waitFor("disconnected").value("code").toInt(), 4000);
}

// Every TCP connection counts as an attempt, a handshake or not; the close code a device wrote
// is reported as written, also one that Qt reports as 1002.
TEST_F(EdmServerTest, CountsAttemptsAndReportsTheCloseCodeAsWritten)
{
    auto server = start();
    QTcpSocket raw;
    // A bare TCP connect with no handshake is already counted as attempt 1.
    raw.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(raw.waitForConnected(10000));
    EXPECT_EQ(server->waitFor("attempt").value("attempt").toInt(), 1);
    raw.abort();

    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    const QJsonObject attempt = server->waitFor("attempt");
    EXPECT_EQ(attempt.value("attempt").toInt(), 2);
    const QJsonObject connected = server->waitFor("connected");
    EXPECT_EQ(connected.value("peer").toString(),
        QStringLiteral("127.0.0.1:%1").arg(device.socket.localPort()))
        << "the device's own address, not the relay's";
    EXPECT_EQ(attempt.value("peer").toString(), connected.value("peer").toString());

    device.socket.close(QWebSocketProtocol::CloseCode(1013), "try again later");
    const QJsonObject disconnected = server->waitFor("disconnected");
    // Qt reports 1013 as 1002, while wire_code keeps the code the device actually wrote.
    EXPECT_EQ(disconnected.value("code").toInt(), 1002) << "what Qt makes of it";
    EXPECT_EQ(disconnected.value("wire_code").toInt(), 1013);
}

// A server that hangs: it reads nothing more, so a device's pings go unanswered. A device that
// connects afterwards is read as usual.
TEST_F(EdmServerTest, StopReadingLeavesTheDevicesOfThatMomentUnanswered)
{
    auto server = start();
    DeviceClient stuck;
    ASSERT_TRUE(stuck.open(server->deviceUrl(kMac, kSerial)));
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    server->command(R"({"cmd":"stop_reading"})");
    // The one client counted is the stuck device.
    EXPECT_EQ(server->waitFor("stopped_reading").value("clients").toInt(), 1);
    QSignalSpy lost(&stuck.socket, &QWebSocket::pong);
    stuck.socket.ping("anyone?");
    // The ping and the text are sent before the next device connects. The pong that next gets
    // proves the server is still running, so the missing pong and the missing "message" event show
    // the stuck device goes unread.
    stuck.socket.sendTextMessage(R"({"data":"x","req":"ReportWeatherReq"})");

    DeviceClient next;
    ASSERT_TRUE(next.open(server->deviceUrl(kMac, kSerial)));
    QSignalSpy answered(&next.socket, &QWebSocket::pong);
    next.socket.ping("hello");
    ASSERT_TRUE(answered.wait(10000));
    EXPECT_TRUE(lost.isEmpty());
    const QJsonObject message = server->waitFor("message");
    EXPECT_TRUE(message.isEmpty()) << "nothing of the stuck device is read";
}

// Qt cuts a large message into frames of 512 KiB; large_frame sends one frame, so that a device
// with a frame limit must refuse it (1009), while the same text as raw goes through.
TEST_F(EdmServerTest, LargeFrameGoesOutAsOneFrameAndRepeatAsABurst)
{
    auto server = start();
    DeviceClient device;
    // With a 1 MiB limit on incoming frames, the device closes with 1009 on any single frame
    // larger than that.
    device.socket.setMaxAllowedIncomingFrameSize(1 << 20);
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    ASSERT_FALSE(server->waitFor("connected").isEmpty());

    // With repeat 5, one command yields five identical text messages and a single "sent" event
    // with repeat 5.
    server->command(R"({"raw":"burst","repeat":5})");
    EXPECT_EQ(server->waitFor("sent").value("repeat").toInt(), 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device.texts.size() == 5; }, 10000));
    EXPECT_EQ(device.texts, (QStringList { "burst", "burst", "burst", "burst", "burst" }));

    // 4 MiB of raw text gets through, because Qt splits it into 512 KiB frames that each fit under
    // the device's limit.
    const QByteArray fourMiB = QJsonDocument(QJsonObject { { "raw", QString(4 << 20, 'a') } })
                                   .toJson(QJsonDocument::Compact);
    server->command(fourMiB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device.texts.size() == 6; }, 10000));
    EXPECT_EQ(device.texts.last().size(), 4 << 20);

    server->command(R"({"cmd":"large_frame","bytes":4194304})");
    // The match is needed because the "sent" event of the 4 MiB raw command was never taken, and a
    // plain wait would return it.
    const QJsonObject sent
        = server->waitFor("sent", [](const QJsonObject& e) { return e.contains("large_frame"); });
    EXPECT_EQ(sent.value("large_frame").toInt(), 4 << 20);
    ASSERT_TRUE(device.waitClosed());
    EXPECT_EQ(device.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_EQ(server->waitFor("disconnected").value("wire_code").toInt(), 1009);
}

// The script waits for the device, then its request goes out before the one typed meanwhile.
TEST_F(EdmServerTest, ScriptRunsFirstAndWaitsForADevice)
{
    // The script holds a comment line, then wait_client, then a request with seq "script".
    ASSERT_TRUE(testutil::writeFile(dir.filePath("script.jsonl"),
        "# greet the phone\n"
        "{\"cmd\":\"wait_client\"}\n"
        "{\"name\":\"GetSettingsReq\",\"data\":{\"seq\":\"script\",\"names\":[\"A\"]}}\n"));
    auto server = start({ "--script", dir.filePath("script.jsonl") });
    // This stdin command is typed before any device is connected, yet it goes out after the
    // script's request.
    server->command(R"({"name":"GetSettingsReq","data":{"seq":"stdin","names":["B"]}})");
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    EXPECT_EQ(agentRead(device.nextText()).data.value("seq").toString(), "script");
    EXPECT_EQ(agentRead(device.nextText()).data.value("seq").toString(), "stdin");
}

TEST_F(EdmServerTest, QuitSaysGoodbyeAndExits)
{
    auto server = start();
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    ASSERT_FALSE(server->waitFor("connected").isEmpty());
    // quit closes each device with 1001 (going away), and the server exits with code 0.
    server->command(R"({"cmd":"quit"})");
    ASSERT_TRUE(device.waitClosed());
    EXPECT_EQ(device.socket.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    int code = -1;
    ASSERT_TRUE(server->waitForExit(&code));
    EXPECT_EQ(code, 0);
}

// With --payload b64 each device is asked for the lossless envelope at once; both forms are read,
// and every message event says which one its frame used.
TEST_F(EdmServerTest, PayloadB64AsksEachDeviceForTheLosslessFormAndReadsBoth)
{
    auto server = start({ "--payload", "b64" });
    DeviceClient device;
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    // On connect the server at once sends a SetSettingsReq setting EdmServerPayloadEncoding to
    // b64.
    const Received ask = agentRead(device.nextText());
    EXPECT_EQ(ask.name, "SetSettingsReq");
    EXPECT_EQ(ask.data,
        json(R"({"seq":"payload-encoding","values":{"EdmServerPayloadEncoding":"b64"}})"));
    EXPECT_EQ(server->waitFor("sent").value("name").toString(), "SetSettingsReq");

    // A value of 200 bytes needs a two-byte length, which only the lossless form carries.
    const QJsonObject answer { { "seq", "9" },
        { "values", QJsonObject { { "Cert", QString(200, 'c') } } } };
    device.socket.sendTextMessage(agentFrame("rsp", "GetSettingRsp", answer));
    const QJsonObject text = server->waitFor("message");
    EXPECT_EQ(text.value("form").toString(), "text");
    // The text form is still decoded, but it is flagged lossy. The b64 form carries no lossy key,
    // and its data equals the answer exactly.
    EXPECT_TRUE(text.value("lossy").toBool());
    device.socket.sendTextMessage(agentLosslessFrame("rsp", "GetSettingRsp", answer));
    const QJsonObject lossless = server->waitFor("message");
    EXPECT_EQ(lossless.value("form").toString(), "b64");
    EXPECT_FALSE(lossless.contains("lossy"));
    EXPECT_EQ(lossless.value("data").toObject(), answer);

    // A command with "enc":"b64" writes the enc member into the frame, and its "sent" event
    // reports the b64 form.
    server->command(R"({"name":"GetSettingsReq","data":{"seq":"1","names":["A"]},"enc":"b64"})");
    const QString sent = device.nextText();
    EXPECT_TRUE(sent.contains(R"("enc":"b64")")) << sent.toStdString();
    EXPECT_EQ(server->waitFor("sent").value("form").toString(), "b64");
}

TEST_F(EdmServerTest, BadOptionsEndWithAMessage)
{
    // 70000 is above the 65535 port limit; the cert and key files do not exist; the host is no
    // address; "hex" is no payload form. A plain QProcess is used because EdmServerProcess waits
    // for a "listening" line these runs never print.
    for (const QStringList& arguments :
        { QStringList { "--port", "70000" }, QStringList { "--cert", dir.filePath("absent.pem") },
            QStringList { "--key-file", dir.filePath("absent.key") },
            QStringList { "--host", "not-an-address" }, QStringList { "--payload", "hex" } }) {
        QProcess process;
        testutil::startBuilt(
            process, testutil::builtProgram("tools/edm-server/edm-server"), arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 2) << arguments.join(' ').toStdString();
        // Failures exit with code 2, a message prefixed "edm-server: " on stderr, and nothing on
        // stdout.
        EXPECT_TRUE(process.readAllStandardError().startsWith("edm-server: "));
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    }
}

// A CA, a server certificate for 127.0.0.1 and a device certificate, made with openssl.
class Pki
{
public:
    Pki()
    {
        // A self-signed CA valid for 2 days, then a server certificate and a device certificate
        // signed by it. The && chain stops at the first failing openssl run and leaves m_ready
        // false.
        m_ready = run({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=edm-test-ca", "-keyout", path("ca.key"), "-out", path("ca.pem") })
            && issue("server", "/CN=127.0.0.1",
                "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
            && issue("device", "/CN=001A2B3C4D5E",
                "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    }

    bool isReady() const { return m_ready; }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // The agent's side: TLS 1.2, the server checked against the CA, optionally a certificate.
    QSslConfiguration deviceTls(bool withCertificate) const
    {
        // Only the test CA is trusted and the peer is verified, so the server must present the
        // certificate issued here.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_2);
        tls.setCaCertificates(QSslCertificate::fromPath(path("ca.pem")));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (withCertificate) {
            // value(0) gives an empty certificate if the file holds none.
            tls.setLocalCertificate(QSslCertificate::fromPath(path("device.pem")).value(0));
            tls.setPrivateKey(QSslKey(testutil::readFile(path("device.key")), QSsl::Rsa));
        }
        return tls;
    }

private:
    bool issue(const QString& name, const QString& subject, const QByteArray& extensions)
    {
        // The extensions file is written first, then a key and a CSR are made, then the CA signs
        // it; -CAcreateserial creates the CA's serial file in the temp dir.
        return testutil::writeFile(path(name + ".ext"), extensions)
            && run({ "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
                path(name + ".key"), "-out", path(name + ".csr") })
            && run({ "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"),
                "-out", path(name + ".pem") });
    }

    bool run(const QStringList& arguments)
    {
        QProcess openssl;
        // Merged channels let a failure message include openssl's error output; each run is given
        // 60 s.
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", arguments);
        const bool ok = openssl.waitForFinished(60000)
            && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
        if (!ok)
            ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString() << ":\n"
                          << openssl.readAll().toStdString();
        return ok;
    }

    QTemporaryDir m_dir;
    bool m_ready = false;
};

class EdmServerTls : public EdmServerTest
{
protected:
    QStringList tlsArguments() const
    {
        return { "--cert", pki.path("server.pem"), "--key", pki.path("server.key") };
    }

    Pki pki;
};

TEST_F(EdmServerTls, ServesWssToADeviceThatChecksTheServer)
{
    ASSERT_TRUE(pki.isReady());
    auto server = start(tlsArguments());
    // Given a certificate and key the server serves wss, and deviceUrl picks up that scheme from
    // the listening event.
    EXPECT_EQ(server->scheme(), "wss");
    const QSslConfiguration tls = pki.deviceTls(false);
    DeviceClient device(&tls);
    ASSERT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    device.socket.sendTextMessage(agentFrame("req", "ReportPhoneReq", json(R"({"seq":"1"})")));
    EXPECT_EQ(agentRead(device.nextText()).name, "ReportPhoneRsp");
    EXPECT_EQ(server->waitFor("message").value("name").toString(), "ReportPhoneReq");
}

TEST_F(EdmServerTls, DemandedClientCertificateLetsTheDeviceIn)
{
    ASSERT_TRUE(pki.isReady());
    auto server = start(tlsArguments() << "--ca" << pki.path("ca.pem") << "--require-client-cert");
    const QSslConfiguration tls = pki.deviceTls(true);
    DeviceClient device(&tls);
    EXPECT_TRUE(device.open(server->deviceUrl(kMac, kSerial)));
    EXPECT_FALSE(server->waitFor("connected").isEmpty());
}

TEST_F(EdmServerTls, DemandedClientCertificateKeepsOthersOut)
{
    ASSERT_TRUE(pki.isReady());
    auto server = start(tlsArguments() << "--ca" << pki.path("ca.pem") << "--require-client-cert");
    const QSslConfiguration tls = pki.deviceTls(false);
    DeviceClient device(&tls);
    // Without a client certificate the handshake fails, the server prints tls_error, and no event
    // received so far, taken or not, is "connected".
    EXPECT_FALSE(device.open(server->deviceUrl(kMac, kSerial)));
    EXPECT_FALSE(server->waitFor("tls_error").isEmpty());
    for (const QJsonObject& event : server->events())
        EXPECT_NE(event.value("event").toString(), "connected");
}

} // namespace
