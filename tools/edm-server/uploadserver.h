#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

class EventSink;
class QTcpServer;

// Plain HTTP server for the files a device uploads (screen captures, log exports, system
// status): each POST or PUT body is stored in the upload directory. One request per connection;
// the reading of requests is UploadRequest's. Main thread.
class UploadServer : public QObject
{
    Q_OBJECT
public:
    UploadServer(const QString& dir, EventSink* sink, QObject* parent = nullptr);

    bool listen(const QHostAddress& host, quint16 port);
    QString errorString() const;
    quint16 port() const;

private:
    void onNewConnection();

    QString m_dir;
    EventSink* m_sink;
    QTcpServer* m_server;
    int m_sequence = 0;
};
