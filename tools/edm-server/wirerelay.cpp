#include "wirerelay.h"

#include <QTcpSocket>

namespace {

// What a relay that stopped reading still takes from the kernel: nearly nothing, so that the
// device's data piles up in the buffers of the connection, as with a hung server.
constexpr qint64 kStoppedReadBuffer = 4096;

} // namespace

WireRelay::WireRelay(QTcpSocket* device, const QHostAddress& listener, quint16 listenerPort,
    bool tap, QObject* parent)
    : QObject(parent)
    , m_device(device)
    , m_loopback(new QTcpSocket(this))
    , m_devicePeer(
          device->peerAddress().toString() + QLatin1Char(':') + QString::number(device->peerPort()))
    , m_tapping(tap)
{
    m_device->setParent(this);
    connect(m_device, &QTcpSocket::readyRead, this, &WireRelay::fromDevice);
    connect(m_device, &QTcpSocket::disconnected, this, &WireRelay::onSideGone);
    connect(m_loopback, &QTcpSocket::connected, this, &WireRelay::onLoopbackConnected);
    connect(m_loopback, &QTcpSocket::readyRead, this, &WireRelay::fromListener);
    connect(m_loopback, &QTcpSocket::disconnected, this, &WireRelay::onSideGone);
    connect(m_loopback, &QTcpSocket::errorOccurred, this, &WireRelay::onSideGone);
    m_loopback->connectToHost(listener, listenerPort);
}

quint16 WireRelay::loopbackPort() const
{
    return m_loopback->localPort();
}

void WireRelay::stopReading()
{
    m_stopped = true;
    m_device->setReadBufferSize(kStoppedReadBuffer);
}

void WireRelay::fromDevice()
{
    if (m_stopped)
        return;
    const QByteArray bytes = m_device->readAll();
    if (m_tapping)
        m_tap->feed(bytes);
    if (m_loopback->state() == QAbstractSocket::ConnectedState)
        m_loopback->write(bytes);
    else
        m_waiting += bytes;
}

void WireRelay::fromListener()
{
    m_device->write(m_loopback->readAll());
    // Out now, not at the next turn of the event loop: the server may be quitting after this
    // (its goodbye is the last thing a device should get).
    m_device->flush();
}

void WireRelay::onLoopbackConnected()
{
    emit ready();
    if (!m_waiting.isEmpty())
        m_loopback->write(m_waiting);
    m_waiting.clear();
}

// Whichever side goes, the other is closed after what it still has to write; once both are
// down the relay goes too.
void WireRelay::onSideGone()
{
    if (m_device->state() != QAbstractSocket::UnconnectedState) {
        if (m_loopback->bytesAvailable() > 0)
            fromListener();
        m_device->disconnectFromHost();
    }
    if (m_loopback->state() != QAbstractSocket::UnconnectedState) {
        fromDevice();
        m_loopback->disconnectFromHost();
    }
    if (m_device->state() == QAbstractSocket::UnconnectedState
        && m_loopback->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}
