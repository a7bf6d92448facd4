#pragma once

#include "platform/bus/eventsubscriptions.h"
#include "platform/bus/orvevent.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// The platform events the agent listens to. Subscribing goes through the module (the only one
// allowed to call the framework), by the subscribe/unsubscribe signals; each event then arrives
// at one of the slots below and becomes a signal to the module or a message on the bus.
//
// Installs itself as the agent's EventSubscriptions. Main thread.
class SubscribeManager : public QObject, public EventSubscriptions
{
    Q_OBJECT
public:
    SubscribeManager();

    struct Subscription
    {
        QString event;
        Condition condition;
        const char* slot;
    };

    // Subscribes every event whose condition is empty or holds.
    void init();
    // Replaces the condition of `event` and subscribes or unsubscribes accordingly.
    void registValidator(const QString& event, Condition condition) override;

    static std::vector<Subscription> m_subscribe_map;

signals:
    void subscribe(QString event, const char* slot, QObject* sub);
    void unsubscribe(QString event, const char* slot, QObject* sub);
    void autopFinished();
    void pluginLoaded(QStringList plugins, bool force);
    void cfgfileLoaded(QStringList files);

public slots:
    void OnRegStateChangedMessage(const OrvEvent& event);
    void OnAutopFinished(const OrvEvent& event);
    void OnCallInfonMessage(const OrvEvent& event);
    void OnPlugnLoaded(const OrvEvent& event);
    void OnCfgFileLoaded(const OrvEvent& event);
};
