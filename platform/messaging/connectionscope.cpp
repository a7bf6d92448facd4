/*
 * Keeps a per-thread current connection: each scope saves the outer value and restores it when
 * destroyed, so nested scopes unwind in order.
 */
#include "platform/messaging/connectionscope.h"

namespace {

thread_local uint64_t t_connection = 0;

} // namespace

ConnectionScope::ConnectionScope(uint64_t connection)
    : m_outer(t_connection)
{
    t_connection = connection;
}

ConnectionScope::~ConnectionScope()
{
    t_connection = m_outer;
}

uint64_t ConnectionScope::current()
{
    return t_connection;
}
