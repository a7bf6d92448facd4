#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QString>

// The packet-capture command the task service runs: the command of the action, kept off the
// connection's own traffic and limited to the interfaces that are up. Pure: the peer and the
// interfaces come in. Any thread.
class CaptureCommand
{
public:
    struct Interface
    {
        QString name;
        QNetworkInterface::InterfaceFlags flags;
    };

    // `command` + " and not dst port <peerPort> and not dst host <peerAddress>", then " -i <name>"
    // for every interface, in the order given, that is up and running and no loopback.
    static QString build(const QString& command, quint16 peerPort, const QString& peerAddress,
        const QList<Interface>& interfaces);
};
