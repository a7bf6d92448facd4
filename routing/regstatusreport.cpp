/*
 * Turns a registration event's arguments into an Event and uses the AccountManager tracker to
 * decide whether to report it. eventOf validates the account index and shifts it to count from 1.
 * build records the state, skips an unchanged state that was already reported, and otherwise marks
 * the account reported and fills the report from the account's settings.
 */
#include "routing/regstatusreport.h"

#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "proto/ExternalProxy.pb.h"
#include "routing/accountmanager.h"

#include <limits>

namespace {

QString accountSetting(const char* first, int index, const char* second)
{
    return factory::getInstance<ConfigMgr>()->get<QString>(
        first + std::to_string(index) + second, QString());
}

// D-Bus integers of any width; text, floating point and booleans are no account index.
bool integral(const QVariant& value, qlonglong* number)
{
    // Unsigned types are accepted only while they fit a qlonglong, so toLongLong cannot wrap a
    // large value to a negative one.
    switch (value.userType()) {
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        *number = value.toLongLong();
        return true;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        if (value.toULongLong() > qulonglong(std::numeric_limits<qlonglong>::max()))
            return false;
        *number = value.toLongLong();
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<RegStatusReport::Event> RegStatusReport::eventOf(const QList<QVariant>& args)
{
    qlonglong account = 0;
    // The reported index is one more than the event's and must stay an int32.
    if (!integral(args.value(0), &account) || account < std::numeric_limits<int>::min()
        || account >= std::numeric_limits<int>::max()) {
        // An index of 2147483647 is refused because adding one would overflow int, while -1 passes
        // and becomes index 0.
        orvWarning(QStringLiteral("OnMsgStartReportRegStatus: event without a usable account_index "
                                  "(%1), not reported")
                       .arg(args.value(0).isValid() ? orv::excerpt(args.value(0).toString())
                                                    : QStringLiteral("missing")));
        return std::nullopt;
    }
    Event event;
    event.index = int(account) + 1;
    // toInt and toBool turn a missing or unconvertible argument into server 0 and unregistered, so
    // the event is still reported.
    event.server = args.value(1).toInt();
    event.registered = args.value(2).toBool();
    return event;
}

QJsonObject RegStatusReport::build(const Event& event, const QString& id)
{
    AccountManager* tracker = factory::getInstance<AccountManager>();
    // The tracker knows accounts from 1 up; any other index is reported on every event.
    const unsigned int tracked = event.index > 0 ? unsigned(event.index) : 0;
    // Odd server indices mean failover, so 1 and 3 set it while 0 and 2 do not; a negative odd
    // index leaves remainder -1 and counts as not failover.
    const bool changed = tracker->setRegState(tracked, event.registered, event.server % 2 == 1);
    if (!changed && tracker->isReported(tracked)) {
        orvInfo(
            QStringLiteral("OnMsgStartReportRegStatus:recieve:state:%1,server:%2, account state "
                           "not changed for account:%3, no need to report.")
                .arg(event.registered ? 1 : 0)
                .arg(event.server)
                .arg(event.index));
        return QJsonObject();
    }
    // The status is read back from the tracker after the update, not taken from event.registered.
    const bool registered = tracker->isRegistered(tracked);
    // Once marked, the next unchanged event for this account is skipped.
    tracker->setReported(tracked, true);
    // The user name and server addresses come from the settings keyed by event.index, which counts
    // from 1, not from the event itself.
    return { { QStringLiteral("seq"), id }, { QStringLiteral("accountIndex"), event.index },
        { QStringLiteral("regStatus"), registered ? Status::success : Status::no_reg },
        { QStringLiteral("userName"), accountSetting("SIPGroup", event.index, "DeviceUri") },
        { QStringLiteral("server1Addr"), accountSetting("SIPServer", event.index, "Address") },
        { QStringLiteral("server2Addr"),
            accountSetting("SIPServer", event.index, "FailoverAddress") } };
}
