// The built agent against a server written to hurt it: raw handshakes and frames on a bare TCP
// server, requests encoded with protobuf's own classes. Whatever such a server sends, nothing it
// names runs, nothing grows without bound, and the agent comes back on its schedule.

#include "agentprocess.h"
#include "platform/core/orvlogger.h"
#include "proto/ExternalProxy.pb.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

namespace {

// How a connection's upgrade request is answered.
enum class Upgrade {
    Accept, // 101 and a WebSocket
    EndlessLine, // 101, then one header line that never ends
    EndlessLines, // 101, then header lines without end, as fast as the agent takes them
    Drip, // 101, then a header line every half second
};

// A WebSocket server on a bare TCP server. It records the agent's text frames (the envelope's
// name and payload) and can send any frame, flood pings and stop reading.
class HostileServer : public QObject
{
public:
    explicit HostileServer(Upgrade upgrade = Upgrade::Accept)
        : m_upgrade(upgrade)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server.nextPendingConnection()) {
                peer->setParent(this);
                m_peers << peer;
                ++arrivals;
                m_flooding = false; // a new connection is answered as usual
                connect(peer, &QTcpSocket::readyRead, this, [this, peer] { onData(peer); });
                connect(peer, &QTcpSocket::bytesWritten, this, [this, peer] { feed(peer); });
                connect(peer, &QTcpSocket::disconnected, this, [this] { ++departures; });
            }
        });
        m_drip.setInterval(500);
        connect(&m_drip, &QTimer::timeout, this, [this] {
            for (QTcpSocket* peer : qAsConst(m_peers)) {
                if (m_answered.contains(peer) && peer->state() == QAbstractSocket::ConnectedState)
                    peer->write("X-Drip: " + QByteArray::number(++m_lines) + "\r\n");
            }
        });
    }

    quint16 port() const { return server.serverPort(); }
    QTcpSocket* last() const { return m_peers.isEmpty() ? nullptr : m_peers.last(); }

    // A request in the lossless envelope: any payload arrives intact.
    void sendRequest(const char* name, const google::protobuf::Message& message)
    {
        const std::string bytes = message.SerializeAsString();
        sendText(QJsonDocument(
            QJsonObject {
                { "data", QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64()) },
                { "enc", "b64" }, { "req", name } })
                     .toJson(QJsonDocument::Compact));
    }
    void sendText(const QByteArray& text) { sendFrame(0x1, text); }

    // Pings as fast as the connection takes them, none of the agent's answers read.
    void floodPings()
    {
        m_flooding = true;
        stopReading();
        feed(last());
    }
    void stopReading()
    {
        m_deaf.insert(last());
        last()->setReadBufferSize(4096);
    }

    // The payloads of the text frames the agent sent, by message name.
    QList<QByteArray> received(const QString& name) const { return m_texts.values(name); }
    int count(const QString& name) const { return m_texts.count(name); }
    bool waitFor(const QString& name, int count = 1, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return m_texts.count(name) >= count; }, ms);
    }

    QTcpServer server;
    int arrivals = 0;
    int departures = 0;

