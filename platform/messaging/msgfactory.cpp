/*
 * Routes a posted message to a bus, stamps it with the thread's current connection, and pushes it
 * within the bus bounds, logging only when a bus starts refusing and when it resumes. Taking a
 * message just pops the named bus.
 */
#include "platform/messaging/msgfactory.h"

#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/connectionscope.h"
#include "platform/messaging/msgbusmgr.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <thread>

int MsgFactory::sendMsg(MsgObj&& msg, std::string bus)
{
    if (bus.empty())
        bus = MsgBusMgr::routeOf(msg.name);
    // A message posted from a handler inherits its connection, so the message is dropped along
    // with that connection.
    if (msg.connection == 0)
        msg.connection = ConnectionScope::current();
    const auto target = factory::getInstance<MsgBusMgr>()->bus(bus);
    if (!target) {
        orvError(QStringLiteral("message %1 dropped: there is no bus \"%2\"")
                     .arg(QString::fromStdString(msg.name), QString::fromStdString(bus)));
        return kNoBus;
    }
    // Name and size are read first, because msg is moved into the bus on the next line.
    const std::string name = msg.name;
    const size_t bytes = msg.bytes();
    size_t refusals = 0;
    switch (target->push(std::move(msg), bytes, &refusals)) {
    case MsgBus<MsgObj>::Push::Queued:
        return kQueued;
    case MsgBus<MsgObj>::Push::Resumed:
        orvWarning(QStringLiteral("bus \"%1\" takes messages again; %2 dropped while it was full")
                       .arg(QString::fromStdString(bus))
                       .arg(refusals));
        return kQueued;
    case MsgBus<MsgObj>::Push::Full:
        orvWarning(QStringLiteral("bus \"%1\" is full (%2 messages, %3 bytes queued; bounds %4 "
                                  "messages, %5 bytes): message %6 of %7 bytes dropped, and every "
                                  "further one until it has room")
                       .arg(QString::fromStdString(bus))
                       .arg(target->size())
                       .arg(target->bytes())
                       .arg(target->bounds().messages)
                       .arg(target->bounds().bytes)
                       .arg(QString::fromStdString(name))
                       .arg(bytes));
        return kBusFull;
    // Stays silent, so a full bus logs once rather than once per dropped message.
    case MsgBus<MsgObj>::Push::StillFull:
        break;
    }
    return kBusFull;
}

int MsgFactory::recieveMsg(MsgObj& msg, std::string bus, int timeout)
{
    const auto source = factory::getInstance<MsgBusMgr>()->bus(bus);
    if (!source) {
        // Not created yet: let the caller ask again without spinning.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(timeout < 0 ? 100 : std::min(timeout, 100)));
        return 0;
    }
    return source->pop(msg, timeout) ? 1 : 0;
}
