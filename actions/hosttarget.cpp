#include "actions/hosttarget.h"

#include <QHostAddress>

namespace {

bool isNameChar(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
        || c == QLatin1Char('_') || c == QLatin1Char('.');
}

bool isName(const QString& text)
{
    if (text.isEmpty() || text.size() > HostTarget::kMaxNameLength
        || text.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : text) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

// "fe80::1" or "fe80::1%eth0"; the scope is held to the characters of a name so that it cannot
// carry a blank or a quote onto the command line.
bool isIpv6Literal(const QString& text)
{
    const int percent = text.indexOf(QLatin1Char('%'));
    const QString address = percent < 0 ? text : text.left(percent);
    if (percent >= 0 && !isName(text.mid(percent + 1)))
        return false;
    for (const QChar c : address) {
        if (!(isNameChar(c) || c == QLatin1Char(':')) || c == QLatin1Char('-')
            || c == QLatin1Char('_'))
            return false;
    }
    QHostAddress parsed;
    return address.contains(QLatin1Char(':')) && parsed.setAddress(address)
        && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

bool HostTarget::isHostToken(const QString& text)
{
    // IPv4 literals are names as far as their characters go.
    return isName(text) || isIpv6Literal(text);
}
