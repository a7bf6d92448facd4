#include "connection/socketwatch.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

SocketWatch::SocketWatch(QWebSocket* socket)
    : m_socket(socket)
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(kHandshakeMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        exceed(QStringLiteral("no handshake within %1 s of the TCP connection")
                   .arg(kHandshakeMs / 1000));
    });
}

void SocketWatch::beforeOpen()
{
    m_socket->setReadBufferSize(kHandshakeBytes);
}

void SocketWatch::afterOpen()
{
    if (m_tcp)
        m_tcp->disconnect(this);
    m_deadline.stop();
    m_handshaking = true;
    m_unsentReported = false;
    m_baseline = -1;
    // An earlier socket may still be among the children until its deferred deletion; the new
    // one was made last.
    const QList<QTcpSocket*> sockets
        = m_socket->findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    m_tcp = sockets.isEmpty() ? nullptr : sockets.last();
    if (!m_tcp) {
        // Without the socket, the time bound runs from the open.
        m_deadline.start();
        return;
    }
    connect(m_tcp, &QAbstractSocket::connected, this, &SocketWatch::onTcpConnected);
    connect(m_tcp, &QIODevice::readyRead, this, &SocketWatch::onData);
    if (auto* tls = qobject_cast<QSslSocket*>(m_tcp.data()))
        connect(tls, &QSslSocket::encrypted, this, &SocketWatch::onEncrypted);
}

void SocketWatch::handshakeDone()
{
    m_handshaking = false;
    m_deadline.stop();
    m_socket->setReadBufferSize(0);
}

void SocketWatch::stopTakingIn()
{
    m_handshaking = false;
    m_deadline.stop();
    m_socket->setReadBufferSize(1);
}

void SocketWatch::onTcpConnected()
{
    // Nagle's algorithm holds back the last segment of a large answer until the server's delayed
    // ACK comes (some 40 ms each time); every frame is written whole, so nothing is gained by it.
    m_tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!m_handshaking)
        return;
    m_deadline.start();
    // For wss the HTTP answer begins after the TLS handshake, which OpenSSL bounds itself.
    if (!qobject_cast<QSslSocket*>(m_tcp.data()))
        m_baseline = bytesReceived();
}

void SocketWatch::onEncrypted()
{
    if (m_handshaking)
        m_baseline = bytesReceived();
}

void SocketWatch::onData()
{
    // Runs after QWebSocket has taken in what came, and queued its pongs.
    if (!m_handshaking) {
        checkUnsent();
        return;
    }
    if (m_baseline < 0)
        return;
    const qint64 received = bytesReceived();
    if (received >= 0 && received - m_baseline > kHandshakeBytes)
        exceed(QStringLiteral("the server's answer to the upgrade passed %1 bytes without ending")
                   .arg(kHandshakeBytes));
}

qint64 SocketWatch::bytesReceived() const
{
    if (!m_tcp)
        return -1;
    const int fd = int(m_tcp->socketDescriptor());
    tcp_info info {};
    socklen_t length = sizeof info;
    // Kernels before 4.1 do not fill the count in; the time bound still holds there.
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    return qint64(info.tcpi_bytes_received);
}

void SocketWatch::exceed(const QString& why)
{
    if (!m_handshaking)
        return;
    m_handshaking = false;
    m_deadline.stop();
    emit handshakeExceeded(why);
}

qint64 SocketWatch::unsent() const
{
    qint64 bytes = m_socket->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(m_tcp.data()))
        bytes += tls->encryptedBytesToWrite();
    return bytes;
}

void SocketWatch::checkUnsent()
{
    if (m_unsentReported)
        return;
    const qint64 bytes = unsent();
    if (bytes <= kMaxUnsentBytes)
        return;
    m_unsentReported = true;
    emit unsentExceeded(bytes);
}