private:
    void onData(QTcpSocket* peer)
    {
        if (m_deaf.contains(peer))
            return;
        QByteArray& buffer = m_buffers[peer];
        buffer += peer->readAll();
        if (!m_answered.contains(peer)) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            answerUpgrade(peer, buffer.left(end));
            buffer.remove(0, end + 4);
        }
        if (m_upgrade == Upgrade::Accept) {
            while (takeFrame(buffer)) { }
        }
    }

    void answerUpgrade(QTcpSocket* peer, const QByteArray& request)
    {
        m_answered.insert(peer);
        QByteArray key;
        for (const QByteArray& line : request.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(18).trimmed();
        }
        const QByteArray accept = QCryptographicHash::hash(
            key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                                      .toBase64();
        QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: "
            + accept + "\r\n";
        switch (m_upgrade) {
        case Upgrade::Accept:
            answer += "\r\n";
            break;
        case Upgrade::EndlessLine:
            answer += "X-Endless: ";
            break;
        case Upgrade::EndlessLines:
        case Upgrade::Drip:
            break;
        }
        peer->write(answer);
        if (m_upgrade == Upgrade::Drip)
            m_drip.start();
        feed(peer);
    }

    // Keeps about a megabyte on its way to the agent, for the attacks that send without end.
    void feed(QTcpSocket* peer)
    {
        if (!peer || peer->state() != QAbstractSocket::ConnectedState
            || peer->bytesToWrite() > 1024 * 1024)
            return;
        QByteArray chunk;
        if (m_upgrade == Upgrade::EndlessLine && m_answered.contains(peer)) {
            chunk = QByteArray(256 * 1024, 'a');
        } else if (m_upgrade == Upgrade::EndlessLines && m_answered.contains(peer)) {
            for (int i = 0; i < 8192; ++i)
                chunk += "X-Header-" + QByteArray::number(++m_lines) + ": value\r\n";
        } else if (m_flooding && peer == last()) {
            const QByteArray ping = QByteArray(1, char(0x89)) + char(125) + QByteArray(125, 'p');
            chunk = ping.repeated(2048);
        }
        if (!chunk.isEmpty())
            peer->write(chunk);
    }

    void sendFrame(int opcode, const QByteArray& payload)
    {
        QByteArray frame(1, char(0x80 | opcode));
        const quint64 size = quint64(payload.size());
        if (size < 126) {
            frame += char(size);
        } else if (size < 65536) {
            frame += char(126);
            frame += char(size >> 8);
            frame += char(size & 0xff);
        } else {
            frame += char(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += char((size >> shift) & 0xff);
        }
        last()->write(frame + payload);
    }

    // The agent's frames are masked: 2 header bytes, 2 or 8 length bytes, 4 mask bytes, payload.
    bool takeFrame(QByteArray& buffer)
    {
        if (buffer.size() < 2)
            return false;
        const int opcode = buffer[0] & 0x0f;
        quint64 length = quint8(buffer[1]) & 0x7f;
        int header = 2;
        if (length >= 126) {
            const int bytes = length == 126 ? 2 : 8;
            if (buffer.size() < 2 + bytes)
                return false;
            length = 0;
            for (int i = 0; i < bytes; ++i)
                length = (length << 8) | quint8(buffer[2 + i]);
            header += bytes;
        }
        if (quint64(buffer.size()) < header + 4 + length)
            return false;
        const QByteArray mask = buffer.mid(header, 4);
        QByteArray payload = buffer.mid(header + 4, int(length));
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
        buffer.remove(0, header + 4 + int(length));
        if (opcode == 0x1)
            record(payload);
        return true;
    }

    // The text form carries the bytes as their UTF-8 decoding, the lossless one in base64.
    void record(const QByteArray& frame)
    {
        const QJsonObject envelope = QJsonDocument::fromJson(frame).object();
        const QString name = envelope.contains("req") ? envelope.value("req").toString()
                                                      : envelope.value("rsp").toString();
        const QString data = envelope.value("data").toString();
        m_texts.insert(name,
            envelope.contains("enc") ? QByteArray::fromBase64(data.toLatin1()) : data.toUtf8());
    }

    Upgrade m_upgrade;
    QList<QTcpSocket*> m_peers;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QSet<QTcpSocket*> m_answered;
    QSet<QTcpSocket*> m_deaf;
    QMultiMap<QString, QByteArray> m_texts;
    QTimer m_drip;
    bool m_flooding = false;
    qint64 m_lines = 0;
};

template <class Message> Message parsed(const QByteArray& bytes)
{
    Message message;
    message.ParseFromArray(bytes.constData(), bytes.size());
    return message;
}

class Hostile : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        QDir().mkpath(root.filePath("bin"));
        qputenv("PATH", (root.filePath("bin") + ":" + qgetenv("PATH")).toUtf8());
        // A command the server smuggled in would leave its mark in the agent's working directory.
        agent.setWorkingDirectory(work.path());
    }

    // Starts the agent against `server` and waits for its device report on the first connection.
    void connectAgent(HostileServer& server, const char* logLevel = "7")
    {
        startAgent(server.port(), {}, {}, {}, logLevel);
        ASSERT_TRUE(server.waitFor("ReportPhoneReq")) << "no device report";
    }

    // The action's answer; the server's requests are served in order, so it also says that
    // those sent before it are done.
    ActionRsp act(HostileServer& server, const ActionReq& request)
    {
        const int before = server.count("ActionRsp");
        server.sendRequest("ActionReq", request);
        EXPECT_TRUE(server.waitFor("ActionRsp", before + 1, 20000)) << "no answer";
        return parsed<ActionRsp>(server.received("ActionRsp").value(0));
    }

    // A later request answered: everything sent before it has been taken in and handled.
    bool settled(HostileServer& server)
    {
        GetSettingsReq request;
        request.set_seq("settled");
        request.add_names("A");
        const int before = server.count("GetSettingRsp");
        server.sendRequest("GetSettingsReq", request);
        return server.waitFor("GetSettingRsp", before + 1, 20000);
    }

    QString standIn(const char* name, const QByteArray& body)
    {
        return testutil::writeScript(root.filePath(QStringLiteral("bin/") + name), body);
    }

    QTemporaryDir work;
};

