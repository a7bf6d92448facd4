#pragma once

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
