/*
 * Creates the two bounded buses, closes them at the end, and chooses a bus from a message name.
 */
#include "platform/messaging/msgbusmgr.h"

const char MsgBusMgr::kInner[] = "inner";
const char MsgBusMgr::kOutter[] = "outter";

void MsgBusMgr::init()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const std::pair<const char*, MsgBusBounds> buses[]
        = { { kInner, kInnerBounds }, { kOutter, kOutterBounds } };
    for (const auto& [name, bounds] : buses) {
        auto& bus = m_buses[name];
        // Repeated init() keeps the existing bus and its queued messages.
        if (!bus)
            bus = std::make_shared<MsgBus<MsgObj>>(bounds);
    }
}

void MsgBusMgr::close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Closed buses stay in the map; bus() still returns them, but their pop() takes nothing.
    for (auto& entry : m_buses)
        entry.second->close();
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
        // Names shorter than the suffix never match.
        return messageName.size() >= n
            && messageName.compare(messageName.size() - n, n, suffix) == 0;
    };
    // "SettingsReq" goes to "outter", "Trigger" to "inner".
    return (endsWith("Req") || endsWith("Rsp")) ? kOutter : kInner;
}