// ---- The opening handshake ----------------------------------------------------------------------

struct HandshakeCase
{
    const char* name;
    Upgrade upgrade;
    const char* logged;
    // Each attempt also ends when the next one is due: the time bound shows only where that is
    // later.
    const char* retrySeconds;
};
ORV_PRINTS_NAME(HandshakeCase)

class Handshake : public Hostile, public ::testing::WithParamInterface<HandshakeCase>
{ };

// An answer to the upgrade that never ends is dropped by a bound of bytes or of time, and the
// next attempt follows on the schedule. Unbounded, the first two grew the agent by gigabytes
// before the connect time-out (about a minute) ended them.
TEST_P(Handshake, ThatNeverEndsIsDroppedAndTheNextAttemptFollows)
{
    HostileServer server(GetParam().upgrade);
    startAgent(
        server.port(), {}, { { "EdmServerRetryInterval", GetParam().retrySeconds } }, {}, "6");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.arrivals >= 1; }, 10000));
    const qint64 before = peakKiB();
    ASSERT_GT(before, 0);
    // The time bound is ten seconds from the TCP connection, the retry delay one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.departures >= 1; }, 20000))
        << "the attempt is still held";
    const qint64 peak = peakKiB();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.arrivals >= 2; }, 20000)) << "no next attempt";
    EXPECT_TRUE(log.contains(GetParam().logged)) << log.constData();
    RecordProperty("peak_growth_kib", int(peak - before));
    EXPECT_LT(peak - before, 8 * kMiB) << "peak " << peak << " KiB, " << before << " before";
}

INSTANTIATE_TEST_SUITE_P(Table, Handshake,
    ::testing::Values(HandshakeCase { "endless_header_line", Upgrade::EndlessLine,
                          "the server's answer to the upgrade passed 16384 bytes", "1" },
        HandshakeCase { "endless_header_lines", Upgrade::EndlessLines,
            "the server's answer to the upgrade passed 16384 bytes", "1" },
        HandshakeCase { "header_drip", Upgrade::Drip, "no handshake within 10 s", "12" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Output the server does not read ------------------------------------------------------------

// A server that pings without end and reads nothing: Qt queues a pong for every ping. The agent
// holds no more than the bound, closes (1008) and comes back on its schedule.
TEST_F(Hostile, PingsThatAreNeverReadEndTheConnection)
{
    HostileServer server;
    connectAgent(server, "6");
    ASSERT_TRUE(settled(server));
    const qint64 before = peakKiB();
    server.floodPings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.arrivals >= 2; }, 30000))
        << "no new connection";
    const qint64 peak = peakKiB();
    EXPECT_TRUE(log.contains("does not read: ")) << log.constData();
    EXPECT_TRUE(log.contains("closing the connection with 1008 (policy)"));
    RecordProperty("peak_growth_kib", int(peak - before));
    EXPECT_LT(peak - before, 24 * kMiB) << "peak " << peak << " KiB, " << before << " before";
}

// ---- Names the server may not send --------------------------------------------------------------

// The bus that carries the server's requests also carries the agent's own triggers. Frames named
// like them are dropped: no forged report, no account change, no long line.
TEST_F(Hostile, FramesNamedLikeInternalTriggersAreDropped)
{
    HostileServer server;
    connectAgent(server, "6");
    ASSERT_TRUE(settled(server));
    // Posted as triggers, the first made a device report each, the second a registration report
    // of account 1 ("data", the event's account index, 0).
    for (int i = 0; i < 20; ++i) {
        server.sendText(R"({"data":"","req":"StartReportPhone"})");
        server.sendText(R"({"data":0,"req":"StartReportRegStatus"})");
        server.sendText(R"({"data":"","req":"MetaCancel"})");
    }
    server.sendText(
        QStringLiteral(R"({"data":"%1","req":"Http_1_2_3"})").arg(QString(300000, 'h')).toUtf8());
    ASSERT_TRUE(settled(server));
    // A registration event goes the triggers' way, behind anything the frames had posted there.
    ASSERT_TRUE(testutil::emitPlatformEvent({ "SIPUA_REGISTRATION_NTF", "account_index=int:0",
        "server_index=int:0", "status=bool:true" }));
    ASSERT_TRUE(server.waitFor("ReportRegStatusReq"));

    EXPECT_EQ(server.count("ReportPhoneReq"), 1);
    EXPECT_EQ(server.count("ReportRegStatusReq"), 1);
    EXPECT_EQ(log.count("may not send"), 1) << "once for the burst";
    for (const QByteArray& line : log.split('\n'))
        EXPECT_LT(line.size(), 2048) << line.left(200).constData();
}

