// The raw WebSocket baseline of the round-trip benchmark: connects to the URL given and sends
// every text frame back unchanged, on the main thread, with nothing else in between.
//
//   bench_echo_peer ws://127.0.0.1:PORT/echo
#include <QCoreApplication>
#include <QUrl>
#include <QWebSocket>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QWebSocket socket;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
        [&socket](const QString& text) { socket.sendTextMessage(text); });
    QObject::connect(&socket, &QWebSocket::disconnected, &app, &QCoreApplication::quit);
    socket.open(QUrl(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
