#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <string>

// Log forms of messages that may hold secrets. A setting whose name contains "Password" (any
// letter case) is a secret: its value must never reach a log line, at any level.
namespace secretmask {

// "***", written in place of a secret value.
extern const char kMask[];

bool isSecretKey(const QString& key);

// `url` with the password of its user information ("ftp://user:password@host/") replaced by
// "***": everything from the first ":" after the scheme to the last "@", since a password that
// holds "/", "?" or "#" is read differently by different parsers. Without a ":" before an "@"
// the text is unchanged. Action requests carry upload and download URLs that may hold one.
QString url(const QString& url);

// Copy of `obj` in which the value of every member whose key is secret, at any depth, is "***",
// and the password in the text of every member named "url" too.
QJsonObject masked(const QJsonObject& obj);

// Whether payloads of the message type `name` can hold setting values or a URL with a password.
// Their raw bytes are too costly to pick apart for a log line, so they are shown by size only.
bool carriesSettings(const std::string& name);

// Log form of a raw payload of the message type `name`: the payload itself, or "<N bytes>".
QString payload(const std::string& name, const std::string& bytes);
QString payload(const std::string& name, const QString& text);
// Log form of a message's argument list, whose first element is the payload.
QList<QVariant> arguments(const std::string& name, const QList<QVariant>& args);

} // namespace secretmask
