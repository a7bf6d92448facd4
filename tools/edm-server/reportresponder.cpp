#include "reportresponder.h"

#include "proto/protofactory.h"

std::optional<ReportResponder::Answer> ReportResponder::answerFor(
    const QString& name, const QJsonObject& report)
{
    if (!name.startsWith(QLatin1String("Report")) || !name.endsWith(QLatin1String("Req")))
        return std::nullopt;
    const auto pair = ProtoFactory::_msg_pair_map.find(name.toStdString());
    if (pair == ProtoFactory::_msg_pair_map.end())
        return std::nullopt;
    Answer answer;
    answer.name = QString::fromStdString(pair->second);
    if (report.contains(QLatin1String("seq")))
        answer.data.insert(QStringLiteral("seq"), report.value(QLatin1String("seq")));
    answer.data.insert(QStringLiteral("result"), 0);
    return answer;
}
