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
    // The user information ends at the last "@" of the authority, which ends at the first "/",
    // "?" or "#" after the scheme's "//" (or after the start, for a bare "user:pw@host").
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = url.size();
    for (const QChar end : { QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#') }) {
        const int at = url.indexOf(end, authorityStart);
        if (at >= 0 && at < authorityEnd)
            authorityEnd = at;
    }
    const int at = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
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
