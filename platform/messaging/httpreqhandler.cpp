/*
 * Accepts the HTTP request and cancel message names and logs each such message, giving its name,
 * sequence and the length of its data argument.
 */
#include "platform/messaging/httpreqhandler.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"

#include <QRegularExpression>

namespace {

bool isHttpRequestName(const std::string& name)
{
    // "Http_1_-2_3" matches; "Http_1_2" and "Http_a_1_2" do not.
    static const QRegularExpression pattern(QStringLiteral("^Http_-?\\d+_-?\\d+_-?\\d+$"));
    return pattern.match(QString::fromStdString(name)).hasMatch();
}

bool isCancelName(const std::string& name)
{
    return name == "MetaCancel" || name == "BsftCancel" || name == "RbhCancel";
}

} // namespace

HttpReqHandler::HttpReqHandler()
    : MessageHandler("httpreq")
{ }

bool HttpReqHandler::canHandle(const MsgObj& msg)
{
    return isCancelName(msg.name) || isHttpRequestName(msg.name);
}

void HttpReqHandler::invokeMethod(MsgObj&& msg)
{
    // A missing argument becomes an empty QVariant, so the log shows an empty sequence or 0.
    orvInfo(QStringLiteral("http request %1 seq %2 (%3 bytes of data)")
                .arg(orv::excerpt(msg.name), orv::excerpt(msg.args.value(0).toString()))
                .arg(msg.args.value(1).toString().size()));
}
