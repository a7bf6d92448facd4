#pragma once

#include "platform/messaging/messagehandler.h"

// Serves the HTTP requests that other modules hand over ("Http_<server>_<event>_<op>" and the
// three cancel names). On this phone they are only logged; answers travel on their own channel.
class HttpReqHandler : public MessageHandler
{
    Q_OBJECT
public:
    HttpReqHandler();
    bool canHandle(const MsgObj& msg) override;
    void invokeMethod(MsgObj&& msg) override;
};
