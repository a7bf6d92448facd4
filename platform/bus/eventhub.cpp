/*
 * Dispatches the platform's notify signals from D-Bus to subscribed Qt slots. subscribe resolves a
 * slot string to a method index, connects to the bus on first use and stores the event, receiver
 * and index. onNotify checks the message's arguments and prunes subscriptions whose receiver is
 * gone. It then copies the matching ones under the lock and invokes them outside it. The mutex
 * guards the subscription list and the connected flag.
 */
#include "platform/bus/eventhub.h"

#include "platform/bus/orvdbus.h"
#include "platform/bus/orvevent.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"

#include <QDBusConnection>
#include <QMetaMethod>

EventHub::EventHub()
{
    // Registration lets Q_ARG(OrvEvent) and queued calls to receivers in other threads carry the
    // event.
    qRegisterMetaType<OrvEvent>("OrvEvent");
}

int EventHub::methodIndexOf(QObject* receiver, const char* slot)
{
    if (!receiver || !slot || !*slot)
        return -1;
    // Qt's SLOT() macro puts the method code in front of the signature.
    const char* signature = (*slot >= '0' && *slot <= '9') ? slot + 1 : slot;
    const QByteArray normalized = QMetaObject::normalizedSignature(signature);
    return receiver->metaObject()->indexOfMethod(normalized.constData());
}

bool EventHub::ensureConnected()
{
    // A failed connection leaves m_connected false, so the next subscribe tries again.
    if (m_connected)
        return true;
    QDBusConnection bus = orv::bus();
    if (!bus.isConnected())
        return false;
    m_connected = bus.connect(QString(), QString(), orv::kEventInterface, QStringLiteral("notify"),
        this, SLOT(onNotify(QDBusMessage)));
    if (!m_connected)
        orvError(
            QStringLiteral("cannot listen to platform events: %1").arg(bus.lastError().message()));
    return m_connected;
}

bool EventHub::subscribe(const QString& event, QObject* receiver, const char* slot)
{
    const int index = methodIndexOf(receiver, slot);
    if (index < 0) {
        orvError(QStringLiteral("subscription to %1 names no method of its receiver: %2")
                     .arg(event, QString::fromLatin1(slot ? slot : "")));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // The result is ignored: the subscription is stored even without a bus, and takes effect once
    // a later call connects.
    ensureConnected();
    for (const Subscription& s : qAsConst(m_subscriptions)) {
        if (s.event == event && s.receiver == receiver && s.methodIndex == index)
            return true;
    }
    m_subscriptions.append({ event, receiver, index });
    return true;
}

void EventHub::unsubscribe(const QString& event, QObject* receiver, const char* slot)
{
    // A slot that does not resolve gives -1, which matches no stored index, so nothing is removed.
    const int index = methodIndexOf(receiver, slot);
    std::lock_guard<std::mutex> lock(m_lock);
    for (int i = m_subscriptions.size() - 1; i >= 0; --i) {
        const Subscription& s = m_subscriptions.at(i);
        if (s.event == event && s.receiver == receiver && s.methodIndex == index)
            m_subscriptions.removeAt(i);
    }
}

int EventHub::subscriptionCount(const QString& event) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    int count = 0;
    for (const Subscription& s : m_subscriptions)
        count += (s.event == event && s.receiver) ? 1 : 0;
    return count;
}

void EventHub::onNotify(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    QVariantMap arguments;
    if (args.size() != 2 || args.at(0).userType() != QMetaType::QString
        || !orv::toVariantMap(args.at(1), &arguments)) {
        orvWarning(
            QStringLiteral("platform event from %1 ignored: signature \"%2\" is not \"sa{sv}\"")
                .arg(message.service(), message.signature()));
        return;
    }
    const OrvEvent event(args.at(0).toString(), arguments);

    // Copying lets the slots run without the lock, so a slot may subscribe or unsubscribe without
    // deadlocking on the non-recursive mutex.
    QList<Subscription> targets;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int i = m_subscriptions.size() - 1; i >= 0; --i) {
            if (!m_subscriptions.at(i).receiver)
                m_subscriptions.removeAt(i);
        }
        for (const Subscription& s : qAsConst(m_subscriptions)) {
            if (s.event == event.getName())
                targets.append(s);
        }
    }
    for (const Subscription& s : qAsConst(targets)) {
        QObject* receiver = s.receiver.data();
        // A receiver can be destroyed between the copy and the call.
        if (!receiver)
            continue;
        const QMetaMethod method = receiver->metaObject()->method(s.methodIndex);
        // AutoConnection calls directly when the receiver lives in this thread, and queues the
        // call otherwise.
        if (!method.invoke(receiver, Qt::AutoConnection, Q_ARG(OrvEvent, event)))
            orvError(QStringLiteral("event %1: cannot call %2")
                         .arg(orv::excerpt(event.getName()),
                             QString::fromLatin1(method.methodSignature())));
    }
}
