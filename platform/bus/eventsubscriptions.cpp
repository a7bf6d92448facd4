/*
 * Keeps one installed subscription manager in an atomic pointer and forwards requests to it. A
 * later install replaces the earlier one. uninstall clears the pointer only if the given manager
 * is still the one installed, so a destroyed older manager cannot remove a newer one.
 */
#include "platform/bus/eventsubscriptions.h"

#include "platform/core/orvlogger.h"

#include <atomic>

namespace {
std::atomic<EventSubscriptions*> g_installed { nullptr };
}

EventSubscriptions::~EventSubscriptions()
{
    uninstall(this);
}

void EventSubscriptions::install(EventSubscriptions* subscriptions)
{
    g_installed = subscriptions;
}

void EventSubscriptions::uninstall(EventSubscriptions* subscriptions)
{
    EventSubscriptions* expected = subscriptions;
    g_installed.compare_exchange_strong(expected, nullptr);
}

void EventSubscriptions::request(const QString& event, Condition condition)
{
    EventSubscriptions* installed = g_installed.load();
    if (!installed) {
        orvDebug(QStringLiteral("no subscription manager for event %1").arg(event));
        return;
    }
    installed->registValidator(event, std::move(condition));
}
