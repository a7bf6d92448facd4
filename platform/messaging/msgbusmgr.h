#pragma once

#include "platform/messaging/msgbus.h"
#include "platform/messaging/msgobj.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

// Owner of the named buses. After init() the buses "inner" and "outter" exist.
// Thread-safe; a bus handed out stays alive while anyone holds it.
class MsgBusMgr
{
public:
    static const char kInner[]; // "inner": triggers and HTTP requests
    static const char kOutter[]; // "outter": messages of the schema ("...Req", "...Rsp")

    void init();
    std::shared_ptr<MsgBus<MsgObj>> bus(const std::string& name) const;
    // The bus of a message posted without a bus name.
    static std::string routeOf(const std::string& messageName);

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<MsgBus<MsgObj>>> m_buses;
};
