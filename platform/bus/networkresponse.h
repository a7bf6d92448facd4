/*
 * Holds one answer to a NetWorkRequest as a value that is read only through its getters. It is
 * built by the constructor or filled by the D-Bus extraction operator, which as a friend writes
 * the private fields directly. Q_DECLARE_METATYPE and registerDBusNetWorkResponse let it travel in
 * QVariant and in D-Bus messages. Its sequence number has the same unsigned 32-bit type as the
 * request's.
 */
#pragma once

#include "platform/bus/networkrequest.h"

#include <QDBusArgument>
#include <QMetaType>
#include <QString>

#include <cstdint>

// The answer to a NetWorkRequest: "(iiuis)": server type, request event, sequence number,
// HTTP status and body.
class NetWorkResponse
{
public:
    NetWorkResponse() = default;
    NetWorkResponse(
        ServerType server, ReqEvent event, uint32_t seq, int status, const QString& data)
        : m_serverType(server)
        , m_event(event)
        , m_seq(seq)
        , m_status(status)
        , m_data(data)
    { }

    ServerType getServerType() const { return m_serverType; }
    ReqEvent getReqEvent() const { return m_event; }
    uint32_t getSeq() const { return m_seq; }
    int getStatus() const { return m_status; }
    QString getData() const { return m_data; }

private:
    friend QDBusArgument& operator<<(QDBusArgument&, const NetWorkResponse&);
    friend const QDBusArgument& operator>>(const QDBusArgument&, NetWorkResponse&);

    ServerType m_serverType = SERVER_NONE;
    ReqEvent m_event = REQ_EVENT_NONE;
    uint32_t m_seq = 0;
    // The HTTP status as sent; it is 0 in a default-constructed response.
    int m_status = 0;
    QString m_data;
};
Q_DECLARE_METATYPE(NetWorkResponse)

QDBusArgument& operator<<(QDBusArgument& argument, const NetWorkResponse& response);
const QDBusArgument& operator>>(const QDBusArgument& argument, NetWorkResponse& response);

void registerDBusNetWorkResponse();
