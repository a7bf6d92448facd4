#include "connection/capturecommand.h"

#include <QProcess>

QString CaptureCommand::build(const QString& command, quint16 peerPort, const QString& peerAddress,
    const QList<Interface>& interfaces)
{
    // The filter ends the action's expression ("... not port 22"), so these terms extend it.
    QString result = command
        + QStringLiteral(" and not dst port %1 and not dst host %2").arg(peerPort).arg(peerAddress);
    for (const Interface& iface : interfaces) {
        if (iface.flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        // The line is split again into arguments: a name that would not come out of that as
        // itself (a quote in it; the kernel takes almost any character) is left out.
        if (QProcess::splitCommand(iface.name) != QStringList { iface.name })
            continue;
        if (iface.flags.testFlag(QNetworkInterface::IsUp)
            && iface.flags.testFlag(QNetworkInterface::IsRunning))
            result += " -i " + iface.name;
    }
    return result;
}
