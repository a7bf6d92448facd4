#pragma once

#include <QString>

#include <functional>

// Where parts of the agent below the module ask for a platform event to be subscribed or not:
// the module's subscription manager installs itself here, so the connection can switch the
// registration events on and off without knowing the module.
//
// Main thread.
class EventSubscriptions
{
public:
    using Condition = std::function<bool(const QString& event)>;

    virtual ~EventSubscriptions();

    // Replaces the condition of `event` and applies it at once (an empty condition subscribes).
    virtual void registValidator(const QString& event, Condition condition) = 0;

    static void install(EventSubscriptions* subscriptions);
    static void uninstall(EventSubscriptions* subscriptions);
    // The installed manager; without one the request is logged and dropped.
    static void request(const QString& event, Condition condition);
};
