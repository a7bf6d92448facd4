// edm-server: the device-management server for development and tests. It checks each device's
// connection URL and checksum, prints every frame it receives as a JSON line on standard output,
// answers the device's reports, sends what the command lines on standard input (or in a script)
// ask for, writes the binary stream frames to a file per tag and stores HTTP uploads.

#include "commandrunner.h"
#include "connectioncheck.h"
#include "edmserver.h"
#include "eventsink.h"
#include "linereader.h"
#include "servertls.h"
#include "uploadserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Big enough for a binary_hex line carrying the largest frame a device may send.
const int kMaxCommandLineBytes = 64 << 20;
// Milliseconds quitAfterClosing waits for devices to finish closing before it quits regardless.
const int kQuitGraceMs = 2000;

// Everything readSettings derives from the command line, gathered before any server starts.
struct Settings
{
    ConnectionCheck check;
    EdmServer::Options server;
    QString script;
    QString uploadDir;
    // Empty unless --upload-port is given; with it, the upload server listens, and port 0 lets it
    // pick a free port.
    std::optional<quint16> uploadPort;
};

int fail(const QString& message)
{
    QTextStream(stderr) << "edm-server: " << message << "\n";
    // Exit status 2 for every usage or startup failure, after a message on standard error.
    return 2;
}

void addOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "Device-management server for development and tests. Events are printed on standard "
        "output as JSON lines; command lines are read from standard input."));
    parser->addHelpOption();
    // host, port and stream-dir carry defaults, so parser.value returns text for them even when
    // they are not set.
    parser->addOptions({
        { "host", "Address to listen on (default 127.0.0.1).", "address", "127.0.0.1" },
        { "port", "WebSocket port; 0 picks a free one (default).", "port", "0" },
        { "cert", "Server certificate (PEM); with --key serves wss://.", "file" },
        { "key", "Private key of the server certificate (PEM).", "file" },
        { "ca", "CA certificate (PEM) that must have issued client certificates.", "file" },
        { "require-client-cert", "Demand and verify a client certificate (needs --ca)." },
        { "key-file", "The devices' edm.key; without it checksums are plain SHA-256.", "file" },
        { "expect-mac", "Accept only this MAC.", "mac" },
        { "expect-serial", "Accept only this serial number.", "serial" },
        { "no-answer", "Do not acknowledge the devices' reports." },
        { "payload", "b64: ask each device for the lossless envelope (payloads in base64).",
            "encoding" },
        { "stream-dir", "Directory of the <tag>.bin stream files (default: current).", "dir", "." },
        { "script", "Command lines to run before those of standard input.", "file" },
        { "upload-port", "Also serve HTTP uploads on this port; 0 picks a free one.", "port" },
        { "upload-dir", "Directory of the uploaded files (default: the stream dir).", "dir" },
    });
}

bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    // toUInt fails on text that is not a number; the range check refuses values such as 70000 that
    // the cast would wrap. The port is written before the check, so callers go by the result only.
    const uint value = text.toUInt(&ok);
    *port = quint16(value);
    return ok && value <= 65535;
}

QString usableDir(const QString& path)
{
    // The directory is created together with any missing parents, and its absolute path is
    // returned.
    QDir().mkpath(path);
    return QDir(path).absolutePath();
}

bool readKey(const QString& path, std::optional<QByteArray>* key, QString* error)
{
    // Without --key-file the key stays empty, and ConnectionCheck is built without one.
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    *key = file.readAll();
    return true;
}

bool readSettings(const QCommandLineParser& parser, Settings* settings, QString* error)
{
    EdmServer::Options& server = settings->server;
    // QHostAddress parses only numeric addresses, so a host name such as "localhost" gives a null
    // address and is refused.
    server.host = QHostAddress(parser.value("host"));
    if (server.host.isNull()) {
        *error = QStringLiteral("--host is not an IP address");
        return false;
    }
    if (!parsePort(parser.value("port"), &server.port)) {
        *error = QStringLiteral("--port is not a port number");
        return false;
    }
    if (parser.isSet("upload-port")) {
        quint16 port = 0;
        if (!parsePort(parser.value("upload-port"), &port)) {
            *error = QStringLiteral("--upload-port is not a port number");
            return false;
        }
        settings->uploadPort = port;
    }
    std::optional<QByteArray> key;
    if (!readKey(parser.value("key-file"), &key, error))
        return false;
    settings->check = ConnectionCheck(key);
    settings->check.expectMac(parser.value("expect-mac"));
    settings->check.expectSerial(parser.value("expect-serial"));
    server.answerReports = !parser.isSet("no-answer");
    // --payload accepts exactly "b64"; once it passes, its presence alone turns on askLossless.
    if (parser.isSet("payload") && parser.value("payload") != QLatin1String("b64")) {
        *error = QStringLiteral("--payload takes b64 only");
        return false;
    }
    server.askLossless = parser.isSet("payload");
    server.streamDir = usableDir(parser.value("stream-dir"));
    // Uploads go to the stream directory unless --upload-dir names another.
    settings->uploadDir
        = parser.isSet("upload-dir") ? usableDir(parser.value("upload-dir")) : server.streamDir;
    settings->script = parser.value("script");
    // --cert and --key must be both set or both unset; TLS is configured only when both are set.
    if (parser.isSet("cert") != parser.isSet("key")) {
        *error = QStringLiteral("--cert and --key go together");
        return false;
    }
    // A demand for client certificates needs a TLS server; --ca itself is not checked here and is
    // passed on as given.
    if (parser.isSet("require-client-cert") && !parser.isSet("cert")) {
        *error = QStringLiteral("--require-client-cert needs --cert and --key");
        return false;
    }
    if (!parser.isSet("cert"))
        return true;
    // ServerTls fills error on failure, and the empty optional then makes readSettings fail with
    // that message.
    server.tls
        = ServerTls::configuration({ parser.value("cert"), parser.value("key"), parser.value("ca"),
                                       parser.isSet("require-client-cert") },
            error);
    return server.tls.has_value();
}

