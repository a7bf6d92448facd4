/*
 * Runs the server as a process with an upload port and directory and exercises it over real
 * sockets. QNetworkAccessManager sends ordinary and multipart posts, and QTcpSocket writes exact
 * byte sequences to get precise status lines. The server's events (upload_listening, upload and
 * upload_rejected) report its port and what it stored or refused. Stored files are then read back
 * from the upload directory.
 */
#include "edmserverprocess.h"
#include "testutil.h"

#include <QDir>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class UploadServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick the upload port, and the upload directory is "up" inside the
        // temporary directory.
        server = std::make_unique<EdmServerProcess>(QStringList {
            "--stream-dir", dir.path(), "--upload-port", "0", "--upload-dir", uploadDir() });
        ASSERT_TRUE(server->isListening());
        port = quint16(server->waitFor("upload_listening").value("port").toInt());
        ASSERT_GT(port, 0);
        // No proxy, so an environment proxy cannot intercept requests to 127.0.0.1.
        network.setProxy(QNetworkProxy::NoProxy);
    }

    QString uploadDir() const { return dir.filePath("up"); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    }

    QStringList storedFiles() const
    {
        // Hidden files are listed too, so a stored dotfile would not go unnoticed.
        return QDir(uploadDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Returns -1 if the reply does not finish within 10 s.
    int status(QNetworkReply* reply)
    {
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000))
            return -1;
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // A request written byte for byte; the status of the answer, or -1.
    int rawStatus(const QByteArray& request, QTcpSocket* socket = nullptr)
    {
        QTcpSocket own;
        // A passed socket that is already connected is reused, so a later call can send the body
        // after an interim answer.
        QTcpSocket* s = socket ? socket : &own;
        if (s->state() != QAbstractSocket::ConnectedState) {
            s->connectToHost(QHostAddress::LocalHost, port);
            if (!s->waitForConnected(10000))
                return -1;
        }
        s->write(request);
        if (!QTest::qWaitFor([s] { return s->canReadLine(); }, 10000))
            return -1;
        // Only the status line is read: "HTTP/1.1 200 OK" gives 200, and anything after it stays
        // in the socket.
        const QList<QByteArray> statusLine = s->readLine().split(' ');
        return statusLine.value(1).toInt();
    }

    QTemporaryDir dir;
    std::unique_ptr<EdmServerProcess> server;
    quint16 port = 0;
    QNetworkAccessManager network;
};

TEST_F(UploadServerTest, StoresAPostBodyUnderTheLastPathSegment)
{
    QByteArray body;
    // 300000 bytes cycling through all byte values, stored and compared exactly.
    for (int i = 0; i < 300000; ++i)
        body.append(char(i * 7));
    std::unique_ptr<QNetworkReply> reply(
        network.post(QNetworkRequest(url("/upload/screen.bmp?token=1")), body));
    EXPECT_EQ(status(reply.get()), 200);
    const QJsonObject upload = server->waitFor("upload");
    EXPECT_EQ(upload.value("path").toString(), QDir(uploadDir()).filePath("screen.bmp"));
    EXPECT_EQ(upload.value("bytes").toInt(), body.size());
    EXPECT_EQ(testutil::readFile(QDir(uploadDir()).filePath("screen.bmp")), body);
}

TEST_F(UploadServerTest, StoresMultipartBodiesWhole)
{
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
        QVariant("form-data; name=\"file\"; filename=\"log.tar.gz\""));
    part.setBody("log contents");
    multipart->append(part);
    std::unique_ptr<QNetworkReply> reply(
        network.post(QNetworkRequest(url("/upload/log.tar.gz")), multipart));
    // The multipart object is parented to the reply so it is freed with it.
    multipart->setParent(reply.get());
    EXPECT_EQ(status(reply.get()), 200);
    const QJsonObject upload = server->waitFor("upload");
    const QByteArray stored = testutil::readFile(upload.value("path").toString());
    EXPECT_EQ(stored.size(), upload.value("bytes").toInt());
    EXPECT_TRUE(stored.contains("filename=\"log.tar.gz\""));
    EXPECT_TRUE(stored.contains("\r\n\r\nlog contents\r\n"));
    // The multipart body is stored as it was sent, boundary and part headers included, not
    // unpacked.
    EXPECT_TRUE(stored.contains(multipart->boundary()));
}

TEST_F(UploadServerTest, NameThatCouldLeaveTheDirectoryIsReplaced)
{
    EXPECT_EQ(
        rawStatus("POST /up/..%2f..%2fescaped HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), 200);
    const QJsonObject upload = server->waitFor("upload");
    EXPECT_EQ(upload.value("name").toString(), "upload-1");
    EXPECT_EQ(storedFiles(), QStringList { "upload-1" });
    EXPECT_FALSE(QFile::exists(dir.filePath("escaped")));
}

TEST_F(UploadServerTest, AnswersContinueBeforeTheBody)
{
    QTcpSocket socket;
    // The interim 100 arrives while the body is still unsent.
    EXPECT_EQ(rawStatus("PUT /f.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                  &socket),
        100);
    // Consumes the rest of the interim answer up to its blank line, so the next status line read
    // is the final one.
    ASSERT_TRUE(QTest::qWaitFor([&socket] { return socket.readLine() == "\r\n"; }, 10000));
    // The body goes over the same connection, and the final answer is 200.
    EXPECT_EQ(rawStatus("ok", &socket), 200);
    EXPECT_EQ(testutil::readFile(QDir(uploadDir()).filePath("f.txt")), "ok");
}

struct Refusal
{
    const char* name;
    QByteArray request;
    int status;
};

void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class Refused : public UploadServerTest, public ::testing::WithParamInterface<Refusal>
{ };

// Refused, reported, nothing stored, and the next upload goes through.
TEST_P(Refused, IsAnsweredAndForgotten)
{
    EXPECT_EQ(rawStatus(GetParam().request), GetParam().status);
    EXPECT_EQ(server->waitFor("upload_rejected").value("status").toInt(), GetParam().status);
    EXPECT_TRUE(storedFiles().isEmpty());
    // A refusal leaves the server able to take the next upload.
    EXPECT_EQ(rawStatus("POST /next HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), 200);
    EXPECT_EQ(storedFiles(), QStringList { "next" });
}

// The default limits are a 64 MiB body and 16 KiB of header; 17000 header bytes pass the latter.
INSTANTIATE_TEST_SUITE_P(UploadServer, Refused,
    ::testing::Values(Refusal { "get", "GET /x HTTP/1.1\r\n\r\n", 405 },
        Refusal { "garbage", "\x16\x03\x01 hello\r\n\r\n", 400 },
        Refusal { "no_length", "POST /x HTTP/1.1\r\n\r\nabc", 411 },
        Refusal {
            "chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", 501 },
        Refusal { "over_64_mib", "POST /x HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413 },
        Refusal { "header_over_16_kib",
            "POST /x HTTP/1.1\r\nX: " + QByteArray(17000, 'a') + "\r\n\r\n", 431 }),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(UploadServerTest, BodyCutShortLeavesNoFile)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(10000));
    // Only 9 of the 100 declared body bytes are sent before disconnecting.
    socket.write("POST /part.bin HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly some");
    ASSERT_TRUE(socket.waitForBytesWritten(10000));
    socket.disconnectFromHost();
    const QJsonObject rejected = server->waitFor("upload_rejected");
    // The rejection reports the 9 bytes that did arrive, and no partial file is kept.
    EXPECT_EQ(rejected.value("bytes").toInt(), 9);
    EXPECT_TRUE(storedFiles().isEmpty());
}

} // namespace
