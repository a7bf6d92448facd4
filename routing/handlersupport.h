#pragma once

#include "platform/core/factory.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

// A handler method: the decoded payload and the message's arguments in, the JSON form of the
// message to send out; an empty object sends nothing.
using HandlerMethod
    = std::function<QJsonObject(const QJsonObject& req, const QList<QVariant>& args)>;

// What the two handler modules (WSReqHandler, DbusHandler) share: the rows of their invoke tables,
// the protection of the bus reader from a failing method, the way from a method's result to the
// frame that goes to the server, and the pacing of account queries. No state; any thread.
namespace handlersupport {

// Account queries to the SIP user agent that fail are tried again after this pause, up to this
// many more times.
constexpr std::chrono::seconds kQueryPause(1);
constexpr int kQueryRetries = 3;

// One row of an invoke table: the method bound to the handler's singleton.
template <class Handler>
std::pair<const std::string, HandlerMethod> row(
    const char* name, QJsonObject (Handler::*method)(const QJsonObject&, const QVariantList&))
{
    Handler* handler = factory::getInstance<Handler>();
    return { name, [handler, method](const QJsonObject& req, const QList<QVariant>& args) {
                return (handler->*method)(req, args);
            } };
}

// The payload of a message: its first argument as bytes (a QByteArray as it is, from the lossless
// envelope; anything else as its text, UTF-8 encoded); empty without arguments.
std::string payloadOf(const QList<QVariant>& args);

// Runs the method; an exception is logged and answered with an empty object, so that it cannot
// end the bus reader that runs it.
QJsonObject callSafely(const HandlerMethod& method, const std::string& name, const QJsonObject& req,
    const QList<QVariant>& args);

// The envelope carries the name under "req" for requests and reports, "rsp" for answers.
QString headerFor(const std::string& answer);

// The serialised answer as the text of the envelope's text form: its UTF-8 decoding, which
// the server turns back into bytes by UTF-8 encoding. Bytes that are not valid UTF-8 (varints of
// 128 and more, negative numbers) do not survive that; the connection, which alone knows the form
// a frame goes out in, says so when it sends them as text. It gets the bytes themselves too.
QString payloadText(const std::string& bytes);

} // namespace handlersupport
