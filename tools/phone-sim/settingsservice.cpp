/*
 * Serves the "SettingsManager" slots from the "settings" section of SimState. Each call is
 * journaled first, and SimState::deferReply then decides whether the slot answers itself, answers
 * later, or has already failed. Reads and writes both go through section(), so edits made to the
 * file from outside are picked up.
 */
#include "settingsservice.h"

#include "simstate.h"

#include <QJsonObject>
#include <QJsonValue>

namespace {
const char kService[] = "SettingsManager";
}

SettingsService::SettingsService(SimState* state)
    : m_state(state)
{ }

bool SettingsService::deferred(const QString& method, const QVariantMap& reply)
{
    return m_state->deferReply(*this, method, QVariant(reply));
}

QVariantMap SettingsService::getSettingsValues(const QStringList& names)
{
    m_state->record(kService, "getSettingsValues", { names });
    const QJsonObject settings = m_state->section("settings");
    QVariantMap values;
    for (const QString& name : names) {
        if (settings.contains(name))
            values.insert(name, settings.value(name).toVariant());
    }
    // The delayed reply carries the values gathered now; the slot's own return value is then
    // ignored.
    if (deferred("getSettingsValues", values))
        return {};
    return values;
}

void SettingsService::setSettingsBatch(const QVariantMap& values)
{
    m_state->record(kService, "setSettingsBatch", { values });
    // A configured failure or delay returns here, before anything is stored, saved or announced.
    if (deferred("setSettingsBatch", {}))
        return;
    QJsonObject settings = m_state->section("settings");
    QVariantMap changed;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const QJsonValue value = QJsonValue::fromVariant(it.value());
        // Values equal to the stored one are skipped, so settingsChanged lists only real changes:
        // storing 1 over 1 announces nothing.
        if (settings.value(it.key()) == value)
            continue;
        settings.insert(it.key(), value);
        changed.insert(it.key(), it.value());
    }
    m_state->setSection("settings", settings);
    m_state->save();
    if (!changed.isEmpty())
        emit settingsChanged(changed);
}
