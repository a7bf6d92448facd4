#pragma once

#include "platform/messaging/msgobj.h"

#include <list>
#include <mutex>
#include <string>

class MessageHandler;

// Owner of the handler modules: gives each message to the first module, in creation order,
// that accepts it. Thread-safe; handle() runs on the bus readers.
class MsgHanderMgr
{
public:
    struct handlerModule
    {
        std::string name;
        MessageHandler* handler;
    };

    // Handler modules announce themselves when constructed, so there is nothing to prepare.
    void init();
    void handle(MsgObj&& msg);

    void add(MessageHandler* handler);
    void remove(MessageHandler* handler);
    std::list<handlerModule> modules() const;

private:
    mutable std::mutex m_lock;
    std::list<handlerModule> m_modules;
};
