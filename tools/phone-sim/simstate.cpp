/*
 * Keeps the JSON state file, the call journal and the configured delays and failures. section()
 * checks the file against m_text, the bytes last read or written, and parses it again only when
 * they differ; save() writes atomically and refreshes m_text, so the process never reads back its
 * own writes as outside changes. deferReply turns a configured failure or delay into an immediate
 * error reply or a timed reply.
 */
#include "simstate.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>

SimState::SimState(const QString& statePath, const QString& journalPath)
    : m_statePath(statePath)
    , m_journalPath(journalPath)
{ }

bool SimState::load()
{
    QFile file(m_statePath);
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing file is not an error: the state starts empty, and the first save creates the
        // file.
        QTextStream(stderr) << "phone-sim: no state file " << m_statePath << ", starting empty\n";
        return true;
    }
    return parse(file.readAll());
}

bool SimState::parse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // m_text is set even when parsing fails, so a broken file is reported once and not parsed
    // again on every read until it changes.
    m_text = text;
    // On a parse failure m_state is left as it was.
    if (!document.isObject()) {
        QTextStream(stderr) << "phone-sim: " << m_statePath
                            << " is not a JSON object: " << error.errorString() << "\n";
        return false;
    }
    m_state = document.object();
    return true;
}

bool SimState::save()
{
    // QSaveFile writes to a temporary file and renames it on commit, so a reader never sees a
    // half-written state.
    QSaveFile file(m_statePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QJsonDocument(m_state).toJson();
    file.write(text);
    if (!file.commit())
        return false;
    // m_text is set only after a successful commit, so a failed save leaves the next section()
    // comparing against the old text.
    m_text = text;
    return true;
}

QJsonObject SimState::section(const QString& name)
{
    // Whatever this process changed is saved at once, so a file that differs from what it last
    // read or wrote was changed from outside: that is the state now. A broken edit keeps the
    // state as it was.
    QFile file(m_statePath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        if (text != m_text)
            parse(text);
    }
    return m_state.value(name).toObject();
}

void SimState::record(const QString& service, const QString& method, const QVariantList& args) const
{
    if (m_journalPath.isEmpty())
        return;
    QFile file(m_journalPath);
    // Without a journal file, or when it cannot be opened, the call simply goes unrecorded.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QJsonObject entry {
        { "time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) },
        { "service", service }, { "method", method }, { "args", QJsonArray::fromVariantList(args) }
    };
    file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}

bool SimState::deferReply(const QDBusContext& call, const QString& method, const QVariant& reply)
{
    // Failures are checked before delays, so a method named in both gets the error at once.
    if (failures.contains(method)) {
        call.sendErrorReply(QDBusError::Failed, method + " failed as asked");
        return true;
    }
    const int delay = delays.value(method, 0);
    // A delay of 0 or less leaves the answer to the service.
    if (delay <= 0)
        return false;
    call.setDelayedReply(true);
    const QDBusMessage request = call.message();
    QDBusConnection bus = call.connection();
    // The timer belongs to this object; bus and request are copies, because the call's context
    // ends when the slot returns.
    QTimer::singleShot(
        delay, this, [bus, request, reply]() mutable { bus.send(request.createReply(reply)); });
    return true;
}
