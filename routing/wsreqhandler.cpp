/*
 * Serves device-management requests: the invoke table maps request names to handler methods, and
 * invokeMethod decodes the payload, runs the method under a TracedMessage and a ConnectionScope,
 * then serialises the result. The answer goes back with the originating connection, both as text
 * and as raw bytes. Settings calls go through SettingsService, and the account query pauses with
 * Shutdown::sleepFor so that a stop ends its retries. Every trace line prints the masked texts of
 * the TracedMessage, not the raw request.
 */
#include "routing/wsreqhandler.h"

#include "platform/bus/settingsservice.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/messaging/connectionscope.h"
#include "proto/protofactory.h"
#include "routing/accountlist.h"
#include "routing/tracedmessage.h"

#include <QJsonArray>
#include <QStringList>

using handlersupport::row;

const std::map<std::string, HandlerMethod> WSReqHandler::_wsreq_invoke_map = {
    row("SetSettingsReq", &WSReqHandler::OnMsgSetSettingsReq),
    row("GetSettingsReq", &WSReqHandler::OnMsgGetSettingsReq),
    row("GetAccountRegStatusReq", &WSReqHandler::OnMsgGetAccountRegStatusReq),
    row("ActionReq", &WSReqHandler::OnMsgActionReq),
};

WSReqHandler::WSReqHandler()
    : MessageHandler("wsreq")
{ }

bool WSReqHandler::canHandle(const MsgObj& msg)
{
    return _wsreq_invoke_map.count(msg.name) != 0;
}

void WSReqHandler::invokeMethod(MsgObj&& msg)
{
    const auto method = _wsreq_invoke_map.find(msg.name);
    qCDebug(orvTrace) << "invokeMethod"
                      << "msg name=" << QString::fromStdString(msg.name);
    if (method == _wsreq_invoke_map.end())
        return;
    const auto pair = ProtoFactory::_msg_pair_map.find(msg.name);
    if (pair == ProtoFactory::_msg_pair_map.end())
        return;

    const QJsonObject req
        = ProtoFactory::parseDataToObj(msg.name, handlersupport::payloadOf(msg.args));
    // Made after decoding and kept until invokeMethod returns, so the handler method's own trace
    // lines reach it through TracedMessage::current() on this thread.
    TracedMessage traced(msg.name, msg.args, req);
    qCDebug(orvTrace) << "req=" << traced.requestText();
    qCDebug(orvTrace) << "msg args first=" << traced.payload();

    // Held only around the handler call, carrying the connection of the message being handled.
    const ConnectionScope scope(msg.connection);
    const QJsonObject ret = handlersupport::callSafely(method->second, msg.name, req, msg.args);
    // Recorded before tracing so that answerText() prints the masked result; this does nothing
    // while traces are off.
    traced.setAnswer(ret);
    qCDebug(orvTrace) << "ret=" << traced.answerText();
    qCDebug(orvTrace) << "msg args=" << traced.arguments();
    if (ret.isEmpty())
        return;

    const std::string& answer = pair->second;
    const std::string bytes = ProtoFactory::SerializeDataToString(answer, ret);
    // The raw bytes travel alongside the text, so the lossless form does not depend on the text
    // surviving UTF-8, and msg.connection routes the answer to the connection the request came
    // from.
    if (!bytes.empty())
        emit sendTextMsg(handlersupport::headerFor(answer), QString::fromStdString(answer),
            handlersupport::payloadText(bytes), msg.connection, QByteArray::fromStdString(bytes));
}

QJsonObject WSReqHandler::OnMsgGetSettingsReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgGetSettingsReq"
                      << ":" << TracedMessage::current().requestText();
    orvDebug(QStringLiteral("OnMsgGetSettingsReq"));

    QStringList names;
    for (const QVariant& name : req.value(QLatin1String("names")).toArray().toVariantList())
        names << name.toString();
    // When ok is false, the values are ignored and the answer carries an empty values object.
    const SettingsService::Values values = SettingsService(PeerCall::relayOf(this)).get(names);

    QJsonObject result;
    if (req.contains(QLatin1String("seq")))
        result.insert(QStringLiteral("seq"), req.value(QLatin1String("seq")));
    // An error reply, or one without a name-to-value map, answers with no values.
    result.insert(QStringLiteral("values"),
        values.ok ? QJsonObject::fromVariantMap(values.values) : QJsonObject());
    return result;
}

