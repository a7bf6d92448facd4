/*
 * Owns the "inner" and "outter" buses, without bounds. It posts a message to the bus its name
 * routes to and takes messages from a named bus.
 */
#include "msgbusmgr.h"

#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"

#include <QString>

#include <thread>

const char MsgBusMgr::kInner[] = "inner";
const char MsgBusMgr::kOutter[] = "outter";

void MsgBusMgr::init()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Repeated init() keeps an existing bus and its queue.
    for (const char* name : { kInner, kOutter }) {
        auto& bus = m_buses[name];
        if (!bus)
            bus = std::make_shared<MsgBus<MsgObj>>();
    }
}

std::shared_ptr<MsgBus<MsgObj>> MsgBusMgr::bus(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_buses.find(name);
    return it == m_buses.end() ? nullptr : it->second;
}

std::string MsgBusMgr::routeOf(const std::string& messageName)
{
    const auto endsWith = [&messageName](const char* suffix) {
        const size_t n = std::char_traits<char>::length(suffix);
        return messageName.size() >= n
            && messageName.compare(messageName.size() - n, n, suffix) == 0;
    };
    // Names ending in "Req" or "Rsp" go to "outter"; all others go to "inner".
    return (endsWith("Req") || endsWith("Rsp")) ? kOutter : kInner;
}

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
    // No size is passed and the bus has no bounds, so this push is never refused.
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
    // A closed bus returns 0 without waiting.
    return source->pop(msg, timeout) ? 1 : 0;
}
