/*
 * Serves the "orvsipua" account list. The first calls, up to the configured count, return the
 * illegal-account marker; later calls build the list from the "accounts" section. Every answer
 * passes through deferReply for delays and failures.
 */
#include "sipuaservice.h"

#include "simstate.h"

#include <QDBusMetaType>
#include <QJsonObject>

namespace {
const char kService[] = "orvsipua";
const char kMethod[] = "getMultiAccountRegInfo";
} // namespace

SipUaService::SipUaService(SimState* state, int illegalCalls)
    : m_state(state)
    , m_illegalCalls(illegalCalls)
{
    // Registers the map type so Qt D-Bus can marshal it as the slot's return value.
    qDBusRegisterMetaType<SipAccounts>();
}

SipAccounts SipUaService::getMultiAccountRegInfo()
{
    m_state->record(kService, kMethod, {});
    SipAccounts accounts;
    if (m_illegalCalls > 0) {
        // One fewer per call: with a count of 2, calls one and two are illegal and the third reads
        // the state.
        --m_illegalCalls;
        accounts.insert(QStringLiteral("IllegalAccount"), QVariantMap());
    } else {
        const QJsonObject section = m_state->section(QStringLiteral("accounts"));
        for (auto it = section.constBegin(); it != section.constEnd(); ++it)
            accounts.insert(it.key(), it.value().toObject().toVariantMap());
    }
    // The count was already used up above, even when the answer becomes a failure reply.
    if (m_state->deferReply(*this, kMethod, QVariant::fromValue(accounts)))
        return {};
    return accounts;
}
