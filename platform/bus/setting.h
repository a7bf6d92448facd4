/*
 * A named setting value, and the ListSetting list that SettingsHook hands to each module's
 * DEFAULTHOOK slot. Both are declared as metatypes so that they can be carried in a QVariant and
 * passed as invoked-method arguments.
 */
#pragma once

#include "platform/bus/value.h"

#include <QList>
#include <QMetaType>
#include <QString>

// One named setting, as delivered through the "DEFAULTHOOK" hook.
class Setting
{
public:
    Setting() = default;
    Setting(const QString& name, const Value& value)
        : m_name(name)
        , m_value(value)
    { }

    QString name() const { return m_name; }
    Value value() const { return m_value; }

private:
    QString m_name;
    Value m_value;
};

typedef QList<Setting> ListSetting;

Q_DECLARE_METATYPE(Setting)
Q_DECLARE_METATYPE(ListSetting)
