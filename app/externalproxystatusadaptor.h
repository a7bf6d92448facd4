#pragma once

#include <QDBusAbstractAdaptor>
#include <QVariantMap>

// The agent's status on D-Bus, on an interface of its own beside the module's: what
// ExternalProxy --status prints, for a phone's web page or a person on its shell. Root and the
// phone's application user may read it (the system bus policy).
//
// Main thread (D-Bus calls are delivered there).
class ExternalProxyStatusAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.ExternalProxy.Status")
public:
    static const char kInterface[];

    explicit ExternalProxyStatusAdaptor(QObject* module);

public slots:
    // "state" (off, connecting, connected, waiting, gave up), "since", "server", "lastError",
    // "nextAttempt", "lastReport", "lastReportAt", and "reason" while off; times in ISO 8601.
    QVariantMap Get();
};
