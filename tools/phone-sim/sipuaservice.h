#pragma once

#include <QDBusContext>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

class SimState;

// The SIP user agent's account list, a{sa{sv}}: account key to the account's named fields.
typedef QMap<QString, QVariantMap> SipAccounts;
Q_DECLARE_METATYPE(SipAccounts)

// "orvsipua": the SIP user agent's accounts from the state file's "accounts" section, e.g.
//   {"accounts": {"account1": {"Register User Name": "1001",
//                              "Register server address": "sip.example.net",
//                              "Register status": "Registered"}}}
// The first `illegalCalls` calls answer {"IllegalAccount": {}}, the user agent's way of saying
// that it could not list its accounts.
class SipUaService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
public:
    SipUaService(SimState* state, int illegalCalls);

public slots:
    SipAccounts getMultiAccountRegInfo();

private:
    SimState* m_state;
    int m_illegalCalls;
};
