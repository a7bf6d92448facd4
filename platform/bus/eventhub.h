#pragma once

#include <QByteArray>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <mutex>

// Receives the platform's `notify(s name, a{sv} arguments)` signals (interface
// com.vantaro.Orvane.Event, any sender and path) and calls the subscribed slots.
//
// Main thread. A slot runs in its receiver's thread; a receiver that is destroyed is dropped.
class EventHub : public QObject
{
    Q_OBJECT
public:
    EventHub();

    // `slot` carries Qt's code prefix ("1OnX(const OrvEvent&)"). A repeated subscription of the
    // same event, receiver and slot is kept once.
    bool subscribe(const QString& event, QObject* receiver, const char* slot);
    void unsubscribe(const QString& event, QObject* receiver, const char* slot);
    int subscriptionCount(const QString& event) const;

public slots:
    void onNotify(const QDBusMessage& message);

private:
    struct Subscription
    {
        QString event;
        QPointer<QObject> receiver;
        int methodIndex;
    };

    bool ensureConnected();
    static int methodIndexOf(QObject* receiver, const char* slot);

    mutable std::mutex m_lock;
    QList<Subscription> m_subscriptions;
    bool m_connected = false;
};
