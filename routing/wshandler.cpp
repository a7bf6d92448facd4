/*
 * Routes messages by name to handler methods and turns each method's result into an outgoing text
 * message. invokeMethod finds the method in the handler's invoke table and the answer name in
 * ProtoFactory's pair map, then decodes the first argument as the request. It runs the method with
 * exceptions caught, serialises a non-empty result under the answer name and emits sendTextMsg.
 * WSReqHandler serves server requests by calling the settings module and the SIP account list over
 * D-Bus and by relaying action signals. DbusHandler turns local triggers into device and
 * registration reports, and only while EdmEnable is set.
 */
#include "wshandler.h"

#include "accountlist.h"
#include "configmgr.h"
#include "devicereport.h"
#include "factory.h"
#include "msgbusmgr.h"
#include "orvlogger.h"
#include "protofactory.h"
#include "regstatusreport.h"
#include "reportid.h"
#include "secretmask.h"

#include <QDBusReply>
#include <QDebug>
#include <QJsonArray>
#include <QStringList>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace {

// D-Bus module name that the settings requests are sent to through sendDbus.
const char kSettingsModule[] = "SettingsManager";
// Account queries that fail are tried again after this pause, up to this many more times.
constexpr std::chrono::seconds kQueryPause(1);
// With a pause of one second, a request can spend at most three queries and about three seconds of
// sleep on its bus reader.
constexpr int kQueryRetries = 3;

// One row of an invoke table: the method bound to the handler's singleton.
template <class Handler>
std::pair<const std::string, HandlerMethod> row(
    const char* name, QJsonObject (Handler::*method)(const QJsonObject&, const QVariantList&))
{
    // Resolved once, when the static invoke table is built, so every call of the row runs on the
    // same singleton.
    Handler* handler = factory::getInstance<Handler>();
    // The lambda captures the pointer and the member-function pointer by value, which keeps the
    // table row independent of this function's frame.
    return { name, [handler, method](const QJsonObject& req, const QList<QVariant>& args) {
                return (handler->*method)(req, args);
            } };
}

// The envelope carries the name under "req" for requests and reports, "rsp" for answers.
QString headerFor(const std::string& answer)
{
    // Only a trailing "Req" counts. For example, "StatusReq" gives "req", and any name shorter
    // than three characters gives "rsp".
    const bool isRequest = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "Req") == 0;
    return isRequest ? QStringLiteral("req") : QStringLiteral("rsp");
}

// The envelope carries the payload as text, which the server turns back into bytes as UTF-8.
// Bytes that are not UTF-8 (varints of 128 and more, negative numbers) do not survive that;
// they are still sent, as the server expects, but the loss is not silent.
QString payloadText(const std::string& answer, const std::string& bytes)
{
    const QString text = QString::fromStdString(bytes);
    // QString::fromStdString decodes the bytes as UTF-8 and replaces invalid sequences, so
    // re-encoding differs from the raw bytes exactly when some byte was altered. For example, a
    // lone byte 0x80 comes back as the three-byte replacement character.
    if (text.toUtf8() != QByteArray::fromRawData(bytes.data(), int(bytes.size())))
        orvError(QStringLiteral("payload of %1 (%2 bytes) is not valid UTF-8; the server "
                                "receives it altered")
                     .arg(QString::fromStdString(answer))
                     .arg(bytes.size()));
    return text;
}

std::string payloadOf(const QList<QVariant>& args)
{
    // The payload is the first argument as text. With no arguments it is an empty string, which
    // the decoder receives as is.
    return args.isEmpty() ? std::string() : args.first().toString().toStdString();
}

// Handler methods must not let an exception end the bus reader that runs them.
QJsonObject callSafely(const HandlerMethod& method, const std::string& name, const QJsonObject& req,
    const QList<QVariant>& args)
{
    // An empty object is the "no answer" value for invokeMethod, so a failing method is logged and
    // then answered with nothing.
    try {
        return method(req, args);
    } catch (const std::exception& e) {
        orvError(QStringLiteral("handler of %1 failed: %2")
                     .arg(QString::fromStdString(name), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        orvError(QStringLiteral("handler of %1 failed").arg(QString::fromStdString(name)));
    }
    return QJsonObject();
}

bool edmEnabled()
{
    // Absent reads as the null default; present is true unless empty, "0" or "false".
    const QString text = factory::getInstance<ConfigMgr>()->get<QString>("EdmEnable", QString());
    // Case is ignored only for "false". For example, "False" and "0" disable EDM, while "1", "yes"
    // and "off" all enable it.
    return !(
        text.isEmpty() || text == QLatin1String("0") || text.toLower() == QLatin1String("false"));
}

} // namespace

// ---- WSReqHandler -----------------------------------------------------------------------------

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
    // Membership in the invoke table alone decides, so a name listed here but missing from the
    // pair map is accepted and then dropped in invokeMethod.
    return _wsreq_invoke_map.count(msg.name) != 0;
}

