// Fuzz target for ProtoFactory, the parser of what the server sends.
//
// Input: the first byte picks a message type (kTypes below, one of them outside the schema); the
// rest is taken as the protobuf bytes of that type, and also as a recipe for a JSON object
// (objectFrom below; Qt's JSON text parser is kept out, since it leaks on repeated member names).
// Checked:
//   - the quick wire reader, where it answers, agrees with the reflection decoder;
//   - the quick wire writer, where it answers, makes the reflection encoder's message;
//   - bytes -> JSON -> bytes -> JSON gives the same JSON;
//   - JSON -> bytes -> JSON is stable after the first round.
// Any disagreement aborts, which libFuzzer reports with the input.
//
// Build and run (clang only):
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DORV_FUZZ=ON \
//         -DORV_SANITIZE=address,undefined -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_protofactory -j2
//   build-fuzz/proto/fuzz/fuzz_protofactory -max_total_time=180 -max_len=4096 \
//         <scratch corpus dir> proto/fuzz/corpus

#include "platform/core/orvlogger.h"
#include "proto/protofactory.h"
#include "proto/protofactory_p.h"
#include "proto/prototypes.h"
#include "proto/wiredecoder.h"
#include "proto/wireencoder.h"

#include <google/protobuf/stubs/logging.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kTypes[] = { "SetSettingsReq", "SetSettingRsp", "GetSettingsReq", "GetSettingRsp",
    "GetAccountRegStatusReq", "GetAccountRegStatusRsp", "ActionReq", "ActionRsp",
    "ReportRegStatusReq", "ReportRegStatusRsp", "ReportLastRebootReasonReq",
    "ReportLastRebootReasonRsp", "IPConfig", "ReportPhoneReq", "ReportPhoneRsp", "CallData",
    "ReportCallInforReq", "ReportCallInforRsp", "SetSettingsReq.ValuesEntry",
    "GetSettingRsp.ValuesEntry", "GetAccountRegStatusRsp.RegStatusEntry", "NotInTheSchema" };

// Member names worth hitting: every field of the schema and a few map keys.
const char* const kKeys[] = { "seq", "values", "result", "names", "accountIndex", "regStatus",
    "actionType", "url", "portType", "cfgType", "level", "sysType", "args", "fileName", "userName",
    "server1Addr", "server2Addr", "reason", "rebootTime", "ip", "mode", "mask", "gateway", "dns1",
    "dns2", "mac", "phoneMode", "fwVersion", "serialNumber", "ipv4", "ipv6", "rebootReason",
    "reqStatus", "capacities", "payload", "totalPackage", "type", "role", "localUri", "quality",
    "inBound", "outBound", "key", "value", "1", "-7", "2147483648", "x", "AdminPassword", "" };

// Takes bytes off the fuzz input; past its end everything reads as zero.
class Recipe
{
public:
    Recipe(const uint8_t* data, size_t size)
        : m_p(data)
        , m_end(data + size)
    { }

    uint8_t byte() { return m_p < m_end ? *m_p++ : 0; }

    template <class T> T number()
    {
        T value {};
        const size_t n = std::min(sizeof(T), size_t(m_end - m_p));
        std::memcpy(&value, m_p, n);
        m_p += n;
        return value;
    }

    QString text()
    {
        const size_t n = std::min(size_t(byte() % 16), size_t(m_end - m_p));
        const QString result = QString::fromUtf8(reinterpret_cast<const char*>(m_p), int(n));
        m_p += n;
        return result;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

QJsonObject objectFrom(Recipe& recipe, int depth);

QJsonValue valueFrom(Recipe& recipe, int depth)
{
    switch (recipe.byte() % 9) {
    case 0:
        return QJsonValue(QJsonValue::Null);
    case 1:
        return recipe.byte() & 1;
    case 2:
        return int(recipe.number<int8_t>());
    case 3:
        return qint64(recipe.number<int64_t>());
    case 4:
        return recipe.number<double>();
    case 5:
        return recipe.text();
    case 6:
        return QString::number(recipe.number<int32_t>());
    case 7: {
        QJsonArray array;
        for (int n = depth < 4 ? recipe.byte() % 5 : 0; n > 0; --n)
            array.append(valueFrom(recipe, depth + 1));
        return array;
    }
    default:
        return depth < 4 ? objectFrom(recipe, depth + 1) : QJsonObject();
    }
}

QJsonObject objectFrom(Recipe& recipe, int depth)
{
    QJsonObject obj;
    for (int n = recipe.byte() % 8; n > 0; --n) {
        const uint8_t pick = recipe.byte();
        const QString key
            = pick < 200 ? QString::fromLatin1(kKeys[pick % std::size(kKeys)]) : recipe.text();
        obj.insert(key, valueFrom(recipe, depth));
    }
    return obj;
}

void check(bool condition, const char* what, const std::string& name, const QJsonObject& a,
    const QJsonObject& b)
{
    if (condition)
        return;
    std::fprintf(stderr, "%s for %s:\n  %s\n  %s\n", what, name.c_str(),
        QJsonDocument(a).toJson(QJsonDocument::Compact).constData(),
        QJsonDocument(b).toJson(QJsonDocument::Compact).constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Only the checks speak: no protobuf UTF-8 complaints, no "need array data" lines.
    google::protobuf::SetLogHandler(nullptr);
    OrvLogger::logger()->setLevel(OrvLogger::Emergency);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string name = kTypes[data[0] % std::size(kTypes)];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const ProtoType* type = prototypes::find(name)) {
        QJsonObject quick;
        if (wiredecoder::decode(*type, bytes.data(), bytes.size(), &quick)) {
            const QJsonObject reference
                = protofactory_detail::parseByReflection(*type, bytes, false);
            check(
                quick == reference, "wire reader and reflection disagree", name, quick, reference);
        }
    }

    const QJsonObject decoded = ProtoFactory::parseDataToObj(name, bytes);
    const QJsonObject again
        = ProtoFactory::parseDataToObj(name, ProtoFactory::SerializeDataToString(name, decoded));
    check(again == decoded, "bytes -> JSON -> bytes -> JSON changed", name, decoded, again);

    Recipe recipe(data + 1, size - 1);
    const QJsonObject built = objectFrom(recipe, 0);
    if (const ProtoType* type = prototypes::find(name)) {
        std::string quick;
        if (wireencoder::encode(*type, built, &quick)) {
            // Map entries may come in another order: the two are compared as messages.
            const std::string reference = protofactory_detail::serializeByReflection(*type, built);
            const QJsonObject fromQuick
                = protofactory_detail::parseByReflection(*type, quick, false);
            const QJsonObject fromReference
                = protofactory_detail::parseByReflection(*type, reference, false);
            check(fromQuick == fromReference && quick.size() == reference.size(),
                "wire writer and reflection disagree", name, fromQuick, fromReference);
        }
    }
    const QJsonObject first
        = ProtoFactory::parseDataToObj(name, ProtoFactory::SerializeDataToString(name, built));
    const QJsonObject second
        = ProtoFactory::parseDataToObj(name, ProtoFactory::SerializeDataToString(name, first));
    check(second == first, "JSON round trip not stable", name, first, second);
    return 0;
}
