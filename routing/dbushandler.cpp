#include "routing/dbushandler.h"

#include "platform/config/configmgr.h"
#include "platform/core/orvlogger.h"
#include "proto/protofactory.h"
#include "routing/tracedmessage.h"

using handlersupport::row;

namespace {

bool edmEnabled()
{
    // Absent reads as the null default; present is true unless empty, "0" or "false".
    const QString text = factory::getInstance<ConfigMgr>()->get<QString>("EdmEnable", QString());
    return !(
        text.isEmpty() || text == QLatin1String("0") || text.toLower() == QLatin1String("false"));
}

} // namespace

const std::map<std::string, HandlerMethod> DbusHandler::_dbusreq_invoke_map = {
    row("StartReportCallInfo", &DbusHandler::OnMsgStartReportCallInfo),
};

DbusHandler::DbusHandler()
    : MessageHandler("dbusreq")
{ }

bool DbusHandler::canHandle(const MsgObj& msg)
{
    return edmEnabled() && _dbusreq_invoke_map.count(msg.name) != 0;
}

void DbusHandler::invokeMethod(MsgObj&& msg)
{
    const auto method = _dbusreq_invoke_map.find(msg.name);
    qCDebug(orvTrace) << "invokeMethod"
                      << "msg name=" << QString::fromStdString(msg.name);
    if (method == _dbusreq_invoke_map.end())
        return;
    const auto pair = ProtoFactory::_msg_pair_map.find(msg.name);
    if (pair == ProtoFactory::_msg_pair_map.end())
        return;
    const std::string& answer = pair->second;
    qCDebug(orvTrace) << "msg pair map val=" << QString::fromStdString(answer);

    // Triggers are no schema messages, so this decodes to nothing: the methods work from args.
    const QJsonObject req
        = ProtoFactory::parseDataToObj(msg.name, handlersupport::payloadOf(msg.args));
    TracedMessage traced(msg.name, msg.args, req);
    const handlersupport::ConnectionScope scope(msg.connection);
    const QJsonObject ret = handlersupport::callSafely(method->second, msg.name, req, msg.args);
    if (ret.isEmpty())
        return;

    const std::string bytes = ProtoFactory::SerializeDataToString(answer, ret);
    if (bytes.empty()) {
        qCDebug(orvTrace) << "invokeMethod"
                          << "data is empty!";
        return;
    }
    traced.setAnswerBytes(answer, bytes);
    qCDebug(orvTrace) << "invokeMethod"
                      << "data=" << traced.answerPayload();
    emit sendTextMsg(handlersupport::headerFor(answer), QString::fromStdString(answer),
        handlersupport::payloadText(answer, bytes), msg.connection);
}

QJsonObject DbusHandler::OnMsgStartReportCallInfo(const QJsonObject&, const QVariantList&)
{
    return QJsonObject();
}
