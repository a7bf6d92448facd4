// The codec against the road a caller would otherwise take with protobuf's own JSON support:
//   decode: ParseFromString, MessageToJsonString, QJsonDocument::fromJson
//   encode: QJsonDocument::toJson, JsonStringToMessage, SerializeToString
// Both start from the same bytes or the same JSON object and end with the other form.
// bench/run_protofactory prints the two side by side.

#include "proto/ExternalProxy.pb.h"
#include "proto/protofactory.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

namespace pb = google::protobuf;

// Builds a phone report with IPv4 and IPv6 submessages, a reboot reason and eight registration
// accounts, so the measured message mixes plain strings, enums, nested messages and a repeated
// field.
ReportPhoneReq phoneReport()
{
    ReportPhoneReq req;
    req.set_seq("3735928559");
    req.set_mac("00156512abcd");
    req.set_phonemode("D-100");
    req.set_fwversion("2.14.0.1093");
    req.set_serialnumber("S0123456789");
    IPConfig* ipv4 = req.mutable_ipv4();
    ipv4->set_ip("192.168.10.23");
    ipv4->set_mode(IPConfig::STATIC);
    ipv4->set_mask("255.255.255.0");
    ipv4->set_gateway("192.168.10.1");
    ipv4->set_dns1("192.168.10.1");
    ipv4->set_dns2("192.168.10.2");
    req.mutable_ipv6()->set_ip("fe80::215:65ff:fe12:abcd");
    req.mutable_ipv6()->set_mode(IPConfig::OTHER);
    req.mutable_rebootreason()->set_reason("Power-on reset");
    req.mutable_rebootreason()->set_reboottime("2024-05-01 08:00:00");
    req.set_capacities("1007");
    for (int i = 0; i < 8; ++i) {
        ReportRegStatusReq* account = req.add_reqstatus();
        account->set_accountindex(i);
        // Odd indices get failed and even ones registering, so both enum values appear among the
        // eight accounts.
        account->set_regstatus(i % 2 ? failed : registering);
        account->set_username("10" + std::to_string(i));
        account->set_server1addr("sip" + std::to_string(i) + ".pbx.example.test:5060");
        account->set_server2addr("backup.pbx.example.test:5060");
    }
    return req;
}

// A settings answer whose map holds 100 entries, keyed "SIPGroup0DeviceUri" through
// "SIPGroup99DeviceUri", so the map field dominates both the bytes and the JSON object.
GetSettingRsp settingsAnswer()
{
    GetSettingRsp rsp;
    rsp.set_seq("1024");
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        (*rsp.mutable_values())["SIPGroup" + n + "DeviceUri"] = "sip:" + n + "@pbx.example.test";
    }
    return rsp;
}

// A small request whose repeated enum field holds four values, next to plain strings and two
// single enums.
ActionReq actionRequest()
{
    ActionReq req;
    req.set_seq("77");
    req.set_actiontype(SYSTEM_STATUS);
    req.set_url("https://files.example.test/upload?token=0123456789abcdef");
    req.set_level(DEBUG);
    req.add_systype(TIME);
    req.add_systype(CPU);
    req.add_systype(MEMORY);
    req.add_systype(STORAGE);
    req.set_args("-n 1");
    return req;
}

// Each specialization builds its message once, on first call, in a function-local static, so the
// building stays outside every timed loop and all benchmarks and sameResults see the same message.
template <class T> const T& sample();
template <> const ReportPhoneReq& sample<ReportPhoneReq>()
{
    static const ReportPhoneReq value = phoneReport();
    return value;
}
template <> const GetSettingRsp& sample<GetSettingRsp>()
{
    static const GetSettingRsp value = settingsAnswer();
    return value;
}
template <> const ActionReq& sample<ActionReq>()
{
    static const ActionReq value = actionRequest();
    return value;
}

// Field names kept as in the .proto and enums printed as integers give protobuf's JSON the shape
// that sameResults compares with the codec's object; the comparison depends on these two options.
const pb::util::JsonPrintOptions& printOptions()
{
    static const pb::util::JsonPrintOptions options = [] {
        pb::util::JsonPrintOptions o;
        o.preserve_proto_field_names = true;
        o.always_print_enums_as_ints = true;
        return o;
    }();
    return options;
}

