// The server side of the round-trip benchmark. Listens on loopback, answers the reports of the
// agents that connect, and on a command line from standard input sends settings requests to one
// of its clients and times each answer.
//
// A client is known by its URL path: "/echo" (bench_echo_peer), "/bare" (bench_bare_agent), any
// other path is the agent. Commands, one per line:
//
//   measure <echo|bare|agent> <count> <window> [<settings>]
//       send <count> requests, at most <window> waiting; each names <settings> settings
//       "Bench00000", "Bench00001", ... instead of the usual two
//   quit
//
// Prints {"listening":port} once, {"connected":"<kind>"} per client and per measurement one line
// {"kind":..., "count":..., "us":[sorted round trips in microseconds]}.
#include "proto/protofactory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSocketNotifier>
#include <QTextStream>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unistd.h>
#include <vector>

namespace {

void emitLine(const QJsonObject& line)
{
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString frame(const QString& header, const QString& name, const QJsonObject& data)
{
    const std::string bytes = ProtoFactory::SerializeDataToString(name.toStdString(), data);
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { header, name }, { "data", QString::fromStdString(bytes) } })
            .toJson(QJsonDocument::Compact));
}

// Holds at most one measurement at a time in m_run; answers from its client are matched in order
// to the oldest outstanding send.
class Driver : public QObject
{
public:
    Driver()
        : m_server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode)
        , m_stdin(STDIN_FILENO, QSocketNotifier::Read)
    {
        // Port 0 lets the system pick a free loopback port; the one chosen is printed below.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QWebSocketServer::newConnection, this, &Driver::accept);
        connect(&m_stdin, &QSocketNotifier::activated, this, &Driver::readCommand);
        m_usual = frame(QStringLiteral("req"), QStringLiteral("GetSettingsReq"),
            QJsonObject { { "seq", "42" },
                { "names", QJsonArray { "SIPGroup1DeviceUri", "SIPServer1Address" } } });
        emitLine({ { "listening", int(m_server.serverPort()) } });
    }

private:
    // started is a FIFO of send times in m_clock nanoseconds; us collects the round trips in
    // microseconds.
    struct Measurement
    {
        QWebSocket* client = nullptr;
        QString kind;
        int count = 0;
        int sent = 0;
        std::deque<qint64> started;
        std::vector<double> us;
    };

    void accept()
    {
        // A second client of the same kind replaces the first in m_clients; the disconnect handler
        // removes the entry only while it still names that socket.
        while (QWebSocket* socket = m_server.nextPendingConnection()) {
            const QString path = socket->requestUrl().path();
            const QString kind = path == QLatin1String("/echo") ? QStringLiteral("echo")
                : path == QLatin1String("/bare")                ? QStringLiteral("bare")
                                                                : QStringLiteral("agent");
            m_clients[kind] = socket;
            connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { received(socket, text); });
            connect(socket, &QWebSocket::disconnected, this, [this, socket, kind] {
                if (m_clients.value(kind) == socket)
                    m_clients.remove(kind);
                socket->deleteLater();
            });
            emitLine({ { "connected", kind } });
        }
    }

    void received(QWebSocket* socket, const QString& text)
    {
        // Reports are answered as the server does, so that the agent does not send them again.
        if (text.contains(QLatin1String("\"req\":\"Report"))) {
            const QJsonObject envelope = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString name = envelope.value("req").toString();
            const auto pair = ProtoFactory::_msg_pair_map.find(name.toStdString());
            if (pair == ProtoFactory::_msg_pair_map.end())
                return;
            const QJsonObject report = ProtoFactory::parseDataToObj(
                name.toStdString(), envelope.value("data").toString().toStdString());
            socket->sendTextMessage(
                frame(QStringLiteral("rsp"), QString::fromStdString(pair->second),
                    QJsonObject { { "seq", report.value("seq") }, { "result", 0 } }));
            return;
        }
        // Frames from other clients, or arriving with nothing outstanding, are dropped; after
        // finish() the client is null, so every one is dropped.
        if (m_run.client != socket || m_run.started.empty())
            return;
        m_run.us.push_back((m_clock.nsecsElapsed() - m_run.started.front()) / 1000.0);
        m_run.started.pop_front();
        // Each answer refills the window until count requests are out, then the rest drain. With
        // count 5 and window 2: two sent at start, the first three answers send the third to
        // fifth, and the fifth answer calls finish().
        if (m_run.sent < m_run.count)
            sendOne();
        else if (m_run.started.empty())
            finish();
    }

    void sendOne()
    {
        ++m_run.sent;
        m_run.started.push_back(m_clock.nsecsElapsed());
        m_run.client->sendTextMessage(m_request);
    }

    void finish()
    {
        std::sort(m_run.us.begin(), m_run.us.end());
        QJsonArray us;
        for (double value : m_run.us)
            us.append(value);
        emitLine({ { "kind", m_run.kind }, { "count", m_run.count }, { "us", us } });
        // Resetting clears the client, so late frames are ignored.
        m_run = Measurement();
    }

    void readCommand()
    {
        char line[256];
        // One read per notification, up to 255 bytes; end of input or an error quits like "quit".
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        line[n] = '\0';
        const QStringList words
            = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The word carries the line's newline, hence trimmed; the same holds for the last word of
        // a measure command, trimmed below.
        if (words.value(0).trimmed() == QLatin1String("quit")) {
            QCoreApplication::quit();
            return;
        }
        if ((words.size() != 4 && words.size() != 5) || words[0] != QLatin1String("measure")) {
            emitLine({ { "error", QString::fromLatin1(line).trimmed() } });
            return;
        }
        m_run = Measurement();
        m_run.kind = words[1];
        m_run.client = m_clients.value(words[1]);
        // A count that is not a number reads as 0 and is refused like a missing client.
        m_run.count = words[2].toInt();
        if (!m_run.client || m_run.count <= 0) {
            emitLine({ { "error", QStringLiteral("no client %1").arg(words[1]) } });
            m_run = Measurement();
            return;
        }
        m_run.us.reserve(size_t(m_run.count));
        m_request = words.size() == 5 ? settingsRequest(words[4].trimmed().toInt()) : m_usual;
        m_clock.start();
        // A window of 0 or below is raised to 1, so at least one request goes out.
        const int window = std::max(1, words[3].trimmed().toInt());
        while (m_run.sent < std::min(window, m_run.count))
            sendOne();
    }

    // Names are zero-padded to five digits: 3 gives Bench00000, Bench00001, Bench00002.
    static QString settingsRequest(int settings)
    {
        QJsonArray names;
        for (int i = 0; i < settings; ++i)
            names.append(QStringLiteral("Bench%1").arg(i, 5, 10, QLatin1Char('0')));
        return frame(QStringLiteral("req"), QStringLiteral("GetSettingsReq"),
            QJsonObject { { "seq", "43" }, { "names", names } });
    }

    QWebSocketServer m_server;
    QSocketNotifier m_stdin;
    QMap<QString, QWebSocket*> m_clients;
    QString m_usual;
    // The frame sent throughout the current measurement, either m_usual or one from
    // settingsRequest.
    QString m_request;
    QElapsedTimer m_clock;
    Measurement m_run;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Driver driver;
    return app.exec();
}
