/*
 * Helpers the handlers call around each invoke: extracting the payload, running the method with
 * exceptions contained, choosing the envelope header, and turning serialised bytes into text.
 */
#include "routing/handlersupport.h"

#include "platform/core/orvlogger.h"

#include <QByteArray>

#include <exception>

namespace handlersupport {

std::string payloadOf(const QList<QVariant>& args)
{
    if (args.isEmpty())
        return std::string();
    if (args.first().userType() == QMetaType::QByteArray)
        return args.first().toByteArray().toStdString();
    return args.first().toString().toStdString();
}

QJsonObject callSafely(const HandlerMethod& method, const std::string& name, const QJsonObject& req,
    const QList<QVariant>& args)
{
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

QString headerFor(const std::string& answer)
{
    // The suffix test is case-sensitive: "ReportPhoneReq" gives "req", while "ReportPhoneRsp" or
    // any name shorter than three characters gives "rsp".
    const bool isRequest = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "Req") == 0;
    return isRequest ? QStringLiteral("req") : QStringLiteral("rsp");
}

QString payloadText(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

} // namespace handlersupport
