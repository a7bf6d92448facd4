// The raw side of bench/run_streams: binary frames sent straight from a QWebSocket in a loop, the
// most a sender can put through the same socket and server. Frames are the 8-byte tag followed by
// `chunk` bytes; like the agent's task service, it keeps at most four frames unsent, counting
// down on bytesWritten, so that the loop measures the socket and not Qt's buffer growing.
//
//     bench_streamsender URL SECONDS CHUNK_BYTES TAG
//
// Connects, sends for SECONDS and prints the bytes it sent.

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: bench_streamsender URL SECONDS CHUNK_BYTES TAG\n");
        return 2;
    }
    const QUrl url(args[1]);
    const int seconds = args[2].toInt();
    const int chunk = args[3].toInt();
    const QByteArray frame = args[4].toLatin1().left(8) + QByteArray(chunk, '\0');
    const qint64 maxUnsent = 4 * qint64(frame.size());

    QWebSocket socket;
    qint64 unsent = 0;
    qint64 sent = 0;
    bool running = false;
    const auto fill = [&] {
        while (running && unsent < maxUnsent) {
            socket.sendBinaryMessage(frame);
            unsent += frame.size();
            sent += frame.size();
        }
    };
    QObject::connect(&socket, &QWebSocket::bytesWritten, [&](qint64 bytes) {
        unsent = qMax<qint64>(0, unsent - bytes);
        fill();
    });
    QObject::connect(&socket, &QWebSocket::connected, [&] {
        running = true;
        fill();
        QTimer::singleShot(seconds * 1000, [&] {
            running = false;
            std::printf("%lld\n", static_cast<long long>(sent));
            std::fflush(stdout);
            socket.close();
            app.quit();
        });
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] {
        if (running) {
            std::fprintf(
                stderr, "bench_streamsender: disconnected: %s\n", qPrintable(socket.closeReason()));
            app.exit(1);
        }
    });
    socket.open(url);
    return app.exec();
}
