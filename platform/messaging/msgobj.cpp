/*
 * Estimates a message's memory as fixed shells plus its text, bytes and container contents,
 * recursing into lists and maps.
 */
#include "platform/messaging/msgobj.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace {

// A JSON payload nests at most as deep as Qt's parser lets it; deeper is counted flat.
constexpr int kMaxDepth = 64;

size_t bytesOf(const QVariant& value, int depth)
{
    // Every value pays one QVariant, even one whose contents are not counted.
    const size_t shell = sizeof(QVariant);
    switch (value.userType()) {
    case QMetaType::QString:
        // UTF-16: "abc" adds 6 bytes.
        return shell + size_t(value.toString().size()) * sizeof(QChar);
    case QMetaType::QByteArray:
        return shell + size_t(value.toByteArray().size());
    case QMetaType::QStringList: {
        size_t total = shell;
        for (const QString& text : value.toStringList())
            total += shell + size_t(text.size()) * sizeof(QChar);
        return total;
    }
    case QMetaType::QVariantList: {
        size_t total = shell;
        // From depth 64 a list counts only its shell, so the walk never recurses deeper.
        if (depth < kMaxDepth) {
            for (const QVariant& element : value.toList())
                total += bytesOf(element, depth + 1);
        }
        return total;
    }
    case QMetaType::QVariantMap: {
        size_t total = shell;
        if (depth < kMaxDepth) {
            const QVariantMap map = value.toMap();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                total += size_t(it.key().size()) * sizeof(QChar) + bytesOf(it.value(), depth + 1);
        }
        return total;
    }
    default:
        return shell;
    }
}

} // namespace

size_t MsgObj::bytes() const
{
    // Example: name "PingReq" with one argument "hi" gives sizeof(MsgObj) + 7 + sizeof(QVariant) +
    // 4.
    size_t total = sizeof(MsgObj) + name.size();
    for (const QVariant& arg : args)
        total += bytesOf(arg, 0);
    return total;
}
