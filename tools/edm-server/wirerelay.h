#pragma once

#include "frametap.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

class QTcpSocket;

// One device connection on its way to the server's WebSocket listener: the device's TCP socket
// on one side, a loopback connection to the listener on the other, the bytes passed both ways
// unchanged. On the way in a FrameTap reads along (plain ws:// only; TLS bytes say nothing), so
// the server learns the close code as the device wrote it. And it can stop reading the device,
// to play a server that hangs: the device's data then piles up and its pings go unanswered.
//
// Main thread. Deletes itself when both sides are gone.
class WireRelay : public QObject
{
    Q_OBJECT
public:
    // Takes `device` over; `tap` is false when the bytes are TLS.
    WireRelay(QTcpSocket* device, const QHostAddress& listener, quint16 listenerPort, bool tap,
        QObject* parent = nullptr);
    ~WireRelay() override;

    // The local port of the loopback side: the peer port the WebSocket listener sees.
    quint16 loopbackPort() const;
    // The device's address and port, as text.
    QString devicePeer() const { return m_devicePeer; }
    // Shared, so that what it saw outlives the relay (which goes when both sides are gone,
    // possibly before the listener reports the disconnection).
    std::shared_ptr<const FrameTap> tap() const { return m_tap; }
    bool tapping() const { return m_tapping; }

    void stopReading();
    bool stoppedReading() const { return m_stopped; }

signals:
    // The loopback side is connected: loopbackPort() is known.
    void ready();

private:
    void fromDevice();
    void pass(const QByteArray& bytes);
    void drainDevice();
    void releaseDevice();
    void fromListener();
    void onLoopbackConnected();
    void onSideGone();

    QTcpSocket* m_device;
    QTcpSocket* m_loopback;
    QString m_devicePeer;
    QByteArray m_waiting; // device bytes that came before the loopback side was up
    std::shared_ptr<FrameTap> m_tap = std::make_shared<FrameTap>();
    bool m_tapping;
    bool m_stopped = false;
    // A second descriptor of the device's socket: Qt closes its own as soon as a write fails,
    // and with it goes what the device sent last (see drainDevice).
    int m_deviceCopy = -1;
};
