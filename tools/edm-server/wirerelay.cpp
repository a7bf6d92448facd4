#include "wirerelay.h"

#include <QTcpSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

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
    m_deviceCopy = ::fcntl(int(m_device->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    connect(m_device, &QTcpSocket::disconnected, this, &WireRelay::onSideGone);
    connect(m_loopback, &QTcpSocket::connected, this, &WireRelay::onLoopbackConnected);
    connect(m_loopback, &QTcpSocket::readyRead, this, &WireRelay::fromListener);
    connect(m_loopback, &QTcpSocket::disconnected, this, &WireRelay::onSideGone);
    connect(m_loopback, &QTcpSocket::errorOccurred, this, &WireRelay::onSideGone);
    m_loopback->connectToHost(listener, listenerPort);
}

WireRelay::~WireRelay()
{
    releaseDevice();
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
    if (m_stopped || !m_device->isOpen())
        return;
    pass(m_device->readAll());
}

void WireRelay::pass(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_tapping)
        m_tap->feed(bytes);
    if (m_loopback->state() == QAbstractSocket::ConnectedState)
        m_loopback->write(bytes);
    else
        m_waiting += bytes;
}

// A device that closes while data is still coming its way resets the connection. Qt learns of it
// from a failed write and closes its descriptor at once, without reading what the device sent
// last: its close frame. The kernel keeps those bytes for the second descriptor; they are read
// here, once Qt is done with the socket.
void WireRelay::drainDevice()
{
    fromDevice();
    if (m_deviceCopy < 0 || m_stopped)
        return;
    char chunk[64 * 1024];
    ssize_t got = 0;
    while ((got = ::recv(m_deviceCopy, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        pass(QByteArray(chunk, int(got)));
}

// Only when the second descriptor goes does the device see its connection end.
void WireRelay::releaseDevice()
{
    if (m_deviceCopy < 0)
        return;
    ::close(m_deviceCopy);
    m_deviceCopy = -1;
}

void WireRelay::fromListener()
{
    const QByteArray bytes = m_loopback->readAll();
    if (!m_device->isOpen())
        return; // the device is gone; what was meant for it goes nowhere
    m_device->write(bytes);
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
    if (m_device->state() == QAbstractSocket::UnconnectedState && m_deviceCopy >= 0) {
        drainDevice();
        releaseDevice();
    }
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
