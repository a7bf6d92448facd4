#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

// A setting value as the settings service announces it.
class Value
{
public:
    Value() = default;
    explicit Value(const QVariant& value)
        : m_value(value)
    { }

    QVariant toVariant() const { return m_value; }
    // The text the configuration store keeps; a bool becomes "true"/"false".
    QString toString() const { return m_value.toString(); }

private:
    QVariant m_value;
};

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
