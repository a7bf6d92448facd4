#include "connection/envelope.h"

#include <QJsonDocument>
#include <QSet>
#include <QVariantMap>

#include <vector>

namespace envelope {

namespace {

// One open container of the text being scanned.
struct Level
{
    bool object;
    bool expectKey;
    QSet<QByteArray> keys;
};

// Reads the string that starts at json[i] (an opening quote); returns its raw bytes and moves i
// past the closing quote. Escapes are kept as written: two spellings of one key are rare enough
// to leave to the parser.
QByteArray readString(const QByteArray& json, int& i)
{
    const int start = ++i;
    while (i < json.size() && json[i] != '"')
        i += json[i] == '\\' ? 2 : 1;
    const QByteArray text = json.mid(start, i - start);
    ++i;
    return text;
}

} // namespace

bool repeatsAKey(const QByteArray& json)
{
    std::vector<Level> levels;
    for (int i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            const bool isKey = !levels.empty() && levels.back().object && levels.back().expectKey;
            const QByteArray text = readString(json, i);
            if (isKey) {
                Level& level = levels.back();
                if (level.keys.contains(text))
                    return true;
                level.keys.insert(text);
                level.expectKey = false;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            levels.push_back({ c == '{', c == '{', {} });
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expectKey = true;
        }
        ++i;
    }
    return false;
}

Received decode(const QByteArray& frame)
{
    Received received;
    if (repeatsAKey(frame))
        return received;
    const QVariantMap map = QJsonDocument::fromJson(frame).toVariant().toMap();
    received.legal = map.contains("data") && (map.contains("req") || map.contains("rsp"));
    received.header = map.contains("rsp") ? QStringLiteral("rsp") : QStringLiteral("req");
    received.name = map.value(received.header).toString();
    received.data = map.value("data");
    return received;
}

QByteArray encode(const QString& header, const QString& name, const QString& data)
{
    return QJsonDocument::fromVariant(QVariantMap { { header, name }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

} // namespace envelope
