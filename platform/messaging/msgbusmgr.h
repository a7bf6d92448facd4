#pragma once

#include "platform/messaging/msgbus.h"
#include "platform/messaging/msgobj.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

// Owner of the named buses. After init() the buses "inner" and "outter" exist, each bounded.
// Thread-safe; a bus handed out stays alive while anyone holds it.
class MsgBusMgr
{
public:
    static const char kInner[]; // "inner": triggers and HTTP requests
    static const char kOutter[]; // "outter": messages of the schema ("...Req", "...Rsp")

    // Any local process can emit the platform events that become triggers, and call the HTTP
    // request method; each trigger is small.
    static constexpr MsgBusBounds kInnerBounds { 512, size_t(4) << 20 };
    // The server's requests, one frame of at most 1 MiB each (held as UTF-16 text). A server
    // that keeps this many waiting for one slow settings call is told to try again later.
    static constexpr MsgBusBounds kOutterBounds { 128, size_t(8) << 20 };

    void init();
    // Closes every bus, so that their readers wake and take nothing more (see MsgBus::close).
    void close();
    std::shared_ptr<MsgBus<MsgObj>> bus(const std::string& name) const;
    // The bus of a message posted without a bus name.
    static std::string routeOf(const std::string& messageName);

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<MsgBus<MsgObj>>> m_buses;
};
