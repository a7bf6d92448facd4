#pragma once

#include "platform/messaging/msgobj.h"

#include <string>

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
