/*
 * Calls each non-empty registration function once, in list order, when constructed.
 */
#include "platform/registry/autoregproxy.h"

AutoRegProxy::AutoRegProxy(const std::initializer_list<std::function<void()>>& registrations)
{
    for (const auto& registration : registrations) {
        if (registration)
            registration();
    }
}
