#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class AccountList;

// The device report (ReportPhoneReq's JSON form) that announces the phone on each connection:
// identity and IP configuration from the settings, the capability set, the reboot reason (on the
// first connection of the process or after a change of server, and on every later one until a
// report with it has been written: RebootReasonDelivery), and every usable account of the SIP
// user agent, whose state is recorded in the account tracker on the way.
//
// Stateless; runs on the bus reader that handles "StartReportPhone". Settings are read at the
// moment of use.
class DeviceReport
{
public:
    static QJsonObject build(const AccountList& accounts, bool reconnect, const QString& id);

    // The active IP configuration: {"ipv4": {...}} for the stack "IPv4", else {"ipv6": {...}}.
    static QJsonObject ipConfig();
    // One reqStatus element per account that has a user name and a server other than
    // 127.0.0.1, in key order.
    static QJsonArray accountStates(const AccountList& accounts, const QString& id);
};
