/*
 * Registers each handler with MsgHanderMgr for the object's lifetime; the base canHandle() refuses
 * everything.
 */
#include "platform/messaging/messagehandler.h"

#include "platform/bus/orvdbus.h"
#include "platform/core/factory.h"
#include "platform/messaging/msghandermgr.h"

MessageHandler::MessageHandler(const std::string& module, QObject* parent)
    : QObject(parent)
    , m_module(module)
{
    // Lets the sendDbus signal carry this type across threads.
    qRegisterMetaType<std::shared_ptr<QDBusMessage>>("std::shared_ptr<QDBusMessage>");
    // Registration order sets priority: earlier handlers are asked first.
    factory::getInstance<MsgHanderMgr>()->add(this);
}

MessageHandler::~MessageHandler()
{
    factory::getInstance<MsgHanderMgr>()->remove(this);
}

bool MessageHandler::canHandle(const MsgObj&)
{
    return false;
}

void MessageHandler::invokeMethod(MsgObj&&)
{ }
