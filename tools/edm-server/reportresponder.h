#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The server's side of the device's reports: every "Report...Req" that has an answer in the
// codec's pair table is acknowledged with that answer, echoing the report's seq, result 0.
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
