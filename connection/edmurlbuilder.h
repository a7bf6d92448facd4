#pragma once

#include "platform/registry/proxy.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// How the connection's URLs are composed: the base URL from the server settings, and the URL the
// socket opens, with the device's identity, nonce and checksum. Pure: the caller reads the
// settings, the uuid file and the checksum and hands them in. Any thread.
class EdmUrlBuilder
{
public:
    // What the base URL is made of ("EdmServerAddress", "EdmServerHttpsEnable", the two ports).
    struct Server
    {
        QString address;
        bool httpsEnabled = false;
        QString httpPort;
        QString httpsPort;
    };

    // The nonce when the system offers no uuid.
    static const char kDefaultNonce[];

    // The settings that the base URL and the validators read: a change of one of them may move
    // the connection.
    static const QStringList& settingKeys();

    // scheme + host + ":" + port + "/websocket". An "http://" or "https://" address chooses the
    // scheme itself; any other is taken after its last "://" and gets "wss://" when HTTPS is
    // enabled. A trailing "/" is dropped; a bare IPv6 literal is put in brackets.
    static QString baseUrl(const Server& server);

    // What keeps these settings from naming a server, in words for the operator's log line: an
    // empty address, one with a port or a scheme other than http(s):// typed into it, a port that
    // is no port. Empty when they name one.
    static QString problem(const Server& server);

    // Whether `url` has the scheme of `type` ("ws://" or "wss://", case-sensitive).
    static bool fitsType(ProxyType type, const QString& url);

    // The nonce in the first line of the system's uuid file: without "-" and white space.
    static QString nonceFromUuid(const QByteArray& line);

    // "<mac without ':'>-<serial>": the part of the path that names the device, and the first
    // part of what its checksum is computed over.
    static QString identity(const QString& mac, const QString& serial);

    // `storedUrl` (which ends in "/") + identity + "?nonce=" + nonce + "&checksum=" + checksum.
    // The identity comes from settings, which the server can write, so it stays one path
    // segment: a character that would end it or the path ("/", "?", "#"), "%", white space,
    // control and non-ASCII characters are percent-encoded (the server decodes the path). Letters,
    // digits and the other characters of a path segment, all a MAC and a serial hold, are
    // unchanged.
    static QString connectionUrl(const QString& storedUrl, const QString& identity,
        const QString& nonce, const QString& checksum);

    // The URL as a log line shows it: the value of every "checksum" query item is "***". The
    // checksum proves the device to the server.
    static QString masked(const QString& url);
};
