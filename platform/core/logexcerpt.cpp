#include "platform/core/logexcerpt.h"

#include <string>

namespace orv {

QString excerpt(const QString& text)
{
    if (text.size() <= kLogExcerptChars)
        return text;
    // A cut through a surrogate pair would leave half a character.
    int cut = kLogExcerptChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("...[cut; %1 characters in all]").arg(text.size());
}

QString excerpt(const QByteArray& bytes)
{
    if (bytes.size() <= kLogExcerptChars)
        return QString::fromUtf8(bytes);
    return QString::fromUtf8(bytes.left(kLogExcerptChars))
        + QStringLiteral("...[cut; %1 bytes in all]").arg(bytes.size());
}

QString excerpt(const std::string& bytes)
{
    return excerpt(QByteArray::fromRawData(bytes.data(), int(bytes.size())));
}

} // namespace orv