void WSReqHandler::invokeMethod(MsgObj&& msg)
{
    const auto method = _wsreq_invoke_map.find(msg.name);
    qCDebug(orvTrace) << "invokeMethod"
                      << "msg name=" << QString::fromStdString(msg.name);
    // Unknown names end here silently, before any decoding.
    if (method == _wsreq_invoke_map.end())
        return;
    const auto pair = ProtoFactory::_msg_pair_map.find(msg.name);
    // Without an answer name there is nothing to serialise into, so the method is not run at all.
    if (pair == ProtoFactory::_msg_pair_map.end())
        return;

    // The request is decoded under the request's own name; the answer is encoded later under the
    // name taken from the pair map.
    const QJsonObject req = ProtoFactory::parseDataToObj(msg.name, payloadOf(msg.args));
    qCDebug(orvTrace) << "req=" << secretmask::masked(req);
    qCDebug(orvTrace) << "msg args first="
                      << secretmask::payload(msg.name,
                             msg.args.isEmpty() ? QString() : msg.args.first().toString());

    // Runs on the bus reader that took the message, so a slow method, such as the account-query
    // retries, holds up only that bus.
    const QJsonObject ret = callSafely(method->second, msg.name, req, msg.args);
    qCDebug(orvTrace) << "ret=" << secretmask::masked(ret);
    qCDebug(orvTrace) << "msg args=" << secretmask::arguments(msg.name, msg.args);
    // An empty result means no reply to send, whether the method chose not to answer or failed.
    if (ret.isEmpty())
        return;

    const std::string& answer = pair->second;
    const std::string bytes = ProtoFactory::SerializeDataToString(answer, ret);
    // An empty serialisation is dropped without a message to the server.
    if (!bytes.empty())
        emit sendTextMsg(
            headerFor(answer), QString::fromStdString(answer), payloadText(answer, bytes));
}

QJsonObject WSReqHandler::OnMsgGetSettingsReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgGetSettingsReq"
                      << ":" << secretmask::masked(req);
    orvDebug(QStringLiteral("OnMsgGetSettingsReq"));

    QStringList names;
    for (const QVariant& name : req.value(QLatin1String("names")).toArray().toVariantList())
        names << name.toString();
    // Shared with the module that fills it in; it is read right after the emit, which relies on
    // the synchronous (true) call and the direct connection.
    auto reply = std::make_shared<QDBusMessage>();
    emit sendDbus(kSettingsModule, "getSettingsValues", { names }, true, reply);

    QJsonObject result;
    // The sequence number is echoed only when the request carried one, so the server can match the
    // answer to its request.
    if (req.contains(QLatin1String("seq")))
        result.insert(QStringLiteral("seq"), req.value(QLatin1String("seq")));
    // An error reply, or one without a name-to-value map, answers with no values.
    const QDBusReply<QVariantMap> values(*reply);
    // QDBusReply is valid only for a non-error reply whose first argument converts to a
    // QVariantMap; anything else becomes an empty values object.
    result.insert(QStringLiteral("values"),
        QJsonObject::fromVariantMap(values.isValid() ? values.value() : QVariantMap()));
    return result;
}

QJsonObject WSReqHandler::OnMsgSetSettingsReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgSetSettingsReq"
                      << ":" << secretmask::masked(req);
    orvDebug(QStringLiteral("OnMsgSetSettingsReq"));

    // A missing or non-object "values" becomes an empty map, which is still sent on to the module.
    const QVariantMap values = req.value(QLatin1String("values")).toObject().toVariantMap();
    auto reply = std::make_shared<QDBusMessage>();
    emit sendDbus(kSettingsModule, "setSettingsBatch", { values }, true, reply);

    // The server learns only that the request was handed on; the service's verdict on each
    // setting comes back, if at all, as a settings change.
    QJsonObject result { { QStringLiteral("result"), 0 } };
    if (req.contains(QLatin1String("seq")))
        result.insert(QStringLiteral("seq"), req.value(QLatin1String("seq")));
    return result;
}

