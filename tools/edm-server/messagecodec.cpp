/*
 * Converts the messages of the generated schema between JSON objects and protobuf bytes. Each
 * message type is looked up by name in the schema's file descriptor, and an instance is built from
 * the generated factory's prototype. encode goes from JSON text to a message to bytes. decode goes
 * from bytes to a message to JSON; when the bytes do not parse as a whole, it re-reads them field
 * by field so that the fields before the fault survive. toJson fixes the JSON form for both:
 * schema field names, and enums as numbers.
 */
#include "messagecodec.h"

#include "ExternalProxy.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <QJsonDocument>

#include <memory>

namespace {

using google::protobuf::Message;

// The schema file as generated for this tool; any of its classes names it.
const google::protobuf::FileDescriptor* schema()
{
    return ReportPhoneReq::descriptor()->file();
}

std::unique_ptr<Message> newMessage(const QString& name)
{
    // FindMessageTypeByName looks only at messages declared at the top level of this file, so
    // unknown or nested names give null, which callers turn into "no such message".
    const google::protobuf::Descriptor* type = schema()->FindMessageTypeByName(name.toStdString());
    if (!type)
        return nullptr;
    const Message* prototype
        = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    // The caller owns the new, empty message; the prototype stays with the factory.
    return std::unique_ptr<Message>(prototype->New());
}

// Parsing a message field by field is the same as parsing it whole (protobuf merges what it
// reads), so the fields are taken one after another until one does not parse.
void mergeWholeFields(const std::string& bytes, Message* message)
{
    using google::protobuf::internal::WireFormatLite;
    // This stream is used only to find where each field ends; the field's bytes are parsed
    // separately below.
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    // A scratch message of the same type: each field is parsed into it alone, so a field that
    // fails to parse never reaches the target message.
    const std::unique_ptr<Message> field(message->New());
    int start = 0;
    // ReadTag gives 0 at the end of the bytes or on an unreadable tag, which ends the loop. For
    // example, with fields 1 and 2 intact and field 3 truncated, fields 1 and 2 are merged and
    // SkipField fails on field 3.
    while (const uint32_t tag = input.ReadTag()) {
        if (!WireFormatLite::SkipField(&input, tag))
            return;
        const int end = input.CurrentPosition();
        field->Clear();
        // start..end spans exactly one field's tag and value, so a field that is well framed but
        // whose value does not parse (a broken nested message, say) also stops the merge here.
        if (!field->ParseFromArray(bytes.data() + start, end - start))
            return;
        message->MergeFrom(*field);
        start = end;
    }
}

// When protobuf cannot print the message, the answer is an empty object; otherwise the text is
// reparsed by Qt, so 64-bit integers, which protobuf's JSON mapping prints as strings, arrive as
// JSON strings.
QJsonObject toJson(const Message& message)
{
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_enums_as_ints = true;
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(message, &json, options).ok())
        return QJsonObject();
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

} // namespace

bool MessageCodec::isSchemaMessage(const QString& name)
{
    return schema()->FindMessageTypeByName(name.toStdString()) != nullptr;
}

bool MessageCodec::encode(
    const QString& name, const QJsonObject& data, std::string* bytes, QString* error)
{
    const std::unique_ptr<Message> message = newMessage(name);
    if (!message) {
        *error = QStringLiteral("no message of the schema is called ") + name;
        return false;
    }
    google::protobuf::util::JsonParseOptions options;
    // Extra keys in a handler's JSON are dropped instead of failing the encode; only a value its
    // field cannot take makes the parse fail.
    options.ignore_unknown_fields = true;
    const QByteArray json = QJsonDocument(data).toJson(QJsonDocument::Compact);
    const auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(json.constData(), size_t(json.size())), message.get(),
        options);
    if (!status.ok()) {
        *error = QString::fromStdString(status.message().ToString());
        return false;
    }
    // A false result here leaves *error untouched.
    return message->SerializeToString(bytes);
}

QJsonObject MessageCodec::decode(const QString& name, const std::string& bytes)
{
    const std::unique_ptr<Message> message = newMessage(name);
    if (!message)
        return QJsonObject();
    if (!message->ParseFromString(bytes)) {
        // protobuf leaves a message that failed half-read.
        message->Clear();
        // The retry starts from an empty message and keeps only whole fields, so when even the
        // first field is broken the result is an empty object.
        mergeWholeFields(bytes, message.get());
    }
    return toJson(*message);
}
