#include "proto/secretmask.h"

#include "proto/prototypes.h"

#include <QJsonArray>

namespace secretmask {

const char kMask[] = "***";

namespace {

QJsonValue maskedValue(const QJsonValue& value)
{
    if (value.isObject())
        return masked(value.toObject());
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array[i] = maskedValue(array.at(i));
        return array;
    }
    return value;
}

QString sizeOnly(qsizetype size)
{
    return QStringLiteral("<%1 bytes>").arg(size);
}

} // namespace

bool isSecretKey(const QString& key)
{
    return key.contains(QLatin1String("Password"), Qt::CaseInsensitive);
}

QString url(const QString& url)
{
    // A password may hold "/", "?", "#", ":" or "@" without percent-encoding, and then parsers
    // disagree on where the user information ends: the URL's own parser (QUrl, RFC 3986) ends the
    // authority at the first "/", "?" or "#", and reads "ftp://u:p#w@h/" as host "u". Whoever
    // reads it so, the text from the first ":" after the scheme's "//" to the last "@" may be a
    // password, so all of it is masked. A URL with an "@" in its path or query and a port (rare
    // for an upload) shows less than it could; no reading of it shows a password.
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < authorityStart)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), authorityStart);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QLatin1String(kMask) + url.mid(at);
}

QJsonObject masked(const QJsonObject& obj)
{
    QJsonObject copy = obj;
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        if (isSecretKey(it.key()))
            it.value() = QLatin1String(kMask);
        else if (it.key() == QLatin1String("url") && it.value().isString())
            it.value() = url(it.value().toString());
        else if (it.value().isObject() || it.value().isArray())
            it.value() = maskedValue(it.value());
    }
    return copy;
}

bool carriesSettings(const std::string& name)
{
    if (name == "ActionReq")
        return true;
    const ProtoType* type = prototypes::find(name);
    return type && type->carriesSettings;
}

QString payload(const std::string& name, const std::string& bytes)
{
    if (carriesSettings(name))
        return sizeOnly(qsizetype(bytes.size()));
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

QString payload(const std::string& name, const QString& text)
{
    if (carriesSettings(name))
        return sizeOnly(text.toUtf8().size());
    return text;
}

QList<QVariant> arguments(const std::string& name, const QList<QVariant>& args)
{
    if (args.isEmpty() || !carriesSettings(name))
        return args;
    QList<QVariant> copy = args;
    copy[0] = payload(name, copy.first().toString());
    return copy;
}

} // namespace secretmask