QJsonObject WSReqHandler::OnMsgGetAccountRegStatusReq(const QJsonObject& req, const QVariantList&)
{
    qCDebug(orvTrace) << "OnMsgGetAccountRegStatusReq"
                      << ":" << secretmask::masked(req);
    orvDebug(QStringLiteral("OnMsgGetAccountRegStatusReq"));

    // The count is this request's own: a request never inherits the failures of another.
    AccountList accounts;
    for (int query = 0; query < kQueryRetries; ++query) {
        accounts = AccountList::query(this);
        if (!accounts.failed())
            break;
        orvDebug(QStringLiteral("OnMsgGetAccountRegStatusReq sipua reply error, retry"));
        std::this_thread::sleep_for(kQueryPause);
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
                      << ":" << secretmask::masked(req);
    // A missing or non-numeric "actionType" reads as 0.
    DoEdmAction action(EdmActionType(req.value(QLatin1String("actionType")).toInt(0)), req);
    // A request that fails validation is answered with its error code before any signal is
    // connected, so it cannot start or stop any stream.
    if (!action.validate())
        return action.response(action.lastErrCode());
    // The action lives on this stack frame, so its connections end when it is destroyed at return;
    // direct connections make each relay run inside execute() on this thread.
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

// Plain relays: each one re-emits the action's signal from the handler, where the connection and
// the module are connected.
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

// ---- DbusHandler
// ------------------------------------------------------------------------------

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
    // The configuration is read for every message, so changing EdmEnable takes effect on the next
    // trigger without a restart.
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
    const QJsonObject req = ProtoFactory::parseDataToObj(msg.name, payloadOf(msg.args));
    // Trigger arguments keep the layout that the methods read: index 0 is the payload slot, and
    // the values that follow are the trigger's own.
    const QJsonObject ret = callSafely(method->second, msg.name, req, msg.args);
    if (ret.isEmpty())
        return;

    const std::string bytes = ProtoFactory::SerializeDataToString(answer, ret);
    // Unlike the request path, an empty serialisation is traced here before it is dropped.
    if (bytes.empty()) {
        qCDebug(orvTrace) << "invokeMethod"
                          << "data is empty!";
        return;
    }
    qCDebug(orvTrace) << "invokeMethod"
                      << "data=" << secretmask::payload(answer, bytes);
    emit sendTextMsg(headerFor(answer), QString::fromStdString(answer), payloadText(answer, bytes));
}

QJsonObject DbusHandler::OnMsgStartReportCallInfo(const QJsonObject&, const QVariantList&)
{
    // Always empty, so this trigger never sends anything.
    return QJsonObject();
}

QJsonObject DbusHandler::OnMsgStartReportPhone(const QJsonObject&, const QVariantList& args)
{
    // QVariantList::value returns a default-constructed value for a missing index, so a trigger
    // without these arguments reads as no reconnect and zero retries.
    const bool reconnect = args.value(1).toBool();
    // Each report carries its own retry count in its trigger, so two reports (a quick reconnect
    // while one still retries) never use up each other's retries, and a report that once
    // succeeded leaves nothing behind for the next one.
    const int retries = args.value(2).toInt();
    // Queried once per trigger; the retries come from re-sending the trigger instead of looping
    // here.
    const AccountList accounts = AccountList::query(this);
    if (accounts.failed()) {
        orvDebug(QStringLiteral("OnMsgStartReportPhone sipua reply error"));
        // Example: a trigger with retries 0 fails and re-sends itself with 1, then 2, then 3. The
        // fourth failing query falls through and reports from the failed list, so there are at
        // most four queries.
        if (retries < kQueryRetries) {
            std::this_thread::sleep_for(kQueryPause);
            // The new trigger keeps the payload slot empty and carries the same reconnect flag, so
            // the retry reads its arguments exactly as the first trigger did.
            factory::getInstance<MsgFactory>()->sendMsg(
                MsgObj(0, "StartReportPhone", { QString(), reconnect, retries + 1 }, -1), "");
            // No report for this attempt; the re-sent trigger produces it later.
            return QJsonObject();
        }
    }
    return DeviceReport::build(accounts, reconnect, ReportId::draw());
}

QJsonObject DbusHandler::OnMsgStartReportRegStatus(const QJsonObject&, const QVariantList& args)
{
    orvDebug(QStringLiteral("OnMsgStartReportRegStatus"));
    // The identifier is drawn even when no event follows and the identifier goes unused.
    const QString id = ReportId::draw();
    const std::optional<RegStatusReport::Event> event = RegStatusReport::eventOf(args);
    // Arguments that do not make an event produce an empty result, which sends nothing.
    return event ? RegStatusReport::build(*event, id) : QJsonObject();
}
