#pragma once

#include "platform/bus/peercall.h"

#include <QString>

// The module that uploads files and carries out firmware and configuration updates ("sipmmi"):
// its bus name and the two methods the agent asks of it.
//
//   updateDmSetting(s url, b false)                         not waited for
//   upload_file(u id, s target, s path, i type, b, b)        waited for; its answer is not read
//
// Any thread (the relay's).
class UploadModule
{
public:
    static const char kModule[];

    explicit UploadModule(PeerCall::Relay relay);

    // Hands the update at `url` over; the module downloads and installs on its own.
    void update(const QString& url) const;
    // Asks for the file at the device path `path` to be uploaded to `target`, with a request id
    // and the file's type, and waits for the module to take it.
    PeerCall::Outcome upload(uint id, const QString& target, const QString& path, int type) const;

private:
    PeerCall m_call;
};
