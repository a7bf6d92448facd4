#pragma once

#include <cstdint>

// The server connection of the message this thread is handling (MsgObj::connection). While one
// is set, a message posted without a connection of its own takes it (MsgFactory::sendMsg), so
// whatever a handler posts in its turn, a retry of a report above all, belongs to the connection
// of the message it handles and is dropped with it, never sent on a later one.
//
// Per thread; the handler modules hold one around each handler method.
class ConnectionScope
{
public:
    explicit ConnectionScope(uint64_t connection);
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

    // The connection of the innermost scope of this thread; 0 outside any.
    static uint64_t current();

private:
    uint64_t m_outer;
};
