/*
 * Builds, names and marshals NetWorkRequest values for D-Bus. The constructor logs the request and
 * draws a random sequence number. genHash builds the message name from three enum values. The
 * stream operators write and read the fields in the fixed order of "(iiisui)".
 * registerDBusNetWorkRequest makes the type known to Qt and to D-Bus.
 */
#include "platform/bus/networkrequest.h"

#include <QDBusMetaType>
#include <QDebug>

#include <random>

NetWorkRequest::NetWorkRequest() = default;

NetWorkRequest::NetWorkRequest(ReqEvent event, Operation op, const QString& data, ServerType server)
    : m_serverType(server)
    , m_op(op)
    , m_event(event)
    , m_data(data)
{
    qDebug() << "NetWorkRequest() for event:" << event << ",op:" << op << ",data:" << data
             << "server=" << server;
    std::random_device device("default");
    std::mt19937 generator(device());
    // The sequence number is drawn fresh for each request, so requests with the same server, event
    // and operation still differ in it.
    m_seq = uint32_t(generator());
}

std::string NetWorkRequest::genHash(ServerType server, ReqEvent event, Operation op)
{
    // For example, SERVER_META, REQ_EVENT_NONE and OP_POST give "Http_1_0_1".
    return "Http_" + std::to_string(int(server)) + "_" + std::to_string(int(event)) + "_"
        + std::to_string(int(op));
}

QDBusArgument& operator<<(QDBusArgument& argument, const NetWorkRequest& request)
{
    argument.beginStructure();
    argument << qint32(request.m_serverType) << qint32(request.m_op) << qint32(request.m_event)
             << request.m_data << quint32(request.m_seq) << qint32(0);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NetWorkRequest& request)
{
    qint32 server = 0, op = 0, event = 0, reserved = 0;
    quint32 seq = 0;
    argument.beginStructure();
    // The order must match operator<< exactly, or the fields land in the wrong members.
    argument >> server >> op >> event >> request.m_data >> seq >> reserved;
    argument.endStructure();
    request.m_serverType = ServerType(server);
    request.m_op = Operation(op);
    request.m_event = ReqEvent(event);
    request.m_seq = seq;
    return argument;
}

void registerDBusNetWorkRequest()
{
    qRegisterMetaType<NetWorkRequest>("NetWorkRequest");
    qDBusRegisterMetaType<NetWorkRequest>();
}
