#include "connection/edmurlbuilder.h"

#include <QHostAddress>
#include <QUrl>

#include "platform/core/logexcerpt.h"

namespace {

const QString kSeparator = QStringLiteral("://");

// QUrl reads "ws://::1:8080/..." as host "" and port garbage; an IPv6 host needs its brackets.
QString bracketed(const QString& host)
{
    if (host.startsWith(QLatin1Char('[')))
        return host;
    const QHostAddress address(host);
    return address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + host + QLatin1Char(']')
        : host;
}

} // namespace

const char EdmUrlBuilder::kDefaultNonce[] = "5c0d1e7a93b24f68a0e1c7d2b84f3a96";

const QStringList& EdmUrlBuilder::settingKeys()
{
    static const QStringList keys { "EdmEnable", "EdmServerHttpEnable", "EdmServerHttpsEnable",
        "EdmServerAddress", "EdmServerHttpPort", "EdmServerHttpsPort" };
    return keys;
}

QString EdmUrlBuilder::baseUrl(const Server& server)
{
    const QString& address = server.address;
    QString scheme;
    if (address.startsWith(QLatin1String("http://"))
        || address.startsWith(QLatin1String("https://")))
        scheme = address.startsWith(QLatin1String("https://")) ? "wss://" : "ws://";
    else
        scheme = server.httpsEnabled ? "wss://" : "ws://";
    const QString host = address.contains(kSeparator)
        ? address.mid(address.lastIndexOf(kSeparator) + kSeparator.size())
        : address;
    QString url = scheme + host;
    // Without a host this eats into the scheme; such a URL fits no validator, which is the point.
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    if (url.size() > scheme.size())
        url = scheme + bracketed(url.mid(scheme.size()));
    const QString& port = scheme == QLatin1String("wss://") ? server.httpsPort : server.httpPort;
    return url + ":" + port + "/websocket";
}

// The settings are shown as excerpts: the server may have written them, and the reason reaches
// the log, the status interface and an operator's terminal.
QString EdmUrlBuilder::problem(const Server& server)
{
    const QString& address = server.address;
    if (address.trimmed().isEmpty())
        return QStringLiteral("\"EdmServerAddress\" is empty");
    const int separator = address.indexOf(kSeparator);
    const bool http = address.startsWith(QLatin1String("http://"))
        || address.startsWith(QLatin1String("https://"));
    if (separator >= 0 && !http)
        return QStringLiteral("\"EdmServerAddress\" \"%1\" holds the scheme \"%2\"; write the host "
                              "alone, or after http:// or https://")
            .arg(orv::excerpt(address), orv::excerpt(address.left(separator + kSeparator.size())));
    QString host = separator >= 0 ? address.mid(separator + kSeparator.size()) : address;
    if (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    const QString portKey
        = (http ? address.startsWith(QLatin1String("https://")) : server.httpsEnabled)
        ? QStringLiteral("EdmServerHttpsPort")
        : QStringLiteral("EdmServerHttpPort");
    // An IPv6 literal, bare or in brackets, holds colons of its own; anything else with one holds
    // a port.
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    const bool ipv6 = QHostAddress(bracketed ? host.mid(1, host.size() - 2) : host).protocol()
        == QAbstractSocket::IPv6Protocol;
    if (host.contains(QLatin1Char(':')) && !ipv6)
        return QStringLiteral("\"EdmServerAddress\" \"%1\" holds a port; write the host alone, "
                              "the port goes in \"%2\"")
            .arg(orv::excerpt(address), portKey);
    if (host.contains(QLatin1Char('/')) || host.contains(QLatin1Char(' ')))
        return QStringLiteral("\"EdmServerAddress\" \"%1\" is no host name or address")
            .arg(orv::excerpt(address));
    const QString& port
        = portKey == QLatin1String("EdmServerHttpsPort") ? server.httpsPort : server.httpPort;
    bool number = false;
    const int value = port.toInt(&number);
    if (!number || value < 1 || value > 65535)
        return QStringLiteral("\"%1\" \"%2\" is no port (1-65535)")
            .arg(portKey, orv::excerpt(port));
    return QString();
}

bool EdmUrlBuilder::fitsType(ProxyType type, const QString& url)
{
    return (type == PROXY_WS && url.startsWith(QLatin1String("ws://")))
        || (type == PROXY_WSS && url.startsWith(QLatin1String("wss://")));
}

QString EdmUrlBuilder::nonceFromUuid(const QByteArray& line)
{
    return QString::fromUtf8(line).remove(QLatin1Char('-')).trimmed();
}

QString EdmUrlBuilder::identity(const QString& mac, const QString& serial)
{
    return QString(mac).remove(QLatin1Char(':')) + "-" + serial;
}

QString EdmUrlBuilder::connectionUrl(const QString& storedUrl, const QString& identity,
    const QString& nonce, const QString& checksum)
{
    // Everything a path segment may hold stays as it is; only what would end the segment or
    // the path ("/", "?", "#"), start an escape ("%") or not be allowed at all is escaped.
    static const QByteArray kSegmentChars = QByteArrayLiteral("!$&'()*+,;=:@-._~");
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(identity, kSegmentChars));
    return storedUrl + segment + "?nonce=" + nonce + "&checksum=" + checksum;
}

QString EdmUrlBuilder::masked(const QString& url)
{
    const int query = url.indexOf(QLatin1Char('?'));
    if (query < 0)
        return url;
    QString result = url;
    static const QString kChecksum = QStringLiteral("checksum=");
    int at = query;
    while ((at = result.indexOf(kChecksum, at + 1)) >= 0) {
        const QChar before = result.at(at - 1);
        if (before != QLatin1Char('?') && before != QLatin1Char('&'))
            continue;
        const int value = at + kChecksum.size();
        int end = result.indexOf(QLatin1Char('&'), value);
        if (end < 0)
            end = result.size();
        result.replace(value, end - value, QStringLiteral("***"));
    }
    return result;
}
