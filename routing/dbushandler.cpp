#include "routing/dbushandler.h"

#include "platform/config/configmgr.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/messaging/connectionscope.h"
#include "platform/messaging/msgfactory.h"
#include "proto/protofactory.h"
#include "routing/accountlist.h"
#include "routing/devicereport.h"
#include "routing/regstatusreport.h"
#include "routing/reportid.h"
#include "routing/tracedmessage.h"

#include <optional>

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

std::atomic<uint64_t> DbusHandler::s_withoutAccounts { 0 };

const std::map<std::string, HandlerMethod> DbusHandler::_dbusreq_invoke_map = {
    row("StartReportPhone", &DbusHandler::OnMsgStartReportPhone),
    row("StartReportCallInfo", &DbusHandler::OnMsgStartReportCallInfo),
    row("StartReportRegStatus", &DbusHandler::OnMsgStartReportRegStatus),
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
    const ConnectionScope scope(msg.connection);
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
        handlersupport::payloadText(bytes), msg.connection, QByteArray::fromStdString(bytes));
}

QJsonObject DbusHandler::OnMsgStartReportCallInfo(const QJsonObject&, const QVariantList&)
{
    return QJsonObject();
}

QJsonObject DbusHandler::OnMsgStartReportPhone(const QJsonObject&, const QVariantList& args)
{
    const bool reconnect = args.value(1).toBool();
    // Each report carries its own retry count in its trigger, so two reports (a quick reconnect
    // while one still retries) never use up each other's retries, and a report that once
    // succeeded leaves nothing behind for the next one. The retry belongs to the connection of
    // this trigger (ConnectionScope): it is never sent on a later one.
    int retries = args.value(2).toInt();
    AccountList accounts = AccountList::query(this);
    while (accounts.failed()) {
        orvDebug(QStringLiteral("OnMsgStartReportPhone sipua reply error"));
        if (retries >= handlersupport::kQueryRetries)
            break;
        // A stopping agent sends no report and tries no more.
        if (!Shutdown::sleepFor(handlersupport::kQueryPause))
            return QJsonObject();
        ++retries;
        if (factory::getInstance<MsgFactory>()->sendMsg(
                MsgObj(0, "StartReportPhone", { QString(), reconnect, retries }, -1), "")
            != MsgFactory::kBusFull)
            return QJsonObject();
        // The bus this thread serves is full, and the report must not be lost: it asks again
        // itself.
        orvWarning(QStringLiteral("the retry of the device report could not be posted; asking "
                                  "the SIP user agent again now"));
        accounts = AccountList::query(this);
    }
    // Told apart so that the accounts can follow when the user agent comes up later.
    const uint64_t connection = ConnectionScope::current();
    uint64_t missing = connection;
    if (accounts.failed())
        s_withoutAccounts = connection;
    else
        s_withoutAccounts.compare_exchange_strong(missing, 0);
    return DeviceReport::build(accounts, reconnect, ReportId::draw());
}

QJsonObject DbusHandler::OnMsgStartReportRegStatus(const QJsonObject&, const QVariantList& args)
{
    orvDebug(QStringLiteral("OnMsgStartReportRegStatus"));
    const QString id = ReportId::draw();
    const std::optional<RegStatusReport::Event> event = RegStatusReport::eventOf(args);
    return event ? RegStatusReport::build(*event, id) : QJsonObject();
}
