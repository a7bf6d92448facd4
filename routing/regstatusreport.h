#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// The registration report (ReportRegStatusReq's JSON form) for one registration event of the
// platform: sent when the account's overall state changed (registered on either server), or
// when the account has not been reported since its settings last changed. The account tracker
// holds what decides that.
//
// Stateless; runs on the bus reader that handles "StartReportRegStatus".
class RegStatusReport
{
public:
    // The event as the subscription posts it: account index counted from 0, server index (odd
    // is the failover server), registered flag.
    struct Event
    {
        int index = 0; // counted from 1
        int server = 0;
        bool registered = false;
    };

    // Empty when the event has no usable account index (missing, no integer, or out of range):
    // reporting it as some account would tell the server a state that account never had.
    static std::optional<Event> eventOf(const QList<QVariant>& args);

    // Records the event in the tracker; the report to send, or an empty object.
    static QJsonObject build(const Event& event, const QString& id);
};