// ---- Settings and requests that would reach a command line --------------------------------------

// The MAC, colons removed, names the produced files; written with a pipeline in it, it used to
// reach the command line of the grabber, which ran "sh -c ..." as root.
TEST_F(Hostile, MacWrittenByTheServerNeverReachesACommandLine)
{
    HostileServer server;
    connectAgent(server);
    testutil::writeFile(root.filePath("dev/fb0"), "");
    const QString grabber = standIn("fbgrabjpg", "echo ran >> \"$0.runs\"\n");

    SetSettingsReq set;
    set.set_seq("mac");
    (*set.mutable_values())["CurrentEnetcfgMacaddr"] = "00:1A|sh -c \"touch PWNED;#\"";
    server.sendRequest("SetSettingsReq", set);
    ASSERT_TRUE(server.waitFor("SetSettingRsp"));
    ASSERT_TRUE(waitForLog("settings changed: CurrentEnetcfgMacaddr", 5000)) << log.constData();

    ActionReq capture;
    capture.set_seq("c1");
    capture.set_actiontype(SCREEN_CAPTURE);
    capture.set_url("http://127.0.0.1:1/up");
    const ActionRsp answer = act(server, capture);
    EXPECT_EQ(answer.result(), 4);
    EXPECT_EQ(answer.filename(), "");
    EXPECT_FALSE(QFile::exists(grabber + ".runs"));
    EXPECT_TRUE(QDir(work.path()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(sim->calls("upload_file").isEmpty());
    EXPECT_TRUE(log.contains("\"CurrentEnetcfgMacaddr\" is no MAC address"));
}

struct OptionsCase
{
    const char* name;
    int type;
    const char* args;
};
ORV_PRINTS_NAME(OptionsCase)

class PingOptions : public Hostile, public ::testing::WithParamInterface<OptionsCase>
{ };

// Options that flood, preload or name anything are refused: answer 2, nothing starts.
TEST_P(PingOptions, OutsideTheListAnswer2AndStartNothing)
{
    HostileServer server;
    connectAgent(server);
    const QString ping = standIn("ping", "echo $$ > \"$0.pid\"\nexec sleep 30\n");
    const QString traceroute = standIn("traceroute", "echo $$ > \"$0.pid\"\nexec sleep 30\n");
    ActionReq start;
    start.set_seq("p");
    start.set_actiontype(ActionType(GetParam().type));
    start.set_url("127.0.0.1");
    start.set_args(GetParam().args);
    EXPECT_EQ(act(server, start).result(), 2);
    ASSERT_TRUE(settled(server));
    EXPECT_FALSE(QFile::exists(ping + ".pid"));
    EXPECT_FALSE(QFile::exists(traceroute + ".pid"));
}

INSTANTIATE_TEST_SUITE_P(Table, PingOptions,
    ::testing::Values(OptionsCase { "flood", PING_START, "-f" },
        OptionsCase { "preload", PING_START, "-l 65536" },
        OptionsCase { "short_interval", PING_START, "-i 0.001" },
        OptionsCase { "interface", PING_START, "-I lo" },
        OptionsCase { "traceroute_icmp", TRACEROUTE_START, "-I" }),
    [](const auto& info) { return std::string(info.param.name); });

// One request naming a status type five thousand times runs its command once.
TEST_F(Hostile, RepeatedStatusTypeRunsItsCommandOnce)
{
    const QString counter = standIn("counter", "echo x >> \"$0.runs\"\necho now\n");
    testutil::writeFile(
        root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json"),
        QJsonDocument(QJsonObject { { "12",
                          QJsonObject { { "0", QJsonObject { { "command", counter } } } } } })
            .toJson());
    HostileServer server;
    connectAgent(server, "6");
    ActionReq status;
    status.set_seq("s");
    status.set_actiontype(SYSTEM_STATUS);
    status.set_url("http://127.0.0.1:1/up");
    for (int i = 0; i < 5000; ++i)
        status.add_systype(SystemStatusType(0));
    EXPECT_EQ(act(server, status).result(), 0);
    EXPECT_EQ(testutil::readFile(counter + ".runs"), QByteArray("x\n"));
}

// ---- The log ------------------------------------------------------------------------------------

// At debug level every request is traced: no password shows, whatever it holds, and no text of
// the server's starts a log line of its own.
TEST_F(Hostile, UrlPasswordsAndLineBreaksNeverReachTheLog)
{
    HostileServer server;
    connectAgent(server, "7");
    int seq = 0;
    for (const char* url : { "http://user:se#cret@127.0.0.1:1/up",
             "http://user:se?cret@127.0.0.1:1/up", "ftp://user:se/cret@127.0.0.1:1/up",
             "http://user:x@127.0.0.1:1/up\n2026-12-13 00:00:00.000 <emerg> forged" }) {
        ActionReq status;
        status.set_seq(std::to_string(++seq));
        status.set_actiontype(SYSTEM_STATUS);
        status.set_url(url);
        status.add_systype(SystemStatusType(7));
        EXPECT_EQ(act(server, status).result(), 0) << url;
    }
    EXPECT_FALSE(log.contains("se#cret"));
    EXPECT_FALSE(log.contains("se?cret"));
    EXPECT_FALSE(log.contains("se/cret"));
    EXPECT_FALSE(log.contains("cret@"));
    EXPECT_FALSE(log.contains("\n2026-12-13 00:00:00.000 <emerg> forged")) << log.constData();
    EXPECT_TRUE(log.contains("user:***@127.0.0.1:1/up/"));
}

// Answers that the text envelope cannot carry intact are sent, and said so; a server asking for
// thousands of them gets a counted line, not thousands of lines.
TEST_F(Hostile, RepeatedErrorLinesAreCounted)
{
    HostileServer server;
    startAgent(server.port(), {}, { { "Long", QString(200, 'v') } }, {}, "6");
    ASSERT_TRUE(server.waitFor("ReportPhoneReq"));
    GetSettingsReq request;
    request.add_names("Long");
    QElapsedTimer taken;
    taken.start();
    // In batches that the request bus holds (128 messages).
    for (int batch = 1; batch <= 20; ++batch) {
        for (int i = 0; i < 100; ++i) {
            request.set_seq(std::to_string(i));
            server.sendRequest("GetSettingsReq", request);
        }
        ASSERT_TRUE(server.waitFor("GetSettingRsp", 100 * batch, 30000));
    }
    const int lines = log.count("is not valid UTF-8");
    EXPECT_GE(lines, 1);
    // The first line and one count per burst window that the answers took, however slow the
    // build.
    const qint64 windows = taken.elapsed() / OrvLogger::kBurstWindowMs + 1;
    EXPECT_LE(lines, 1 + 2 * windows) << "lines for 2000 answers in " << taken.elapsed() << " ms";
}

// ---- Files that other programs write -----------------------------------------------------------

// A FIFO where the reboot log should be: opening it used to hold the report thread forever, with
// no device report and a stop that timed out.
TEST_F(Hostile, FifoAtTheRebootLogHoldsNothingUp)
{
    QDir().mkpath(root.filePath("log"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath("log/Reset.log")).constData(), 0600), 0);
    HostileServer server;
    connectAgent(server);
    const ReportPhoneReq report
        = parsed<ReportPhoneReq>(server.received("ReportPhoneReq").value(0));
    EXPECT_EQ(report.rebootreason().reason(), "owner=unknow,reason=unknow");
    EXPECT_TRUE(log.contains("reboot log")) << log.constData();
    ::kill(pid_t(agent.processId()), SIGTERM);
    EXPECT_TRUE(agent.waitForFinished(8000));
    EXPECT_EQ(agent.exitCode(), 0);
}

// The screen tool's picture lies where others can write. A link planted there made the agent copy
// and upload a file only root may read.
TEST_F(Hostile, LinkAtTheScreenPictureIsNotFollowed)
{
    testutil::writeFile(root.filePath("secret"), "root only");
    standIn("qel",
        "mkdir -p \"$ORV_SYSROOT/data/home/admin\"\n"
        "ln -sf \"$ORV_SYSROOT/secret\" \"$ORV_SYSROOT/data/home/admin/screen.bmp\"\n");
    HostileServer server;
    connectAgent(server);
    ActionReq capture;
    capture.set_seq("c");
    capture.set_actiontype(SCREEN_CAPTURE);
    capture.set_url("http://127.0.0.1:1/up");
    EXPECT_EQ(act(server, capture).result(), 4);
    EXPECT_TRUE(sim->calls("upload_file").isEmpty());
    EXPECT_TRUE(log.contains("not taken: it is a symbolic link")) << log.constData();
}

} // namespace
