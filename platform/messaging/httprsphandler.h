#pragma once

#include "platform/messaging/messagehandler.h"

// Responses to HTTP requests come back on their own channel; no bus message is for it.
class HttpRspHandler : public MessageHandler
{
    Q_OBJECT
public:
    HttpRspHandler();
    bool canHandle(const MsgObj& msg) override;
    void invokeMethod(MsgObj&& msg) override;
};
