/*
 * Keeps the table of platform events the agent listens to, each with an optional condition and the
 * slot that receives it, and turns it into subscribe/unsubscribe signals for the module to carry
 * out. init() walks the table once; registValidator() later replaces one event's condition and
 * emits again for that event alone. Arriving events become signals to the module (autopFinished,
 * pluginLoaded, cfgfileLoaded) or, for a registration change, a trigger message sent through
 * MsgFactory.
 */
#include "app/subscribemanager.h"

#include "connection/edmclient.h"
#include "platform/core/factory.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/msgfactory.h"

// Static and shared by every instance. The leading "1" is the code Qt's SLOT() puts before a slot
// signature. SIPUA_REGISTRATION_NTF starts with a condition that always fails, so init() skips it
// until registValidator gives it one that holds.
std::vector<SubscribeManager::Subscription> SubscribeManager::m_subscribe_map {
    { "DMManager_init_end", nullptr, "1OnAutopFinished(const OrvEvent&)" },
    { "SIPUA_REGISTRATION_NTF", [](const QString&) { return false; },
        "1OnRegStateChangedMessage(const OrvEvent&)" },
    { "plugin_loaded", nullptr, "1OnPlugnLoaded(const OrvEvent&)" },
    { "cfgfile_loaded", nullptr, "1OnCfgFileLoaded(const OrvEvent&)" },
};

namespace {

// An empty condition counts as holding, so entries with nullptr are subscribed unconditionally.
bool holds(const EventSubscriptions::Condition& condition, const QString& event)
{
    return !condition || condition(event);
}

// An event argument of the expected type; anything else counts as missing.
QVariant typedArgument(const OrvEvent& event, const QString& key, int type)
{
    const QVariant value = event.getArguments().value(key);
    // An absent key gives an invalid QVariant, returned as is; only a present value of another
    // type is warned about.
    if (!value.isValid() || value.userType() == type)
        return value;
    orvWarning(QStringLiteral("event %1: argument %2 has the wrong type (%3); taken as missing")
                   .arg(orv::excerpt(event.getName()), orv::excerpt(key),
                       QString::fromLatin1(value.typeName())));
    return QVariant();
}

} // namespace

SubscribeManager::SubscribeManager()
{
    EventSubscriptions::install(this);
}

void SubscribeManager::init()
{
    for (const Subscription& sub : m_subscribe_map) {
        // The condition is called with the event's own name.
        if (!holds(sub.condition, sub.event))
            continue;
        orvDebug(QStringLiteral("SubscribeManager::init subscribe  sub.event=%1.").arg(sub.event));
        emit subscribe(sub.event, sub.slot, this);
    }
}

void SubscribeManager::registValidator(const QString& event, Condition condition)
{
    orvDebug(QStringLiteral("SubscribeManager:: registValidator."));
    for (Subscription& sub : m_subscribe_map) {
        if (sub.event != event)
            continue;
        // Only the first entry with this name is changed, because of the return below.
        sub.condition = std::move(condition);
        if (holds(sub.condition, sub.event)) {
            orvDebug(QStringLiteral("SubscribeManager:regist subscribe sub.event=%1.").arg(event));
            emit subscribe(sub.event, sub.slot, this);
        } else {
            orvDebug(
                QStringLiteral("SubscribeManager:regist unsubscribe sub.event=%1.").arg(event));
            emit unsubscribe(sub.event, sub.slot, this);
        }
        return;
    }
    // An unknown event stores nothing and emits nothing.
    orvWarning(QStringLiteral("SubscribeManager: no subscription for event %1").arg(event));
}

void SubscribeManager::OnRegStateChangedMessage(const OrvEvent& event)
{
    MsgObj trigger(0, "StartReportRegStatus",
        { event.getArgument("account_index"), event.getArgument("server_index"),
            event.getArgument("status") },
        -1);
    // The change is reported to the server that is connected now, not to a later one.
    trigger.connection = EdmClient::currentConnection();
    // Results other than a full bus are not checked here.
    if (factory::getInstance<MsgFactory>()->sendMsg(std::move(trigger), "") == MsgFactory::kBusFull)
        orvWarningCounted(QStringLiteral("registration change lost"),
            QStringLiteral("a registration change is not reported: the bus of triggers is full"));
}

void SubscribeManager::OnAutopFinished(const OrvEvent&)
{
    orvDebug(QStringLiteral("SubscribeManager:: emit autopFinished."));
    emit autopFinished();
}

void SubscribeManager::OnCallInfonMessage(const OrvEvent&)
{ }

void SubscribeManager::OnPlugnLoaded(const OrvEvent& event)
{
    // A missing or wrongly typed argument becomes the default: an empty id and force false, e.g.
    // "force" sent as the string "true" is logged and read as false.
    const QString id = typedArgument(event, "id", QMetaType::QString).toString();
    const bool force = typedArgument(event, "force", QMetaType::Bool).toBool();
    emit pluginLoaded({ id }, force);
}

void SubscribeManager::OnCfgFileLoaded(const OrvEvent& event)
{
    emit cfgfileLoaded({ typedArgument(event, "id", QMetaType::QString).toString() });
}
