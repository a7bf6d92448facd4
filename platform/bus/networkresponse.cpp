/*
 * Marshals NetWorkResponse to and from the D-Bus structure "(iiuis)" and registers the type with
 * Qt and with D-Bus.
 */
#include "platform/bus/networkresponse.h"

#include <QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& argument, const NetWorkResponse& response)
{
    argument.beginStructure();
    argument << qint32(response.m_serverType) << qint32(response.m_event) << quint32(response.m_seq)
             << qint32(response.m_status) << response.m_data;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NetWorkResponse& response)
{
    qint32 server = 0, event = 0, status = 0;
    quint32 seq = 0;
    argument.beginStructure();
    // The order must match operator<<: unlike the request, there is no operation and no reserved
    // field.
    argument >> server >> event >> seq >> status >> response.m_data;
    argument.endStructure();
    // Integers are cast back to enums without a range check, so unknown values pass through as
    // they are.
    response.m_serverType = ServerType(server);
    response.m_event = ReqEvent(event);
    response.m_seq = seq;
    response.m_status = status;
    return argument;
}

void registerDBusNetWorkResponse()
{
    qRegisterMetaType<NetWorkResponse>("NetWorkResponse");
    qDBusRegisterMetaType<NetWorkResponse>();
}
