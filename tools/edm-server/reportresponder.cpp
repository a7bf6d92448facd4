/*
 * Builds the acknowledgement for a device report: a name of the form Report…Req maps to the same
 * name ending in Rsp, and both names must be messages of the schema.
 */
#include "reportresponder.h"

#include "messagecodec.h"

std::optional<ReportResponder::Answer> ReportResponder::answerFor(
    const QString& name, const QJsonObject& report)
{
    if (!name.startsWith(QLatin1String("Report")) || !name.endsWith(QLatin1String("Req")))
        return std::nullopt;
    // Every report of the schema has its answer beside it: ReportPhoneReq, ReportPhoneRsp.
    const QString answerName = name.chopped(3) + QStringLiteral("Rsp");
    if (!MessageCodec::isSchemaMessage(name) || !MessageCodec::isSchemaMessage(answerName))
        return std::nullopt;
    Answer answer;
    answer.name = answerName;
    // A report without seq gets an answer without seq; result is always 0.
    if (report.contains(QLatin1String("seq")))
        answer.data.insert(QStringLiteral("seq"), report.value(QLatin1String("seq")));
    answer.data.insert(QStringLiteral("result"), 0);
    return answer;
}
