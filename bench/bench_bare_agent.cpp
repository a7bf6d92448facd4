// The agent's thread layout built from bare Qt parts, the baseline the agent's request path is
// measured against, and the bare Qt + protobuf process of the idle figures.
//
// The main thread runs the WebSocket; a frame is parsed as JSON and queued to a reader thread,
// which calls the settings service stand-in ("SettingsManager" of phone-sim) synchronously on the
// session bus and hands the answer back to the main thread, which sends it. Nothing else.
//
//   bench_bare_agent ws://127.0.0.1:PORT/bare
#include "bench/settingscall.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>

#include <google/protobuf/stubs/common.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

class Queue
{
public:
    void push(QJsonObject item)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }
    bool pop(QJsonObject* item)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_ready.wait(lock, [this] { return m_closed || !m_items.empty(); });
        if (m_items.empty())
            return false;
        *item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
        }
        m_ready.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<QJsonObject> m_items;
    bool m_closed = false;
};

} // namespace

int main(int argc, char** argv)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QWebSocket socket;
    Queue queue;
    std::thread reader([&] {
        QJsonObject request;
        while (queue.pop(&request)) {
            const QDBusMessage call = settingsCall();
            const QDBusReply<QVariantMap> values = bus.call(call, QDBus::Block, 5000);
            const QJsonObject data = QJsonObject::fromVariantMap(values.value());
            const QString answer = QString::fromUtf8(QJsonDocument(
                QJsonObject { { "rsp", "GetSettingRsp" },
                    { "data",
                        QString::fromUtf8(QJsonDocument(data).toJson(
                            QJsonDocument::Compact)) } }).toJson(QJsonDocument::Compact));
            QMetaObject::invokeMethod(
                &socket, [&socket, answer] { socket.sendTextMessage(answer); },
                Qt::QueuedConnection);
        }
    });
    QObject::connect(
        &socket, &QWebSocket::textMessageReceived, &socket, [&queue](const QString& text) {
            queue.push(QJsonDocument::fromJson(text.toUtf8()).object());
        });
    QObject::connect(&socket, &QWebSocket::disconnected, &app, &QCoreApplication::quit);
    socket.open(QUrl(QString::fromLocal8Bit(argv[1])));
    const int code = app.exec();
    queue.close();
    reader.join();
    return code;
}
