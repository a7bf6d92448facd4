/*
 * Typed calls to the upload module. update only sends and never learns the result. upload waits
 * and returns the outcome without reading the reply.
 */
#include "platform/bus/uploadmodule.h"

const char UploadModule::kModule[] = "sipmmi";

UploadModule::UploadModule(PeerCall::Relay relay)
    : m_call(std::move(relay))
{ }

void UploadModule::update(const QString& url) const
{
    m_call.send(QString::fromLatin1(kModule), QStringLiteral("updateDmSetting"), { url, false });
}

PeerCall::Outcome UploadModule::upload(
    uint id, const QString& target, const QString& path, int type) const
{
    // The order and types of these arguments must match upload_file's signature (u s s i b b).
    // uint and int keep the D-Bus types u and i.
    return m_call.call(QString::fromLatin1(kModule), QStringLiteral("upload_file"),
        { id, target, path, type, false, true });
}
