#pragma once

#include "platform/messaging/msgobj.h"

#include <string>

// Posting and taking messages.
class MsgFactory
{
public:
    static constexpr int kQueued = 0;
    static constexpr int kNoBus = -1;
    static constexpr int kBusFull = -2;

    // Queues the message on `bus`, or on the bus of its name when `bus` is empty; a message without
    // a connection of its own takes that of the message this thread handles (ConnectionScope).
    // Returns kQueued,
    // kNoBus when the bus does not exist, or kBusFull when the bus is at its bounds; a message
    // that is not queued is dropped. A full bus is logged once, when it starts refusing, and
    // again with the number dropped when it takes messages again.
    int sendMsg(MsgObj&& msg, std::string bus);
    // Takes the next message of `bus` into `msg`, waiting up to `timeout` ms (-1: no limit).
    // Returns 1 when a message was taken and 0 when none was.
    int recieveMsg(MsgObj& msg, std::string bus, int timeout);
};
