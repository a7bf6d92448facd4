#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

class QDBusContext;

// The simulated phone's state (a JSON file: {"settings": {...}, "accounts": {...}}), the journal
// of the calls the services received (one JSON line per call, with its time), and the behaviour
// asked for on the command line: a delay or an error for chosen methods.
//
// The file is read again whenever it changed on disk since this process last read or wrote it,
// so a person or a test can change the phone's state while the services run.
class SimState : public QObject
{
    Q_OBJECT
public:
    SimState(const QString& statePath, const QString& journalPath);

    bool load();
    bool save();

    QJsonObject section(const QString& name);
    void setSection(const QString& name, const QJsonObject& value) { m_state.insert(name, value); }

    void record(const QString& service, const QString& method, const QVariantList& args) const;

    // Applies the failure or delay asked for `method` to the call in `call`: true when the
    // service must not answer itself (an error went out, or `reply` goes out later).
    bool deferReply(const QDBusContext& call, const QString& method, const QVariant& reply);

    QMap<QString, int> delays;
    QSet<QString> failures;

private:
    bool parse(const QByteArray& text);

    QString m_statePath;
    QString m_journalPath;
    QJsonObject m_state;
    QByteArray m_text; // the file as last read or written
};
