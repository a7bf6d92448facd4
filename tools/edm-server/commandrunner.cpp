/*
 * Takes command lines from a queue one at a time, parses each with CommandParser, carries out the
 * resulting Command on EdmServer and writes an event to EventSink for each step. wait and
 * wait_client set m_paused and leave the later lines queued. The single-shot timer, or a
 * clientConnected signal during wait_client, ends the pause through resume, which runs the queue
 * again on a later event-loop turn. After quit, m_quitting keeps every remaining line unrun.
 */
#include "commandrunner.h"

#include "edmserver.h"
#include "envelope.h"
#include "eventsink.h"

#include <QHash>

CommandRunner::CommandRunner(EdmServer* server, EventSink* sink, QObject* parent)
    : QObject(parent)
    , m_server(server)
    , m_sink(sink)
{
    // A pause starts the timer at most once, and its timeout ends that pause.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // A timeout during wait_client is reported as wait_timeout. During a plain wait it is the
        // normal end and writes nothing.
        if (m_awaitingClient)
            m_sink->write(EventSink::event(QStringLiteral("wait_timeout")));
        resume();
    });
    connect(m_server, &EdmServer::clientConnected, this, &CommandRunner::onClientConnected);
}

void CommandRunner::enqueue(const QByteArray& line)
{
    m_lines.enqueue(line);
    // The line runs at once unless a pause or a quit is holding the queue; otherwise it waits
    // behind the earlier lines.
    runQueued();
}

void CommandRunner::reportDropped(int bytes)
{
    // Only the size of the dropped line is known here, so the event gets a fixed reason and the
    // byte count instead of an excerpt.
    QJsonObject e = EventSink::event(QStringLiteral("bad_command"));
    e.insert(QStringLiteral("reason"), QStringLiteral("line too long"));
    e.insert(QStringLiteral("bytes"), bytes);
    m_sink->write(e);
}

void CommandRunner::runQueued()
{
    // The flags are checked again on every turn because a command run inside the loop (wait,
    // wait_client or quit) can set them, and then the rest must stay queued.
    while (!m_paused && !m_quitting && !m_lines.isEmpty()) {
        const QByteArray line = m_lines.dequeue();
        const Command command = CommandParser::parse(line);
        if (command.kind == Command::Kind::Invalid) {
            QJsonObject e = EventSink::event(QStringLiteral("bad_command"));
            e.insert(QStringLiteral("reason"), command.error);
            e.insert(QStringLiteral("line"), EventSink::excerpt(QString::fromUtf8(line)));
            m_sink->write(e);
            continue;
        }
        execute(command);
    }
}

void CommandRunner::execute(const Command& command)
{
    using Step = void (CommandRunner::*)(const Command&);
    // Skip and Invalid have no entry. value returns a null member pointer for them, so the if
    // below does nothing for a skipped line.
    static const QHash<int, Step> steps {
        { int(Command::Kind::Text), &CommandRunner::sendText },
        { int(Command::Kind::Binary), &CommandRunner::sendBinary },
        { int(Command::Kind::LargeFrame), &CommandRunner::sendLargeFrame },
        { int(Command::Kind::StopReading), &CommandRunner::stopReading },
        { int(Command::Kind::Close), &CommandRunner::closeClients },
        { int(Command::Kind::Wait), &CommandRunner::wait },
        { int(Command::Kind::WaitClient), &CommandRunner::waitForClient },
        { int(Command::Kind::Quit), &CommandRunner::quit },
    };
    if (const Step step = steps.value(int(command.kind)))
        (this->*step)(command);
}

void CommandRunner::sendText(const Command& command)
{
    QJsonObject e = EventSink::event(QStringLiteral("sent"));
    if (command.name.isEmpty()) {
        e.insert(QStringLiteral("raw"), true);
    } else {
        e.insert(QStringLiteral("header"), command.header);
        e.insert(QStringLiteral("name"), command.name);
    }
    if (command.lossy)
        e.insert(QStringLiteral("lossy"), true);
    if (command.lossless)
        e.insert(QStringLiteral("form"), Envelope::kLossless);
    int clients = 0;
    // Each send returns the current client count; only the last one is kept for the event.
    for (int i = 0; i < command.repeat; ++i)
        clients = m_server->sendText(command.frame);
    if (command.repeat > 1)
        e.insert(QStringLiteral("repeat"), command.repeat);
    e.insert(QStringLiteral("clients"), clients);
    m_sink->write(e);
}

void CommandRunner::sendLargeFrame(const Command& command)
{
    QJsonObject e = EventSink::event(QStringLiteral("sent"));
    e.insert(QStringLiteral("large_frame"), double(command.size));
    e.insert(QStringLiteral("clients"), m_server->sendOneFrame(command.frame));
    m_sink->write(e);
}

void CommandRunner::stopReading(const Command&)
{
    QJsonObject e = EventSink::event(QStringLiteral("stopped_reading"));
    e.insert(QStringLiteral("clients"), m_server->stopReading());
    m_sink->write(e);
}

void CommandRunner::sendBinary(const Command& command)
{
    QJsonObject e = EventSink::event(QStringLiteral("sent"));
    e.insert(QStringLiteral("binary"), command.bytes.size());
    e.insert(QStringLiteral("clients"), m_server->sendBinary(command.bytes));
    m_sink->write(e);
}

void CommandRunner::closeClients(const Command& command)
{
    // The event is written, and the clients counted, before closeAll, because closing can report
    // disconnections straight away.
    QJsonObject e = EventSink::event(QStringLiteral("closing"));
    e.insert(QStringLiteral("code"), command.code);
    e.insert(QStringLiteral("clients"), m_server->clientCount());
    m_sink->write(e);
    // Codes 3000-4999 are the application's own; the enum names only the protocol's.
    m_server->closeAll(static_cast<QWebSocketProtocol::CloseCode>(command.code), command.reason);
}

void CommandRunner::wait(const Command& command)
{
    pause(command.ms, false);
}

void CommandRunner::waitForClient(const Command& command)
{
    // If a device is already connected, the command does nothing and the queue goes on.
    if (m_server->clientCount() == 0)
        pause(command.ms, true);
}

void CommandRunner::quit(const Command&)
{
    // Setting m_quitting before the signal stops runQueued from starting any further line, however
    // late quitRequested is handled.
    m_quitting = true;
    emit quitRequested();
}

void CommandRunner::pause(int ms, bool untilClient)
{
    m_paused = true;
    m_awaitingClient = untilClient;
    // wait_client with ms 0 starts no timer and waits only for a connection. wait with ms 0 still
    // starts one, and it fires on a later event-loop turn.
    if (!untilClient || ms > 0)
        m_timer.start(ms);
}

void CommandRunner::resume()
{
    // The timer is stopped because a connection can end wait_client early, and a leftover timeout
    // must not end a later pause.
    m_timer.stop();
    m_paused = false;
    m_awaitingClient = false;
    // Later, not from inside the signal that ended the wait: a command may close the very
    // connection that is still reporting itself.
    QTimer::singleShot(0, this, &CommandRunner::runQueued);
}

void CommandRunner::onClientConnected()
{
    // Connections that arrive outside a wait_client pause are ignored here.
    if (m_awaitingClient)
        resume();
}
