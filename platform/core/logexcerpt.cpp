/*
 * Turns outside text into a short, single-line log form. excerpt() cuts text or bytes to
 * kLogExcerptChars and adds the full size, and escaped() rewrites control characters so they
 * cannot break the line.
 */
#include "platform/core/logexcerpt.h"

#include <string>

namespace orv {

namespace {

bool needsEscape(QChar c)
{
    const ushort u = c.unicode();
    // These are the C0 controls, DEL, U+0085 and the two Unicode line and paragraph separators.
    return u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString escaped(const QString& text)
{
    int first = 0;
    while (first < text.size() && !needsEscape(text.at(first)))
        ++first;
    // When there is nothing to escape, the input comes back as is and no new string is built.
    if (first == text.size())
        return text;
    QString out = text.left(first);
    out.reserve(text.size() + 16);
    for (int i = first; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!needsEscape(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += c.unicode() < 0x100
                ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

} // namespace

QString excerpt(const QString& text)
{
    if (text.size() <= kLogExcerptChars)
        return escaped(text);
    // A cut through a surrogate pair would leave half a character.
    int cut = kLogExcerptChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    // The cut is made before escaping, so escapes can make the excerpt longer than the limit. A
    // 300-character text gives its first 256 characters, escaped, plus "...[cut; 300 characters in
    // all]".
    return escaped(text.left(cut))
        + QStringLiteral("...[cut; %1 characters in all]").arg(text.size());
}

QString excerpt(const QByteArray& bytes)
{
    if (bytes.size() <= kLogExcerptChars)
        return escaped(QString::fromUtf8(bytes));
    return escaped(QString::fromUtf8(bytes.left(kLogExcerptChars)))
        + QStringLiteral("...[cut; %1 bytes in all]").arg(bytes.size());
}

QString excerpt(const std::string& bytes)
{
    return excerpt(QByteArray::fromRawData(bytes.data(), int(bytes.size())));
}

} // namespace orv
