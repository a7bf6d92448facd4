#pragma once

#include "platform/messaging/messagehandler.h"
#include "platform/messaging/msgobj.h"
#include "routing/handlersupport.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// Serves the module's own triggers (on connection, on platform events) by building the report
// that each trigger sends. Refuses every trigger while "EdmEnable" is not true, so nothing is
// built while device management is off. Same threading as WSReqHandler.
class DbusHandler : public MessageHandler
{
    Q_OBJECT
public:
    DbusHandler();

    bool canHandle(const MsgObj& msg) override;
    void invokeMethod(MsgObj&& msg) override;

    // The device report. args: "", the reconnect flag and, on a retry, the number of retries
    // this report has made. A failed account query is retried by posting the trigger again a
    // second later, at most three times; then the report goes out without the accounts.
    QJsonObject OnMsgStartReportPhone(const QJsonObject& req, const QVariantList& args);
    // Call information is not reported; the trigger is taken and dropped.
    QJsonObject OnMsgStartReportCallInfo(const QJsonObject& req, const QVariantList& args);
    // The registration report. args: account index from 0, server index, registered flag.
    QJsonObject OnMsgStartReportRegStatus(const QJsonObject& req, const QVariantList& args);

    static const std::map<std::string, HandlerMethod> _dbusreq_invoke_map;

    // The connection whose latest device report went out without the accounts (the SIP user
    // agent did not answer); 0 when none did. Any thread.
    static uint64_t reportWithoutAccounts() { return s_withoutAccounts.load(); }

private:
    static std::atomic<uint64_t> s_withoutAccounts;

signals:
    // `connection` is the server connection the message answers or reports for (that of the
    // message handled); 0 for none in particular. `data` is the payload as the text of the
    // text form, `payload` its bytes, for the lossless form.
    void sendTextMsg(QString header, QString name, QString data, quint64 connection = 0,
        QByteArray payload = QByteArray());
};
