#include "platform/messaging/msgfactory.h"

#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/msgbusmgr.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <thread>

int MsgFactory::sendMsg(MsgObj&& msg, std::string bus)
{
    if (bus.empty())
        bus = MsgBusMgr::routeOf(msg.name);
    const auto target = factory::getInstance<MsgBusMgr>()->bus(bus);
    if (!target) {
        orvError(QStringLiteral("message %1 dropped: there is no bus \"%2\"")
                     .arg(QString::fromStdString(msg.name), QString::fromStdString(bus)));
        return -1;
    }
    target->push(std::move(msg));
    return 0;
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
