#pragma once

#include <QDBusArgument>
#include <QMetaType>
#include <QString>

#include <string>

enum ServerType : int32_t {
    SERVER_NONE = 0,
    SERVER_META = 1,
    SERVER_BSFT = 2,
    SERVER_RBH = 3,
};

enum Operation : int32_t {
    OP_GET = 0,
    OP_POST = 1,
    OP_PUT = 2,
    OP_DELETE = 3,
    OP_HEAD = 4,
    OP_PATCH = 5,
    OP_CANCEL = 6,
};

enum ReqEvent : int32_t {
    REQ_EVENT_NONE = 0,
};

// An HTTP request handed over by another module. On D-Bus it is the structure "(iiisui)":
// server type, operation, request event, data, sequence number and a reserved int (0).
class NetWorkRequest
{
public:
    NetWorkRequest();
    NetWorkRequest(const NetWorkRequest& other) = default;
    NetWorkRequest& operator=(const NetWorkRequest& other) = default;
    // Draws a fresh random sequence number.
    NetWorkRequest(ReqEvent event, Operation op, const QString& data, ServerType server);

    ServerType getServerType() const { return m_serverType; }
    Operation getOp() const { return m_op; }
    ReqEvent getReqEvent() const { return m_event; }
    QString getData() const { return m_data; }
    uint32_t getSeq() const { return m_seq; }

    // Name of the bus message of a request: "Http_<server>_<event>_<op>".
    static std::string genHash(ServerType server, ReqEvent event, Operation op);

private:
    friend QDBusArgument& operator<<(QDBusArgument&, const NetWorkRequest&);
    friend const QDBusArgument& operator>>(const QDBusArgument&, NetWorkRequest&);

    ServerType m_serverType = SERVER_NONE;
    Operation m_op = OP_GET;
    ReqEvent m_event = REQ_EVENT_NONE;
    QString m_data;
    uint32_t m_seq = 0;
};
Q_DECLARE_METATYPE(NetWorkRequest)

QDBusArgument& operator<<(QDBusArgument& argument, const NetWorkRequest& request);
const QDBusArgument& operator>>(const QDBusArgument& argument, NetWorkRequest& request);

void registerDBusNetWorkRequest();
