#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The server's side of the device's reports: every "Report...Req" of the schema whose
// "Report...Rsp" is in the schema too is acknowledged with that answer, echoing the report's seq,
// result 0.
class ReportResponder
{
public:
    struct Answer
    {
        QString name;
        QJsonObject data;
    };

    static std::optional<Answer> answerFor(const QString& name, const QJsonObject& report);
};
