#pragma once

#include "actions/doedmaction.h"
#include "platform/bus/orvdbus.h"
#include "platform/messaging/messagehandler.h"
#include "platform/messaging/msgobj.h"
#include "routing/handlersupport.h"

#include <QDBusMessage>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <string>

// Serves the requests of the device-management server: decodes the payload, runs the handler
// method of the request's name and sends the answer that the pair table names for it.
//
// Singleton (factory::getInstance), created while the invoke table is built before main; lives in
// the main thread but has no mutable state, so invokeMethod runs on whichever bus reader takes
// the message. The connection takes its answers and stream starts queued, on its own thread, but
// its stream stops directly, so that a stop has taken effect when the action answers; the module
// takes sendDbus directly, so that a handler method has the reply when the emit returns.
class WSReqHandler : public MessageHandler
{
    Q_OBJECT
public:
    WSReqHandler();

    bool canHandle(const MsgObj& msg) override;
    void invokeMethod(MsgObj&& msg) override;

    QJsonObject OnMsgSetSettingsReq(const QJsonObject& req, const QVariantList& args);
    QJsonObject OnMsgGetSettingsReq(const QJsonObject& req, const QVariantList& args);
    // Asks the SIP user agent up to three times, a second apart, and answers one status per
    // requested account index.
    QJsonObject OnMsgGetAccountRegStatusReq(const QJsonObject& req, const QVariantList& args);
    // Runs the action and answers with its result; requests are never left unanswered.
    QJsonObject OnMsgActionReq(const QJsonObject& req, const QVariantList& args);

    // Connects the action's stream start and stop signals to the relays, directly, so that a
    // stop has taken effect when the action answers. Used by every entry point of actions.
    void relayStreams(DoEdmAction* action);

    static const std::map<std::string, HandlerMethod> _wsreq_invoke_map;

signals:
    // `connection` is the server connection the message answers or reports for (that of the
    // message handled); 0 for none in particular. `data` is the payload as the text of the
    // text form, `payload` its bytes, for the lossless form.
    void sendTextMsg(QString header, QString name, QString data, quint64 connection = 0,
        QByteArray payload = QByteArray());
    void startCapture(QString cmd);
    void stopCapture();
    void startPing(QString cmd);
    void stopPing();
    void startTraceroute(QString cmd);
    void stopTraceroute();
    void startSyslog(QString cmd);
    void stopSyslog();

public slots:
    // Relay points for the action object, which emits signals of the same names.
    void onEdmSendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);
    void onEdmStartCapture(QString cmd);
    void onEdmStopCapture();
    void onEdmStartPing(QString cmd);
    void onEdmStopPing();
    void onEdmStartTraceroute(QString cmd);
    void onEdmStopTraceroute();
    void onEdmStartSyslog(QString cmd);
    void onEdmStopSyslog();
};
