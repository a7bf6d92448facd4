// Differential fuzz target: the wire decoder against protobuf's own parser.
//
// Input: the first byte picks a message type of the schema (kTypes below), the rest is taken as
// protobuf bytes of that type. Where the wire decoder answers, protobuf must parse the same bytes
// too, and its JSON form (protobuf's own printer: declared field names, enums as numbers, fields
// that hold their default left out) must equal the wire decoder's. Where the wire decoder gives
// up, nothing is compared: the caller then decodes with reflection, which fuzz_protofactory
// holds against protobuf's parse. Any disagreement aborts, which libFuzzer reports with the input.
//
// Build and run: see fuzz_protofactory.cpp; the corpus is proto/fuzz/corpus-wiredecoder.

#include "platform/core/orvlogger.h"
#include "proto/prototypes.h"
#include "proto/wiredecoder.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const kTypes[] = { "SetSettingsReq", "SetSettingRsp", "GetSettingsReq", "GetSettingRsp",
    "GetAccountRegStatusReq", "GetAccountRegStatusRsp", "ActionReq", "ActionRsp",
    "ReportRegStatusReq", "ReportRegStatusRsp", "ReportLastRebootReasonReq",
    "ReportLastRebootReasonRsp", "IPConfig", "ReportPhoneReq", "ReportPhoneRsp", "CallData",
    "ReportCallInforReq", "ReportCallInforRsp" };

bool same(const QJsonValue& a, const QJsonValue& b);

bool sameObject(const QJsonObject& a, const QJsonObject& b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.constBegin(); it != a.constEnd(); ++it) {
        if (!b.contains(it.key()) || !same(it.value(), b.value(it.key())))
            return false;
    }
    return true;
}

// Numbers compare by value (protobuf prints a float with the digits a float needs, the decoder
// with those of the double it widens to); 64-bit integers, which protobuf prints as text, by the
// number the text stands for.
bool same(const QJsonValue& a, const QJsonValue& b)
{
    if (a.isDouble() && b.isString())
        return a.toDouble() == b.toString().toDouble();
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble() || float(a.toDouble()) == float(b.toDouble());
    if (a.isObject() && b.isObject())
        return sameObject(a.toObject(), b.toObject());
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!same(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    return a == b;
}

[[noreturn]] void fail(
    const char* what, const std::string& name, const QByteArray& ours, const std::string& theirs)
{
    std::fprintf(stderr, "%s for %s:\n  wire decoder: %s\n  protobuf:     %s\n", what, name.c_str(),
        ours.constData(), theirs.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    google::protobuf::SetLogHandler(nullptr);
    OrvLogger::logger()->setLevel(OrvLogger::Emergency);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string name = kTypes[data[0] % std::size(kTypes)];
    const ProtoType* type = prototypes::find(name);
    if (!type)
        std::abort();
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    std::unique_ptr<google::protobuf::Message> message(type->prototype->New());
    const bool parsed = message->ParseFromArray(bytes, int(length));

    QJsonObject ours;
    if (!wiredecoder::decode(*type, bytes, length, &ours))
        return 0;
    const QByteArray oursText = QJsonDocument(ours).toJson(QJsonDocument::Compact);
    if (!parsed)
        fail("the wire decoder answers where protobuf refuses the bytes", name, oursText, "-");

    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_enums_as_ints = true;
    std::string theirs;
    if (!google::protobuf::util::MessageToJsonString(*message, &theirs, options).ok())
        return 0; // nothing protobuf can print (a value JSON has no form for)
    const QJsonDocument reference = QJsonDocument::fromJson(QByteArray::fromStdString(theirs));
    if (!reference.isObject() || !sameObject(ours, reference.object()))
        fail("the wire decoder and protobuf disagree", name, oursText, theirs);
    return 0;
}