QJsonObject WSReqHandler::OnMsgSetSettingsReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgSetSettingsReq"
                      << ":" << TracedMessage::current().requestText();
    orvDebug(QStringLiteral("OnMsgSetSettingsReq"));

    const QVariantMap values = req.value(QLatin1String("values")).toObject().toVariantMap();
    // The server learns whether the request was handed on: 1 when the call itself failed (an
    // error reply, no answer in time, no service), 0 otherwise. The service's verdict on each
    // setting comes back, if at all, as a settings change.
    const bool handedOn = SettingsService(PeerCall::relayOf(this)).set(values).ok;
    // For example, a call that times out gives ok false and so result 1; any reply that is not an
    // error gives 0, whatever the service did with each setting.
    QJsonObject result { { QStringLiteral("result"), handedOn ? 0 : 1 } };
    if (req.contains(QLatin1String("seq")))
        result.insert(QStringLiteral("seq"), req.value(QLatin1String("seq")));
    return result;
}

QJsonObject WSReqHandler::OnMsgGetAccountRegStatusReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgGetAccountRegStatusReq"
                      << ":" << TracedMessage::current().request();
    orvDebug(QStringLiteral("OnMsgGetAccountRegStatusReq"));

    // The count is this request's own: a request never inherits the failures of another.
    AccountList accounts;
    for (int query = 0; query < handlersupport::kQueryRetries; ++query) {
        accounts = AccountList::query(this);
        if (!accounts.failed())
            break;
        orvDebug(QStringLiteral("OnMsgGetAccountRegStatusReq sipua reply error, retry"));
        // Returns false once shutdown is announced. The loop then stops retrying and answers with
        // the statuses of the last failed query, which lets the bus reader finish within the stop
        // bound.
        if (!Shutdown::sleepFor(handlersupport::kQueryPause))
            break;
    }

    QJsonObject answer;
    if (req.contains(QLatin1String("seq")))
        answer.insert(QStringLiteral("seq"), req.value(QLatin1String("seq")));
    answer.insert(QStringLiteral("regStatus"),
        accounts.statusTable(req.value(QLatin1String("accountIndex")).toArray()));
    return answer;
}

QJsonObject WSReqHandler::OnMsgActionReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgActionReq"
                      << ":" << TracedMessage::current().request();
    // The action needs a valid type and request before any signal is connected; a refused action
    // answers through response(), and a missing type reads as 0.
    DoEdmAction action(EdmActionType(req.value(QLatin1String("actionType")).toInt(0)), req);
    if (!action.validate())
        return action.response(action.lastErrCode());
    connect(
        &action, &DoEdmAction::sendDbus, this, &WSReqHandler::onEdmSendDbus, Qt::DirectConnection);
    relayStreams(&action);
    return action.execute();
}

void WSReqHandler::relayStreams(DoEdmAction* action)
{
    connect(action, &DoEdmAction::startCapture, this, &WSReqHandler::onEdmStartCapture,
        Qt::DirectConnection);
    connect(action, &DoEdmAction::stopCapture, this, &WSReqHandler::onEdmStopCapture,
        Qt::DirectConnection);
    connect(
        action, &DoEdmAction::startPing, this, &WSReqHandler::onEdmStartPing, Qt::DirectConnection);
    connect(
        action, &DoEdmAction::stopPing, this, &WSReqHandler::onEdmStopPing, Qt::DirectConnection);
    connect(action, &DoEdmAction::startTraceroute, this, &WSReqHandler::onEdmStartTraceroute,
        Qt::DirectConnection);
    connect(action, &DoEdmAction::stopTraceroute, this, &WSReqHandler::onEdmStopTraceroute,
        Qt::DirectConnection);
    connect(action, &DoEdmAction::startSyslog, this, &WSReqHandler::onEdmStartSyslog,
        Qt::DirectConnection);
    connect(action, &DoEdmAction::stopSyslog, this, &WSReqHandler::onEdmStopSyslog,
        Qt::DirectConnection);
}

void WSReqHandler::onEdmSendDbus(QString module, QString func, QList<QVariant> args, bool sync,
    std::shared_ptr<QDBusMessage> reply)
{
    emit sendDbus(module, func, args, sync, reply);
}

void WSReqHandler::onEdmStartCapture(QString cmd)
{
    emit startCapture(cmd);
}

void WSReqHandler::onEdmStopCapture()
{
    emit stopCapture();
}

void WSReqHandler::onEdmStartPing(QString cmd)
{
    emit startPing(cmd);
}

void WSReqHandler::onEdmStopPing()
{
    emit stopPing();
}

void WSReqHandler::onEdmStartTraceroute(QString cmd)
{
    emit startTraceroute(cmd);
}

void WSReqHandler::onEdmStopTraceroute()
{
    emit stopTraceroute();
}

void WSReqHandler::onEdmStartSyslog(QString cmd)
{
    emit startSyslog(cmd);
}

void WSReqHandler::onEdmStopSyslog()
{
    emit stopSyslog();
}
