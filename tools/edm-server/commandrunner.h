#pragma once

#include "commandparser.h"

#include <QObject>
#include <QQueue>
#include <QTimer>

class EdmServer;
class EventSink;

// Runs command lines in the order they were queued (the script's first, then standard input's),
// holding the rest while a wait lasts. The parsing is CommandParser's. Main thread.
class CommandRunner : public QObject
{
    Q_OBJECT
public:
    CommandRunner(EdmServer* server, EventSink* sink, QObject* parent = nullptr);

    void enqueue(const QByteArray& line);
    void reportDropped(int bytes);

signals:
    void quitRequested();

private:
    void runQueued();
    void execute(const Command& command);
    void sendText(const Command& command);
    void sendBinary(const Command& command);
    void sendLargeFrame(const Command& command);
    void stopReading(const Command& command);
    void closeClients(const Command& command);
    void wait(const Command& command);
    void waitForClient(const Command& command);
    void quit(const Command& command);
    void pause(int ms, bool untilClient);
    void resume();
    void onClientConnected();

    EdmServer* m_server;
    EventSink* m_sink;
    QQueue<QByteArray> m_lines;
    QTimer m_timer;
    bool m_paused = false;
    bool m_awaitingClient = false;
    bool m_quitting = false;
};
