/*
 * A handler named "httprsp" that accepts no message, so the manager never invokes it.
 */
#include "platform/messaging/httprsphandler.h"

HttpRspHandler::HttpRspHandler()
    : MessageHandler("httprsp")
{ }

bool HttpRspHandler::canHandle(const MsgObj&)
{
    return false;
}

void HttpRspHandler::invokeMethod(MsgObj&&)
{ }
