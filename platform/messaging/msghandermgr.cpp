/*
 * Keeps the registered handlers in order and passes each message to the first one whose
 * canHandle() accepts it.
 */
#include "platform/messaging/msghandermgr.h"

#include "platform/core/orvlogger.h"
#include "platform/messaging/messagehandler.h"

#include <QString>

void MsgHanderMgr::init()
{ }

void MsgHanderMgr::add(MessageHandler* handler)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_modules.push_back({ handler->moduleName(), handler });
}

void MsgHanderMgr::remove(MessageHandler* handler)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Removes every entry for this handler.
    m_modules.remove_if([handler](const handlerModule& m) { return m.handler == handler; });
}

std::list<MsgHanderMgr::handlerModule> MsgHanderMgr::modules() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy, so callers read it without holding the lock.
    return m_modules;
}

void MsgHanderMgr::handle(MsgObj&& msg)
{
    MessageHandler* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const handlerModule& module : m_modules) {
            // canHandle() runs under the lock, so it must not call add() or remove().
            if (module.handler->canHandle(msg)) {
                target = module.handler;
                break;
            }
        }
    }
    if (!target) {
        orvDebug(QStringLiteral("no handler accepts message %1; dropped")
                     .arg(QString::fromStdString(msg.name)));
        return;
    }
    // Runs outside the lock, so the handler may post messages or register handlers.
    target->invokeMethod(std::move(msg));
}
