#include "simstate.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>

SimState::SimState(const QString& statePath, const QString& journalPath)
    : m_statePath(statePath)
    , m_journalPath(journalPath)
{ }

bool SimState::load()
{
    QFile file(m_statePath);
    if (!file.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "phone-sim: no state file " << m_statePath << ", starting empty\n";
        return true;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        QTextStream(stderr) << "phone-sim: " << m_statePath
                            << " is not a JSON object: " << error.errorString() << "\n";
        return false;
    }
    m_state = document.object();
    return true;
}

bool SimState::save() const
{
    QSaveFile file(m_statePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(m_state).toJson());
    return file.commit();
}

void SimState::record(const QString& service, const QString& method, const QVariantList& args) const
{
    if (m_journalPath.isEmpty())
        return;
    QFile file(m_journalPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QJsonObject entry { { "service", service }, { "method", method },
        { "args", QJsonArray::fromVariantList(args) } };
    file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}
