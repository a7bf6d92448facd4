#pragma once

#include "msgbus.h"
#include "msgobj.h"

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

// Posting and taking messages.
class MsgFactory
{
public:
    // Queues the message on `bus`, or on the bus of its name when `bus` is empty.
    // Returns 0 when queued, -1 when the bus does not exist (the message is dropped and logged).
    int sendMsg(MsgObj&& msg, std::string bus);
    // Takes the next message of `bus` into `msg`, waiting up to `timeout` ms (-1: no limit).
    // Returns 1 when a message was taken and 0 when none was.
    int recieveMsg(MsgObj& msg, std::string bus, int timeout);
};