bool enqueueScript(const QString& path, CommandRunner* runner, QString* error)
{
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    // Split on newlines: a file ending in a newline yields a last empty element, which is queued
    // as well.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines)
        runner->enqueue(line);
    return true;
}

void readStandardInput(CommandRunner* runner)
{
    // F_GETFD fails when descriptor 0 is not open; commands then come from the script only.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1)
        return; // no standard input at all
    // Parented to the runner, so the reader is deleted with it.
    auto* reader = new LineReader(STDIN_FILENO, kMaxCommandLineBytes, runner);
    // Each complete line becomes a queued command; overlong lines are reported through
    // reportDropped instead of run.
    QObject::connect(reader, &LineReader::lineRead, runner, &CommandRunner::enqueue);
    QObject::connect(reader, &LineReader::lineDropped, runner, &CommandRunner::reportDropped);
}

// Says goodbye to the devices, then leaves once they are gone (or after a grace period for
// peers that do not answer the close).
void quitAfterClosing(EdmServer* server, EventSink* sink)
{
    // The quit event is written before any close, so readers see it ahead of the disconnect
    // events.
    sink->write({ { QStringLiteral("event"), QStringLiteral("quit") } });
    // With no device connected there is nothing to wait for.
    if (server->clientCount() == 0) {
        QCoreApplication::quit();
        return;
    }
    // Both the last device leaving and the grace timer lead to quit, and whichever comes first
    // ends the loop. Both are connected before closeAll, so a signal raised while closing is not
    // missed.
    QObject::connect(server, &EdmServer::allClientsGone, qApp, &QCoreApplication::quit);
    QTimer::singleShot(kQuitGraceMs, qApp, &QCoreApplication::quit);
    server->closeAll(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server quits"));
}

// The port is converted to int for the JSON value.
QJsonObject listening(const QString& name, quint16 port)
{
    return { { QStringLiteral("event"), name }, { QStringLiteral("port"), int(port) } };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    addOptions(&parser);
    // process handles --help and option errors itself and exits the program in those cases.
    parser.process(app);
    // The server takes no positional arguments, so any leftover word is an error.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());

    Settings settings;
    QString error;
    if (!readSettings(parser, &settings, &error))
        return fail(error);

    EventSink sink;
    EdmServer server(settings.check, settings.server, &sink);
    // The event is written only after listen, so port() reports the real port when 0 was asked
    // for.
    if (!server.listen())
        return fail(QStringLiteral("cannot listen: ") + server.errorString());
    QJsonObject event = listening(QStringLiteral("listening"), server.port());
    event.insert(QStringLiteral("scheme"), server.scheme());
    sink.write(event);

    // The upload server always exists but listens only with --upload-port, on the same host as the
    // WebSocket server.
    UploadServer uploads(settings.uploadDir, &sink);
    if (settings.uploadPort) {
        if (!uploads.listen(settings.server.host, *settings.uploadPort))
            return fail(QStringLiteral("cannot listen for uploads: ") + uploads.errorString());
        sink.write(listening(QStringLiteral("upload_listening"), uploads.port()));
    }

    CommandRunner runner(&server, &sink);
    // A quit command does not end the loop at once: the devices are closed first.
    QObject::connect(&runner, &CommandRunner::quitRequested, &app,
        [&server, &sink] { quitAfterClosing(&server, &sink); });
    // Script lines are queued before standard input is attached, so they run first.
    if (!enqueueScript(settings.script, &runner, &error))
        return fail(error);
    readStandardInput(&runner);
    return app.exec();
}
