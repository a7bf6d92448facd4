#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class SimState;

// "sipmmi": the module that takes firmware and configuration updates and uploads files.
// "updateDmSetting" is only recorded. "upload_file" reads the file (its device path resolved
// under ORV_SYSROOT, as the agent writes it) and POSTs it to the given URL followed by the file's
// name, answering once the upload is over: an error reply when it failed, or when --fail
// upload_file asks for one (then nothing is uploaded). --delay upload_file=MS waits that long
// before the upload starts.
class MmiService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
public:
    // Files above this size are not uploaded (the development server takes no more).
    static constexpr qint64 kMaxUploadBytes = qint64(64) << 20;

    explicit MmiService(SimState* state);

public slots:
    void updateDmSetting(const QString& url, bool flag);
    void upload_file(uint random, const QString& url, const QString& path, int fileType, bool first,
        bool second);

private:
    // A delayed reply goes out on the connection the call came in on, which only the slot
    // itself can ask for; so every later step carries it.
    void upload(
        QDBusConnection bus, const QDBusMessage& request, const QString& url, const QString& path);
    static void answer(QDBusConnection bus, const QDBusMessage& request, const QString& error);

    SimState* m_state;
    QNetworkAccessManager* m_network;
};
