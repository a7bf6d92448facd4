#pragma once

#include "platform/bus/orvdbus.h"
#include "platform/bus/peercall.h"

#include <QString>

// The SIP user agent ("orvsipua"): its bus name and the method that lists its accounts.
//
//   getMultiAccountRegInfo() -> a{sa{sv}}   account key to the account's fields
//
// Any thread (the relay's).
class SipUserAgent
{
public:
    static const char kModule[];
    static QString serviceName();

    struct Accounts
    {
        bool ok = false;
        QMapQStringQVariantMap accounts;
        QString error; // when not ok: the call failed, or its answer has another shape
    };

    explicit SipUserAgent(PeerCall::Relay relay);

    Accounts accounts() const;
    // The accounts of an answer of getMultiAccountRegInfo.
    static Accounts accountsOf(const QDBusMessage& reply);

private:
    PeerCall m_call;
};
