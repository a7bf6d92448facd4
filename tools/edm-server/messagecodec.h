#pragma once

#include <QJsonObject>
#include <QString>

#include <string>

// The messages of ExternalProxy.proto as the server reads and writes them: protobuf's classes
// generated for this tool, and protobuf's own JSON mapping. The server shares no code with the
// agent's codec, so each end-to-end run sets one against the other.
//
// The JSON form is the one the agent's handlers use: keys are the field names of the schema,
// enums are numbers, map keys are text, and fields at their default value are absent.
class MessageCodec
{
public:
    // Whether the schema has a message of that name.
    static bool isSchemaMessage(const QString& name);

    // The bytes of message `name` with the fields of `data`; keys that name no field are skipped.
    // False, with protobuf's reason in *error, when the name is no message of the schema or a
    // value does not fit its field.
    static bool encode(
        const QString& name, const QJsonObject& data, std::string* bytes, QString* error);

    // The JSON form of message `name` read from `bytes`; empty when the name is no message of the
    // schema. Of bytes that do not parse as a whole, the whole fields before the fault.
    static QJsonObject decode(const QString& name, const std::string& bytes);
};
