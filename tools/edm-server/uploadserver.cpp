/*
 * Accepts TCP connections and hands each one to an UploadConnection. The connection feeds the
 * socket's bytes to an UploadRequest, writes the body to a QSaveFile in the upload directory as it
 * arrives, and answers once with a status line before closing. The file is committed only after
 * the whole body is written, and cancelled on a failure or an early disconnect, so a partial
 * upload does not replace the target file. Each outcome goes to the EventSink as an upload or
 * upload_rejected event, and connections are numbered in arrival order for fallback file names.
 */
#include "uploadserver.h"

#include "eventsink.h"
#include "uploadrequest.h"

#include <QDir>
#include <QHash>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

// A peer that stops sending in the middle of a request does not keep its connection forever.
const int kIdleMs = 30 * 1000;

QByteArray statusLine(int status)
{
    // Statuses missing from this table get the reason text "Error".
    static const QHash<int, QByteArray> texts { { 200, "OK" }, { 400, "Bad Request" },
        { 405, "Method Not Allowed" }, { 408, "Request Timeout" }, { 411, "Length Required" },
        { 413, "Payload Too Large" }, { 417, "Expectation Failed" },
        { 431, "Request Header Fields Too Large" }, { 500, "Internal Server Error" },
        { 501, "Not Implemented" } };
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + texts.value(status, "Error");
}

// One upload connection; deletes itself when the connection ends.
class UploadConnection : public QObject
{
public:
    UploadConnection(
        QTcpSocket* socket, const QString& path, int sequence, EventSink* sink, QObject* parent)
        : QObject(parent)
        , m_socket(socket)
        , m_dir(path)
        , m_sequence(sequence)
        , m_sink(sink)
    {
        // The socket becomes a child, so it is deleted along with the connection object.
        socket->setParent(this);
        m_idle.setSingleShot(true);
        // Every read restarts this timer, so only 30 seconds of silence answers 408 and closes.
        connect(&m_idle, &QTimer::timeout, this, [this] { fail(408, QStringLiteral("idle")); });
        connect(socket, &QTcpSocket::readyRead, this, &UploadConnection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &UploadConnection::onDisconnected);
        m_idle.start(kIdleMs);
    }

private:
    void onReadyRead()
    {
        if (m_answered) {
            m_socket->readAll(); // whatever follows the request is not read as another one
            return;
        }
        m_idle.start(kIdleMs);
        const UploadRequest::State state = m_request.feed(m_socket->readAll());
        if (state == UploadRequest::State::Failed) {
            fail(m_request.status(), m_request.error());
            return;
        }
        // The file is opened once the header is accepted, because only then are the target, and
        // with it the file name, known.
        if (state != UploadRequest::State::Header && !m_file && !open())
            return;
        // store also runs while the header is incomplete: takeBody then gives nothing, and with no
        // file open nothing is written.
        if (!store())
            return;
        if (state == UploadRequest::State::Complete)
            finish();
    }

    bool open()
    {
        m_name = UploadRequest::fileNameFor(m_request.target(), m_sequence);
        m_file = std::make_unique<QSaveFile>(QDir(m_dir).absoluteFilePath(m_name));
        if (!m_file->open(QIODevice::WriteOnly)) {
            fail(500, m_file->errorString());
            return false;
        }
        // 100 Continue is sent only while body bytes are still expected; a body that arrived
        // complete with the header needs none.
        if (m_request.expectsContinue() && m_request.state() == UploadRequest::State::Body)
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    bool store()
    {
        const QByteArray body = m_request.takeBody();
        if (m_file && m_file->write(body) != body.size()) {
            fail(500, m_file->errorString());
            return false;
        }
        return true;
    }

    void finish()
    {
        // commit moves the finished file to its name; until then the target file is untouched.
        if (!m_file->commit()) {
            fail(500, m_file->errorString());
            return;
        }
        answer(200);
        QJsonObject e { { QStringLiteral("event"), QStringLiteral("upload") },
            { QStringLiteral("path"), m_file->fileName() }, { QStringLiteral("name"), m_name },
            { QStringLiteral("bytes"), m_request.received() },
            { QStringLiteral("method"), QString::fromLatin1(m_request.method()) },
            { QStringLiteral("target"),
                EventSink::excerpt(QString::fromUtf8(m_request.target())) } };
        m_sink->write(e);
    }

    // Cancels any open file so nothing lands under the target name, logs the status and reason,
    // then answers with the status.
    void fail(int status, const QString& reason)
    {
        if (m_file)
            m_file->cancelWriting();
        m_sink->write({ { QStringLiteral("event"), QStringLiteral("upload_rejected") },
            { QStringLiteral("status"), status }, { QStringLiteral("reason"), reason } });
        answer(status);
    }

    void answer(int status)
    {
        m_answered = true;
        m_idle.stop();
        // Content-Length: 0 and Connection: close tell the peer that the answer is complete and no
        // further request will be read.
        m_socket->write(statusLine(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_socket->disconnectFromHost();
    }

    void onDisconnected()
    {
        // A peer that closes before a full header is not reported. One that closes mid-body has
        // its file cancelled, and the bytes received so far are logged.
        if (!m_answered && m_request.state() != UploadRequest::State::Header) {
            if (m_file)
                m_file->cancelWriting();
            m_sink->write({ { QStringLiteral("event"), QStringLiteral("upload_rejected") },
                { QStringLiteral("reason"), QStringLiteral("connection closed before the end") },
                { QStringLiteral("bytes"), m_request.received() } });
        }
        // deleteLater rather than delete: the socket emitting disconnected is a child of this
        // object.
        deleteLater();
    }

    QTcpSocket* m_socket;
    QString m_dir;
    int m_sequence;
    EventSink* m_sink;
    UploadRequest m_request;
    std::unique_ptr<QSaveFile> m_file;
    QString m_name;
    QTimer m_idle;
    bool m_answered = false;
};

} // namespace

UploadServer::UploadServer(const QString& dir, EventSink* sink, QObject* parent)
    : QObject(parent)
    , m_dir(dir)
    , m_sink(sink)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &UploadServer::onNewConnection);
}

bool UploadServer::listen(const QHostAddress& host, quint16 port)
{
    return m_server->listen(host, port);
}

QString UploadServer::errorString() const
{
    return m_server->errorString();
}

quint16 UploadServer::port() const
{
    return m_server->serverPort();
}

void UploadServer::onNewConnection()
{
    // Takes every pending connection. Sequences start at 1, and each connection is parented to
    // this server.
    while (QTcpSocket* socket = m_server->nextPendingConnection())
        new UploadConnection(socket, m_dir, ++m_sequence, m_sink, this);
}
