#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

// One occurrence of a platform event: its name and its arguments.
class OrvEvent
{
public:
    OrvEvent() = default;
    OrvEvent(const QString& name, const QVariantMap& arguments)
        : m_name(name)
        , m_arguments(arguments)
    { }

    QString getName() const { return m_name; }
    // An argument the event does not carry is an invalid QVariant.
    QVariant getArgument(const QString& key) const { return m_arguments.value(key); }
    QMap<QString, QVariant> getArguments() const { return m_arguments; }

private:
    QString m_name;
    QVariantMap m_arguments;
};

Q_DECLARE_METATYPE(OrvEvent)
