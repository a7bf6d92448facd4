/*
 * Wraps the settings service's methods. get and set go through a PeerCall relay and wait for the
 * answer. getCall and valuesOf split a read into a message built here and an answer parsed later,
 * for callers that send it asynchronously. Both read paths end in the same Values rules.
 */
#include "platform/bus/settingsservice.h"

#include "platform/bus/orvdbus.h"

namespace {

const char kGet[] = "getSettingsValues";
const char kSet[] = "setSettingsBatch";

} // namespace

const char SettingsService::kModule[] = "SettingsManager";
const char SettingsService::kChangedSignal[] = "settingsChanged";

QString SettingsService::serviceName()
{
    return orv::serviceName(QString::fromLatin1(kModule));
}

SettingsService::SettingsService(PeerCall::Relay relay)
    : m_call(std::move(relay))
{ }

SettingsService::Values SettingsService::get(const QStringList& names) const
{
    const PeerCall::Outcome outcome
        = m_call.call(QString::fromLatin1(kModule), QString::fromLatin1(kGet), { names });
    // A failed call carries only the error; its map stays empty.
    if (!outcome.ok) {
        Values failed;
        failed.error = outcome.error;
        return failed;
    }
    return valuesOf(outcome.reply);
}

PeerCall::Outcome SettingsService::set(const QVariantMap& values) const
{
    return m_call.call(QString::fromLatin1(kModule), QString::fromLatin1(kSet), { values });
}

QDBusMessage SettingsService::getCall(const QStringList& names)
{
    // The message is addressed the same way remoteCall addresses a module: the service name, the
    // object path and the module interface.
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(),
        orv::objectPath(QString::fromLatin1(kModule)), orv::kModuleInterface,
        QString::fromLatin1(kGet));
    call.setArguments({ names });
    return call;
}

SettingsService::Values SettingsService::valuesOf(const QDBusMessage& reply)
{
    Values values;
    // An error reply keeps its name and text.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        values.error = PeerCall::errorOf(reply);
        return values;
    }
    // value(0) of a reply without arguments is an invalid QVariant, which toVariantMap refuses, so
    // it counts as a shape error.
    if (reply.type() != QDBusMessage::ReplyMessage
        || !orv::toVariantMap(reply.arguments().value(0), &values.values)) {
        // The map is cleared so that ok == false always comes with an empty map.
        values.values.clear();
        values.error = QStringLiteral("the answer is no map of names to values");
        return values;
    }
    values.ok = true;
    return values;
}
