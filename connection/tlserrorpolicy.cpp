/*
 * Maps the two verification settings to the TLS errors to ignore. All errors are ignored when
 * peers are not verified. Otherwise only host-name mismatches are ignored, and only while host
 * names are not verified.
 */
#include "connection/tlserrorpolicy.h"

#include <QStringList>

TlsErrorPolicy::Decision TlsErrorPolicy::decide(
    const QList<QSslError>& errors, bool verifyPeer, bool verifyHostname)
{
    Decision decision;
    if (!verifyPeer) {
        decision.ignoreAll = true;
        // logText stays empty here, so nothing is logged.
        return decision;
    }
    QStringList texts;
    for (const QSslError& error : errors) {
        texts << error.errorString();
        if (error.error() == QSslError::HostNameMismatch && !verifyHostname)
            decision.ignored << error;
    }
    decision.logText = QStringLiteral("EdmClient ssl error recieved:%1").arg(texts.join(';'));
    return decision;
}