// The codec's own object, decoded from the sample's wire bytes; it is the input of both encode
// benchmarks and the reference that sameResults checks protobuf's JSON against.
template <class T> QJsonObject sampleObject()
{
    return ProtoFactory::parseDataToObj(T::descriptor()->name(), sample<T>().SerializeAsString());
}

// The type name and the wire bytes are prepared before the loop, so only parseDataToObj is timed;
// throughput counts the wire bytes once per iteration.
template <class T> void Decode_Ours(benchmark::State& state)
{
    const std::string name = T::descriptor()->name();
    const std::string bytes = sample<T>().SerializeAsString();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProtoFactory::parseDataToObj(name, bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Each iteration does the three steps a caller would chain: parse the bytes, print JSON text, then
// parse that text with Qt. Per-iteration results are not checked; main checks agreement once,
// through sameResults, before anything runs.
template <class T> void Decode_Protobuf(benchmark::State& state)
{
    const std::string bytes = sample<T>().SerializeAsString();
    for (auto _ : state) {
        T message;
        message.ParseFromString(bytes);
        std::string text;
        (void)pb::util::MessageToJsonString(message, &text, printOptions());
        benchmark::DoNotOptimize(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
    }
    // The same byte count as Decode_Ours, so the two decode rows report comparable throughput.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Neither encode benchmark sets a byte count, so the encode rows compare time per iteration only.
template <class T> void Encode_Ours(benchmark::State& state)
{
    const std::string name = T::descriptor()->name();
    const QJsonObject obj = sampleObject<T>();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProtoFactory::SerializeDataToString(name, obj));
}

// Each iteration turns the object into compact JSON text, parses that into a fresh message with
// default options, then serializes the message to wire bytes.
template <class T> void Encode_Protobuf(benchmark::State& state)
{
    const QJsonObject obj = sampleObject<T>();
    const pb::util::JsonParseOptions options;
    for (auto _ : state) {
        const QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
        T message;
        (void)pb::util::JsonStringToMessage(
            pb::StringPiece(text.constData(), size_t(text.size())), &message, options);
        std::string bytes;
        message.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes);
    }
}

// Both roads must give the same result, or the comparison means nothing.
template <class T> bool sameResults()
{
    // The decode direction is checked first: protobuf's JSON, read back by Qt, must equal the
    // codec's object key for key.
    const T& message = sample<T>();
    std::string text;
    (void)pb::util::MessageToJsonString(message, &text, printOptions());
    if (QJsonDocument::fromJson(QByteArray::fromStdString(text)).object() != sampleObject<T>())
        return false;
    // The encode direction: the codec's bytes must parse, and the parsed message must equal the
    // sample field for field; a parse failure alone makes the result false.
    T back;
    return back.ParseFromString(
               ProtoFactory::SerializeDataToString(T::descriptor()->name(), sampleObject<T>()))
        && pb::util::MessageDifferencer::Equals(back, message);
}

// Registers four benchmarks for one message type: both decode roads and both encode roads.
#define ORV_CODEC_BENCHMARKS(T)                                                                    \
    BENCHMARK_TEMPLATE(Decode_Ours, T);                                                            \
    BENCHMARK_TEMPLATE(Decode_Protobuf, T);                                                        \
    BENCHMARK_TEMPLATE(Encode_Ours, T);                                                            \
    BENCHMARK_TEMPLATE(Encode_Protobuf, T)

ORV_CODEC_BENCHMARKS(ReportPhoneReq);
ORV_CODEC_BENCHMARKS(GetSettingRsp);
ORV_CODEC_BENCHMARKS(ActionReq);

} // namespace

// The agreement check runs before benchmark::Initialize, so a disagreement ends the run with
// status 1 before anything is timed; unknown command-line arguments also end it with 1.
int main(int argc, char** argv)
{
    if (!sameResults<ReportPhoneReq>() || !sameResults<GetSettingRsp>()
        || !sameResults<ActionReq>()) {
        std::fprintf(stderr, "bench_protofactory: the two roads disagree; nothing measured\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
