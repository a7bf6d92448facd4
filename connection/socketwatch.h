#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QTcpSocket;
class QWebSocket;

// Bounds on what the server can make the agent hold on its socket, which QWebSocket does not
// bound itself:
//
// - The opening handshake. Qt reads the server's answer to the upgrade line by line and keeps
//   every header, so an answer that never ends, or one of millions of header lines, grows the
//   agent until the attempt times out. During the handshake the socket's read buffer is small,
//   the bytes the server has sent since the TCP connection (after TLS, for wss) are counted by
//   the kernel (TCP_INFO) and may not pass kHandshakeBytes, and the handshake must be over
//   kHandshakeMs after the TCP connection came up.
// - The output waiting to be written. Qt answers every ping with a pong and queues whatever is
//   sent, with no end, for a server that does not read. What waits may not pass kMaxUnsentBytes;
//   it is looked at after every send and whenever the server's data has been taken in (that is
//   when pongs are queued).
//
// QWebSocket 5.15 makes its TCP socket (a QSslSocket for wss) a child object of itself when it
// opens; that socket is what is watched, and it gets TCP_NODELAY when it connects (Qt WebSockets
// 5.15 has no option for it). Where none is found, only the handshake's time bound holds.
//
// Main thread, like the QWebSocket it watches.
class SocketWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kHandshakeBytes = 16 * 1024;
    static constexpr int kHandshakeMs = 10000;
    static constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;

    explicit SocketWatch(QWebSocket* socket);

    // Before QWebSocket::open: the small read buffer of the handshake.
    void beforeOpen();
    // After QWebSocket::open: finds the new TCP socket and watches its handshake.
    void afterOpen();
    // At QWebSocket::connected: the handshake's bounds end, the read buffer is unbounded again
    // (a frame is bounded by the socket's frame limit, and must fit whole).
    void handshakeDone();
    // Once the connection is being left: the socket takes in no more than a byte at a time, so a
    // server that floods pings gets no more pongs queued while the close runs out.
    void stopTakingIn();

    // Bytes waiting to be written, TLS records included.
    qint64 unsent() const;
    // Emits unsentExceeded when unsent() is over the bound; once per connection.
    void checkUnsent();

signals:
    void handshakeExceeded(const QString& why);
    void unsentExceeded(qint64 bytes);

private:
    void onTcpConnected();
    void onEncrypted();
    void onData();
    // Bytes the kernel has taken in on the socket; -1 when it cannot tell.
    qint64 bytesReceived() const;
    void exceed(const QString& why);

    QWebSocket* m_socket;
    QPointer<QTcpSocket> m_tcp;
    QTimer m_deadline;
    bool m_handshaking = false;
    bool m_unsentReported = false;
    qint64 m_baseline = -1; // bytesReceived() when the server's HTTP answer can begin
};
