#pragma once

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

// The simulated phone's state (a JSON file: {"settings": {...}, ...}), the journal of the calls
// the services received (one JSON line per call), and the behaviour asked for on the command
// line: a delay or an error for chosen methods.
class SimState : public QObject
{
    Q_OBJECT
public:
    SimState(const QString& statePath, const QString& journalPath);

    bool load();
    bool save() const;

    QJsonObject section(const QString& name) const { return m_state.value(name).toObject(); }
    void setSection(const QString& name, const QJsonObject& value) { m_state.insert(name, value); }

    void record(const QString& service, const QString& method, const QVariantList& args) const;

    QMap<QString, int> delays;
    QSet<QString> failures;

private:
    QString m_statePath;
    QString m_journalPath;
    QJsonObject m_state;
};
