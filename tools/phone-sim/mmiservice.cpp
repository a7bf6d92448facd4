/*
 * Serves the "sipmmi" slots on top of SimState. Each call is first written to the journal;
 * upload_file then either fails at once as configured, or marks its reply as delayed and starts
 * the upload on a timer after the configured delay. upload reads the file and POSTs it through the
 * shared QNetworkAccessManager, and when the reply finishes it logs the outcome to stderr and
 * answers the waiting D-Bus call. The call's message and connection are copied while the slot runs
 * and are carried through the timer and network lambdas, because the D-Bus context is gone once
 * the slot returns.
 */
#include "mmiservice.h"

#include "simstate.h"

#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

namespace {

const char kService[] = "sipmmi";
// The agent waits 5 s for the answer; an upload that takes longer is over for it anyway.
constexpr int kTransferTimeoutMs = 4500;

// The device path as this machine sees it: under ORV_SYSROOT, like the agent's files.
QString localPath(const QString& devicePath)
{
    QString root = QString::fromLocal8Bit(qgetenv("ORV_SYSROOT"));
    // Trailing slashes are dropped so the joined path has a single separator: ORV_SYSROOT
    // "/tmp/sys/" with "/etc/a.log" gives "/tmp/sys/etc/a.log".
    while (root.endsWith('/'))
        root.chop(1);
    // With no root, or with a relative path, the path is used as given.
    return root.isEmpty() || !devicePath.startsWith('/') ? devicePath : root + devicePath;
}

} // namespace

MmiService::MmiService(SimState* state)
    : m_state(state)
    , m_network(new QNetworkAccessManager(this))
{ }

void MmiService::updateDmSetting(const QString& url, bool flag)
{
    m_state->record(kService, "updateDmSetting", { url, flag });
}

void MmiService::upload_file(
    uint random, const QString& url, const QString& path, int fileType, bool first, bool second)
{
    m_state->record(kService, "upload_file", { random, url, path, fileType, first, second });
    if (m_state->failures.contains("upload_file")) {
        sendErrorReply(QDBusError::Failed, "upload_file failed as asked");
        return;
    }
    // Tells Qt D-Bus not to send the slot's empty return as the answer; answer() sends the real
    // one later.
    setDelayedReply(true);
    const QDBusMessage request = message();
    const QDBusConnection bus = connection();
    // A delay of 0 still runs the upload from the event loop, after the slot has returned.
    QTimer::singleShot(m_state->delays.value("upload_file", 0), this,
        [this, bus, request, url, path] { upload(bus, request, url, path); });
}

void MmiService::upload(
    QDBusConnection bus, const QDBusMessage& request, const QString& url, const QString& path)
{
    QFile file(localPath(path));
    if (!file.open(QIODevice::ReadOnly))
        return answer(bus, request, "cannot read " + file.fileName() + ": " + file.errorString());
    if (file.size() > kMaxUploadBytes)
        return answer(bus, request, file.fileName() + " is too large to upload");
    const QUrl target(url + QFileInfo(path).fileName());
    QNetworkRequest post(target);
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    post.setTransferTimeout(kTransferTimeoutMs);
    // The whole file is held in memory for the POST, which the size check above bounds.
    QNetworkReply* reply = m_network->post(post, file.readAll());
    connect(reply, &QNetworkReply::finished, this, [bus, request, reply, path] {
        // deleteLater because the reply is still emitting finished; it stays readable until
        // control returns to the event loop.
        reply->deleteLater();
        // Without an HTTP response the attribute is invalid and reads as 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // RemoveUserInfo keeps any credentials in the URL out of the log.
        QTextStream(stderr) << "phone-sim: upload of " << path << " to "
                            << reply->url().toString(QUrl::RemoveUserInfo) << ": "
                            << (reply->error() == QNetworkReply::NoError ? QString::number(status)
                                                                         : reply->errorString())
                            << "\n";
        answer(bus, request,
            reply->error() == QNetworkReply::NoError ? QString() : reply->errorString());
    });
}

void MmiService::answer(QDBusConnection bus, const QDBusMessage& request, const QString& error)
{
    // An empty error string means success and gets a plain empty reply; anything else becomes a
    // Failed error reply carrying that text.
    bus.send(error.isEmpty() ? request.createReply()
                             : request.createErrorReply(QDBusError::Failed, error));
}
