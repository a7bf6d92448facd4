#pragma once

#include <QList>
#include <QSslError>
#include <QString>

// Which certificate errors the connection lets pass. Pure: the two settings come in. Any thread.
//
// Without peer verification ("HttpVerifyPeer" false) every error passes, silently. With it, only
// a host name mismatch passes, and only while host names are not verified
// ("DeviceSecurityHostnameVerifyEnable" false); any other error fails the handshake. Either way
// every error is logged then. A self-signed server passes only from a trust store: letting it
// through would let any server that makes itself a certificate pass as the device-management
// server.
class TlsErrorPolicy
{
public:
    struct Decision
    {
        bool ignoreAll = false;
        QList<QSslError> ignored; // when not ignoreAll
        QString logText; // empty: nothing to log
    };

    static Decision decide(const QList<QSslError>& errors, bool verifyPeer, bool verifyHostname);
};
