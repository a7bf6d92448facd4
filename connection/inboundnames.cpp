/*
 * Sorts a name from a server frame into one of three verdicts: Request when the request handler's
 * map holds it, Answer when it answers a report sent by one of the agent's triggers, and Refused
 * otherwise.
 */
#include "connection/inboundnames.h"

#include "proto/protofactory.h"
#include "routing/dbushandler.h"
#include "routing/wsreqhandler.h"

#include <set>
#include <string>

namespace {

// The answers to the reports that the agent's triggers send: trigger -> report -> answer in the
// pair table.
std::set<std::string> reportAnswers()
{
    std::set<std::string> answers;
    const auto& pairs = ProtoFactory::_msg_pair_map;
    for (const auto& trigger : DbusHandler::_dbusreq_invoke_map) {
        const auto report = pairs.find(trigger.first);
        if (report == pairs.end())
            continue;
        // Second lookup: the report's own pair entry gives the answer the server sends back.
        const auto answer = pairs.find(report->second);
        if (answer != pairs.end())
            answers.insert(answer->second);
    }
    return answers;
}

} // namespace

InboundNames::Verdict InboundNames::of(const QString& name)
{
    // Built once on the first call, so later changes to the tables are not seen.
    static const std::set<std::string> answers = reportAnswers();
    const std::string text = name.toStdString();
    // Checked first: a name in both sets counts as a Request.
    if (WSReqHandler::_wsreq_invoke_map.count(text) != 0)
        return Verdict::Request;
    if (answers.count(text) != 0)
        return Verdict::Answer;
    return Verdict::Refused;
}
