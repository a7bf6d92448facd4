#include "connection/capturecommand.h"

QString CaptureCommand::build(const QString& command, quint16 peerPort, const QString& peerAddress,
    const QList<Interface>& interfaces)
{
    // The filter ends the action's expression ("... not port 22"), so these terms extend it.
    QString result = command
        + QStringLiteral(" and not dst port %1 and not dst host %2").arg(peerPort).arg(peerAddress);
    for (const Interface& iface : interfaces) {
        if (iface.flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (iface.flags.testFlag(QNetworkInterface::IsUp)
            && iface.flags.testFlag(QNetworkInterface::IsRunning))
            result += " -i " + iface.name;
    }
    return result;
}
