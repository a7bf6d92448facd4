/*
 * Converts schema messages between a QJsonObject and protobuf bytes. parseDataToObj and
 * SerializeDataToString look the type up by name, try the wire decoder or encoder, and otherwise
 * fall back to reflection. On that path parseByReflection parses into an arena and walks the set
 * fields with toJson, while serializeByReflection fills an arena message with fillMessage and
 * serialises it. Both walkers send every field through four tables keyed by the field's C++ value
 * kind, and the MESSAGE entries recurse back into toJson or fillMessage. The lenient helpers copy
 * QVariant's conversions for singular values and map entries; the strict one copies QJsonValue's
 * for repeated elements.
 */
#include "proto/protofactory.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "proto/protofactory_p.h"
#include "proto/prototypes.h"
#include "proto/secretmask.h"
#include "proto/wiredecoder.h"
#include "proto/wireencoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <QByteArray>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cmath>
#include <cstddef>

namespace protofactory_detail {

// ---- JSON values to field values --------------------------------------------------------------
//
// Singular fields convert the way QVariant converts the value that QJsonObject::toVariantMap
// gives: integral JSON numbers are integers, others round to nearest, decimal text is parsed,
// true is 1.

// Rounded to nearest, halves up; 0 when out of 64-bit range, where QVariant's rounding overflows.
static bool rounded(double value, qint64* result)
{
    // Adding 0.5 and flooring rounds halves toward positive infinity: 2.5 gives 3, -2.5 gives -2,
    // -2.6 gives -3.
    const double r = std::floor(value + 0.5);
    // The range test is negated so that NaN, which fails every comparison, is refused too. 2^63
    // itself is out of range because qint64 ends one below it, while -2^63 converts exactly.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        return false;
    *result = qint64(r);
    return true;
}

// Folds any JSON value into a 64-bit integer: true is 1 and false 0, numbers round as above, and
// text is parsed as a decimal integer. Null, arrays, objects, unparsable text such as "12.5" and
// out-of-range numbers all give 0.
static qint64 lenientInteger(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        qint64 result = 0;
        return rounded(value.toDouble(), &result) ? result : 0;
    }
    case QJsonValue::String: {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    default:
        return 0;
    }
}

// Every integer kind is read as a signed 32-bit integer first (wrapping, as QVariant::toInt does).
qint32 lenientInt32(const QJsonValue& value)
{
    // Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1, 2147483648 becomes
    // -2147483648, and -1 stays -1.
    return qint32(quint32(quint64(lenientInteger(value))));
}

// Booleans become 1.0 or 0.0 and numbers pass through unrounded. Text is parsed as a
// floating-point number. Anything else, including unparsable text, gives 0.0.
double lenientDouble(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::String: {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        return ok ? parsed : 0.0;
    }
    default:
        return 0.0;
    }
}

bool lenientBool(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        // QVariant rounds first: 0.4 is false. Beyond 64 bits a number is simply not zero.
        qint64 result = 0;
        return !rounded(value.toDouble(), &result) || result != 0;
    }
    case QJsonValue::String: {
        // Only empty text, "0" and "false" in any letter case are false. Every other text,
        // including "no" or "0.0", is true. Null, arrays and objects fall to the default and are
        // false.
        const QString text = value.toString();
        return !(text.isEmpty() || text == QLatin1String("0")
            || text.toLower() == QLatin1String("false"));
    }
    default:
        return false;
    }
}

// Null, arrays, objects and undefined give an empty string. Booleans give the words true and
// false.
QString lenientString(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        // Integral numbers print as integers ("2", not "2.0"), like toVariantMap's qlonglong.
        const double number = value.toDouble();
        qint64 integral = 0;
        // 2.0 passes both tests and gives "2". 1e20 fails the range test, and 2.5 fails the
        // equality test; both take QVariant's double-to-text form.
        if (rounded(number, &integral) && double(integral) == number)
            return QString::number(integral);
        return QVariant(number).toString();
    }
    default:
        return QString();
    }
}

// Repeated elements convert the way QJsonValue converts: only a JSON number with an integral
// value in 32-bit range is an integer, only a JSON number a number, only true is true, only a
// JSON string is text.
qint32 strictInt32(const QJsonValue& value)
{
    // Non-numbers, fractional numbers and numbers outside 32-bit range all give 0. So "12" is 0
    // here, while the lenient path makes it 12.
    return value.toInt(0);
}

std::string utf8(const QString& text)
{
    // Copied with an explicit length, so text holding U+0000 keeps the bytes after it.
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace protofactory_detail

namespace {

using namespace protofactory_detail;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- Walking messages -------------------------------------------------------------------------

// Map entries, repeated fields and nested messages are treated alike at every depth, so every
// message of the schema comes back from a round trip as it went in.
QJsonObject toJson(const Message& message, const ProtoType& type, bool traceValues);
void fillMessage(Message* message, const ProtoType& type, const QJsonObject& obj);

const ProtoType& typeOf(const Message& message)
{
    // Only messages of the schema get here (the entry points refuse other names).
    return *prototypes::find(message.GetDescriptor());
}

// Each of the four tables holds all ten value kinds, so this lookup always finds an entry for a
// field of the pool. The caller picks the table that fits singular, repeated or map use.
template <class Table>
const typename Table::mapped_type& entry(const Table& table, const FieldDescriptor* field)
{
    return table.find(int(field->cpp_type()))->second;
}

// Map keys become JSON member names. Integers are written in decimal and booleans as true or
// false. Any other kind is read as a string, the only other kind protobuf allows as a map key.
QString mapKeyText(const Message& entryMessage, const FieldDescriptor* keyField)
{
    const Reflection* reflection = entryMessage.GetReflection();
    switch (keyField->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        return QString::number(reflection->GetInt32(entryMessage, keyField));
    case FieldDescriptor::CPPTYPE_INT64:
        return QString::number(reflection->GetInt64(entryMessage, keyField));
    case FieldDescriptor::CPPTYPE_UINT32:
        return QString::number(reflection->GetUInt32(entryMessage, keyField));
    case FieldDescriptor::CPPTYPE_UINT64:
        return QString::number(reflection->GetUInt64(entryMessage, keyField));
    case FieldDescriptor::CPPTYPE_BOOL:
        return reflection->GetBool(entryMessage, keyField) ? QStringLiteral("true")
                                                           : QStringLiteral("false");
    default: {
        std::string scratch;
        // GetStringReference may return scratch instead of the stored text, so scratch has to live
        // until the copy into QString is made.
        const std::string& text = reflection->GetStringReference(entryMessage, keyField, &scratch);
        return QString::fromUtf8(text.data(), int(text.size()));
    }
    }
}

// Reflection shows a map as a repeated field of entry messages. Each entry's key becomes the
// member name, and its value is read with the singular reader for the value field's kind.
QJsonObject mapToJson(const Message& message, const FieldDescriptor* field)
{
    const Reflection* reflection = message.GetReflection();
    const Descriptor* entryType = field->message_type();
    const FieldDescriptor* keyField = entryType->map_key();
    const FieldDescriptor* valueField = entryType->map_value();
    QJsonObject members;
    // An entry type that lacks a key or value field yields an empty object.
    if (!keyField || !valueField)
        return members;
    const ProtoFactory::SingularReader& readValue
        = entry(ProtoFactory::singularReaders, valueField);
    const int size = reflection->FieldSize(message, field);
    for (int i = 0; i < size; ++i) {
        const Message& entryMessage = reflection->GetRepeatedMessage(message, field, i);
        // insert replaces an existing member, so when two entries carry the same key the later one
        // wins, as in a protobuf map.
        members.insert(mapKeyText(entryMessage, keyField), readValue(entryMessage, valueField));
    }
    return members;
}

QJsonArray repeatedToJson(const Message& message, const FieldDescriptor* field)
{
    // The reader is looked up once per field and then called for each index from 0 to FieldSize-1.
    const ProtoFactory::RepeatedReader& read = entry(ProtoFactory::repeatedReaders, field);
    const int size = message.GetReflection()->FieldSize(message, field);
    QJsonArray array;
    for (int i = 0; i < size; ++i)
        array.append(read(message, field, i));
    return array;
}

QJsonObject toJson(const Message& message, const ProtoType& type, bool traceValues)
{
    std::vector<const FieldDescriptor*> fields;
    // ListFields reports only fields that are set: non-empty repeated fields and singular fields
    // that are present or non-default. Unset fields therefore never reach the result.
    message.GetReflection()->ListFields(message, &fields);
    QJsonObject obj;
    for (const FieldDescriptor* field : fields) {
        // keys is indexed by the field's declaration index within its message, not by its field
        // number.
        const QString& key = type.keys[size_t(field->index())];
        // Maps are tested before repeated fields because a map field is also a repeated field of
        // entry messages.
        if (field->is_map()) {
            obj.insert(key, mapToJson(message, field));
        } else if (field->is_repeated()) {
            obj.insert(key, repeatedToJson(message, field));
        } else {
            // Only the top-level message traces values. Nested messages are read through the
            // MESSAGE reader, which always passes false.
            const QJsonValue value = entry(ProtoFactory::singularReaders, field)(message, field);
            // Traced as the log form of a member: a URL may hold a password.
            if (traceValues)
                qCDebug(orvTrace) << "value:" << secretmask::masked({ { key, value } }).value(key);
            obj.insert(key, value);
        }
    }
    return obj;
}

void fillMap(Message* message, const FieldDescriptor* field, const QJsonValue& value)
{
    // A value that is not a JSON object fills no entries.
    const QJsonObject members = value.isObject() ? value.toObject() : QJsonObject();
    const Reflection* reflection = message->GetReflection();
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        Message* entryMessage = reflection->AddMessage(message, field);
        if (!keyField || !valueField)
            continue;
        // The member name goes through the lenient singular writer as text. So "7" becomes the
        // integer key 7, "true" the bool key true, and "abc" the integer key 0.
        entry(ProtoFactory::singularWriters, keyField)(
            entryMessage, keyField, QJsonValue(it.key()));
        entry(ProtoFactory::singularWriters, valueField)(entryMessage, valueField, it.value());
    }
}

void fillRepeated(
    Message* message, const FieldDescriptor* field, const QString& key, const QJsonValue& value)
{
    // Anything but a non-empty JSON array, including null or a single bare value, is logged as an
    // error and leaves the field untouched.
    const QJsonArray array = value.isArray() ? value.toArray() : QJsonArray();
    if (array.isEmpty()) {
        orvError(QStringLiteral("repeated field: %1 for type:%2 need array data")
                     .arg(key)
                     .arg(int(field->cpp_type())));
        return;
    }
    const ProtoFactory::RepeatedAppender& append = entry(ProtoFactory::repeatedAppenders, field);
    for (const QJsonValue& element : array)
        append(message, field, element);
}

void fillMessage(Message* message, const ProtoType& type, const QJsonObject& obj)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QString key = it.key();
        const FieldDescriptor* field = type.field(key);
        if (!field)
            continue;
        // Same order as in toJson: maps first, because is_repeated is also true for them.
        if (field->is_map())
            fillMap(message, field, it.value());
        else if (field->is_repeated())
            fillRepeated(message, field, key, it.value());
        else
            entry(ProtoFactory::singularWriters, field)(message, field, it.value());
    }
}

// ---- The four tables --------------------------------------------------------------------------

std::map<int, ProtoFactory::SingularReader> makeSingularReaders()
{
    // Integer kinds that a double holds exactly go in as numbers. UINT32 widens to qint64, so
    // values above 2147483647 stay positive.
    return {
        { FieldDescriptor::CPPTYPE_INT32,
            [](const Message& m, const FieldDescriptor* f) {
                return QJsonValue(m.GetReflection()->GetInt32(m, f));
            } },
        { FieldDescriptor::CPPTYPE_INT64,
            [](const Message& m, const FieldDescriptor* f) {
                return QJsonValue(qint64(m.GetReflection()->GetInt64(m, f)));
            } },
        { FieldDescriptor::CPPTYPE_UINT32,
            [](const Message& m, const FieldDescriptor* f) {
                return QJsonValue(qint64(m.GetReflection()->GetUInt32(m, f)));
            } },
        { FieldDescriptor::CPPTYPE_UINT64,
            [](const Message& m, const FieldDescriptor* f) {
                // UINT64 becomes a double, so values above 2^53 come back rounded to a nearby
                // double: 2^53+1 reads as 2^53.
                return QJsonValue(double(m.GetReflection()->GetUInt64(m, f)));
            } },
        { FieldDescriptor::CPPTYPE_DOUBLE,
            [](const Message& m, const FieldDescriptor* f) {
                return QJsonValue(m.GetReflection()->GetDouble(m, f));
            } },
        { FieldDescriptor::CPPTYPE_FLOAT,
            [](const Message& m, const FieldDescriptor* f) {
                // A float widens exactly to double, so its text then carries the double's digits:
                // 0.1f prints as 0.10000000149011612.
                return QJsonValue(double(m.GetReflection()->GetFloat(m, f)));
            } },
        { FieldDescriptor::CPPTYPE_BOOL,
            [](const Message& m, const FieldDescriptor* f) {
                return QJsonValue(m.GetReflection()->GetBool(m, f));
            } },
        { FieldDescriptor::CPPTYPE_ENUM,
            [](const Message& m, const FieldDescriptor* f) {
                // Enums are read as their number.
                return QJsonValue(m.GetReflection()->GetEnumValue(m, f));
            } },
        { FieldDescriptor::CPPTYPE_STRING,
            [](const Message& m, const FieldDescriptor* f) {
                std::string scratch;
                const std::string& text = m.GetReflection()->GetStringReference(m, f, &scratch);
                return QJsonValue(QString::fromUtf8(text.data(), int(text.size())));
            } },
        { FieldDescriptor::CPPTYPE_MESSAGE,
            [](const Message& m, const FieldDescriptor* f) {
                const Message& nested = m.GetReflection()->GetMessage(m, f);
                // Nested messages recurse into toJson with tracing off. typeOf finds the nested
                // type from its descriptor.
                return QJsonValue(toJson(nested, typeOf(nested), false));
            } },
    };
}

std::map<int, ProtoFactory::RepeatedReader> makeRepeatedReaders()
{
    return {
        { FieldDescriptor::CPPTYPE_INT32,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(m.GetReflection()->GetRepeatedInt32(m, f, i));
            } },
        { FieldDescriptor::CPPTYPE_INT64,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(qint64(m.GetReflection()->GetRepeatedInt64(m, f, i)));
            } },
        { FieldDescriptor::CPPTYPE_UINT32,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(qint64(m.GetReflection()->GetRepeatedUInt32(m, f, i)));
            } },
        { FieldDescriptor::CPPTYPE_UINT64,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(double(m.GetReflection()->GetRepeatedUInt64(m, f, i)));
            } },
        { FieldDescriptor::CPPTYPE_DOUBLE,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(m.GetReflection()->GetRepeatedDouble(m, f, i));
            } },
        { FieldDescriptor::CPPTYPE_FLOAT,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(double(m.GetReflection()->GetRepeatedFloat(m, f, i)));
            } },
        { FieldDescriptor::CPPTYPE_BOOL,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(m.GetReflection()->GetRepeatedBool(m, f, i));
            } },
        { FieldDescriptor::CPPTYPE_ENUM,
            [](const Message& m, const FieldDescriptor* f, int i) {
                return QJsonValue(m.GetReflection()->GetRepeatedEnumValue(m, f, i));
            } },
        { FieldDescriptor::CPPTYPE_STRING,
            [](const Message& m, const FieldDescriptor* f, int i) {
                std::string scratch;
                const std::string& text
                    = m.GetReflection()->GetRepeatedStringReference(m, f, i, &scratch);
                return QJsonValue(QString::fromUtf8(text.data(), int(text.size())));
            } },
        { FieldDescriptor::CPPTYPE_MESSAGE,
            [](const Message& m, const FieldDescriptor* f, int i) {
                const Message& nested = m.GetReflection()->GetRepeatedMessage(m, f, i);
                return QJsonValue(toJson(nested, typeOf(nested), false));
            } },
    };
}

std::map<int, ProtoFactory::SingularWriter> makeSingularWriters()
{
    return {
        { FieldDescriptor::CPPTYPE_INT32,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->SetInt32(m, f, lenientInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_INT64,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // Every integer kind passes through lenientInt32, so a 64-bit field receives the
                // wrapped 32-bit value, sign-extended. 4294967296 writes 0, and 3000000000 writes
                // -1294967296 to an int64.
                m->GetReflection()->SetInt64(m, f, lenientInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_UINT32,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // The signed 32-bit value is reinterpreted, so -1 becomes 4294967295.
                m->GetReflection()->SetUInt32(m, f, quint32(lenientInt32(v)));
            } },
        { FieldDescriptor::CPPTYPE_UINT64,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // The cast through qint64 sign-extends first, so -1 becomes 18446744073709551615.
                // 2147483648 wraps to -2147483648 and so becomes 18446744071562067968.
                m->GetReflection()->SetUInt64(m, f, quint64(qint64(lenientInt32(v))));
            } },
        { FieldDescriptor::CPPTYPE_DOUBLE,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->SetDouble(m, f, lenientDouble(v));
            } },
        { FieldDescriptor::CPPTYPE_FLOAT,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // Narrowed to float after the lenient double read, which rounds to the nearest
                // float.
                m->GetReflection()->SetFloat(m, f, float(lenientDouble(v)));
            } },
        { FieldDescriptor::CPPTYPE_BOOL,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->SetBool(m, f, lenientBool(v));
            } },
        { FieldDescriptor::CPPTYPE_ENUM,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // The enum gets the same wrapped 32-bit number that an int32 field would get.
                m->GetReflection()->SetEnumValue(m, f, lenientInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_STRING,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // Numbers and booleans become text the way lenientString prints them, so 2 writes
                // "2".
                m->GetReflection()->SetString(m, f, utf8(lenientString(v)));
            } },
        { FieldDescriptor::CPPTYPE_MESSAGE,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // MutableMessage marks the field as set even when the value is not an object. An
                // empty sub-message is then still present in the message.
                Message* nested = m->GetReflection()->MutableMessage(m, f);
                fillMessage(nested, typeOf(*nested), v.isObject() ? v.toObject() : QJsonObject());
            } },
    };
}

std::map<int, ProtoFactory::RepeatedAppender> makeRepeatedAppenders()
{
    // Elements convert strictly: a non-number becomes 0, anything but true becomes false, and a
    // non-string becomes empty text. Each element still appends exactly one value, so the array
    // length is kept.
    return {
        { FieldDescriptor::CPPTYPE_INT32,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddInt32(m, f, strictInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_INT64,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                // int64 elements are limited to 32-bit range too. 5000000000 is out of range for
                // toInt and appends 0.
                m->GetReflection()->AddInt64(m, f, strictInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_UINT32,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddUInt32(m, f, quint32(strictInt32(v)));
            } },
        { FieldDescriptor::CPPTYPE_UINT64,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddUInt64(m, f, quint64(qint64(strictInt32(v))));
            } },
        { FieldDescriptor::CPPTYPE_DOUBLE,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddDouble(m, f, v.toDouble(0.0));
            } },
        { FieldDescriptor::CPPTYPE_FLOAT,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddFloat(m, f, float(v.toDouble(0.0)));
            } },
        { FieldDescriptor::CPPTYPE_BOOL,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddBool(m, f, v.toBool(false));
            } },
        { FieldDescriptor::CPPTYPE_ENUM,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddEnumValue(m, f, strictInt32(v));
            } },
        { FieldDescriptor::CPPTYPE_STRING,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                m->GetReflection()->AddString(m, f, utf8(v.toString()));
            } },
        { FieldDescriptor::CPPTYPE_MESSAGE,
            [](Message* m, const FieldDescriptor* f, const QJsonValue& v) {
                Message* nested = m->GetReflection()->AddMessage(m, f);
                // An element that is not an object appends an empty sub-message.
                fillMessage(nested, typeOf(*nested), v.toObject());
            } },
    };
}

} // namespace

// The tables are built during this file's static initialisation. Static initialisers in other
// files must not rely on them, since C++ leaves the order across files unspecified.
const std::map<int, ProtoFactory::SingularReader> ProtoFactory::singularReaders
    = makeSingularReaders();
const std::map<int, ProtoFactory::RepeatedReader> ProtoFactory::repeatedReaders
    = makeRepeatedReaders();
const std::map<int, ProtoFactory::SingularWriter> ProtoFactory::singularWriters
    = makeSingularWriters();
const std::map<int, ProtoFactory::RepeatedAppender> ProtoFactory::repeatedAppenders
    = makeRepeatedAppenders();

const std::map<std::string, std::string> ProtoFactory::_msg_pair_map = {
    { "SetSettingsReq", "SetSettingRsp" },
    { "GetSettingsReq", "GetSettingRsp" },
    { "GetAccountRegStatusReq", "GetAccountRegStatusRsp" },
    { "ActionReq", "ActionRsp" },
    { "ReportRegStatusReq", "ReportRegStatusRsp" },
    { "ReportLastRebootReasonReq", "ReportLastRebootReasonRsp" },
    { "ReportPhoneReq", "ReportPhoneRsp" },
    { "ReportCallInforReq", "ReportCallInforRsp" },
    { "StartReportPhone", "ReportPhoneReq" },
    { "StartReportRegStatus", "ReportRegStatusReq" },
};

// The string is read with its last character as bit 0. Values 0 to 3 and 5 to 9 are set, 4 and 10
// are clear, and the number is 1007.
const std::bitset<11> ProtoFactory::capacityBits(std::string("01111101111"));

unsigned int getCapacityBits()
{
    // With 11 bits, to_ulong cannot overflow.
    return unsigned(ProtoFactory::capacityBits.to_ulong());
}

namespace {

// Room for the usual message on the stack; larger ones continue on the heap. Every allocation
// of a conversion (entries, strings, sub-messages) goes there and is freed in one go.
constexpr size_t kArenaBlock = 8 * 1024;

// The arena takes its first allocations from block and does not free it. The block has to outlive
// the arena.
google::protobuf::ArenaOptions arenaOptions(char* block)
{
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = kArenaBlock;
    return options;
}

} // namespace

namespace protofactory_detail {

QJsonObject parseByReflection(const ProtoType& type, const std::string& data, bool traceValues)
{
    // Declared before the arena, so it is destroyed after it, as the arena requires.
    alignas(std::max_align_t) char block[kArenaBlock];
    google::protobuf::Arena arena(arenaOptions(block));
    // The message lives on the arena and is freed with it, never deleted. toJson copies every
    // value out before the scope ends.
    Message* message = type.prototype->New(&arena);
    if (!message->ParseFromString(data)) {
        // protobuf leaves the field it failed on half-read: a text cut short comes back padded
        // with zeros, a text inside a nested message may run on into the bytes of the next
        // field. So the caller gets the whole fields before the fault, and nothing of it.
        const std::vector<size_t> ends = wiredecoder::fieldEnds(data.data(), data.size());
        // A prefix that parses stays parsable when shortened: search for the longest one.
        size_t good = 0;
        size_t lo = 0, hi = ends.size();
        // Invariant: the prefix ending at ends[lo-1] parses (or the empty prefix when lo is 0),
        // and by the premise above every prefix past ends[hi-1] fails. mid rounds up, so lo always
        // advances and the loop stops when hi equals lo. With five ends where three fields parse:
        // mid 3 succeeds (lo 3), mid 4 fails (hi 3), and good is ends[2].
        while (lo < hi) {
            const size_t mid = lo + (hi - lo + 1) / 2;
            if (message->ParseFromArray(data.data(), int(ends[mid - 1]))) {
                good = ends[mid - 1];
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        (void)message->ParseFromArray(data.data(), int(good));
    }
    return toJson(*message, type, traceValues);
}

std::string serializeByReflection(const ProtoType& type, const QJsonObject& obj)
{
    alignas(std::max_align_t) char block[kArenaBlock];
    google::protobuf::Arena arena(arenaOptions(block));
    Message* message = type.prototype->New(&arena);
    fillMessage(message, type, obj);
    std::string bytes;
    (void)message->SerializeToString(&bytes);
    return bytes;
}

} // namespace protofactory_detail

QJsonObject ProtoFactory::parseDataToObj(std::string name, std::string data)
{
    // An unknown name returns an empty object before anything is logged.
    const ProtoType* type = prototypes::find(name);
    if (!type)
        return QJsonObject();
    // Tracing adds its lines; which decoder runs, and so the result, never depends on it.
    const bool tracing = orvTrace().isDebugEnabled();
    // Payloads of settings messages are logged through secretmask::payload, and all others through
    // orv::excerpt.
    if (tracing) {
        qCDebug(orvTrace) << "parseDataToObj"
                          << "name:" << QString::fromStdString(name) << "data="
                          << (secretmask::carriesSettings(name) ? secretmask::payload(name, data)
                                                                : orv::excerpt(data));
    }
    // The wire reader answers for well-formed bytes; the rest is reflection's.
    QJsonObject obj;
    // The wire decoder is tried first. When it declines, reflection decodes the same bytes, and
    // tracing is passed on so that this path also traces values.
    if (wiredecoder::decode(*type, data.data(), data.size(), &obj))
        return obj;
    return protofactory_detail::parseByReflection(*type, data, tracing);
}

std::string ProtoFactory::SerializeDataToString(std::string name, const QJsonObject& obj)
{
    // Logging happens before the name is checked, so an unknown name is still traced. The object
    // goes through secretmask before it is printed.
    qCDebug(orvTrace) << "SerializeDataToString"
                      << ":" << orv::excerpt(QString::fromStdString(name)) << ","
                      << orv::excerpt(
                             QJsonDocument(secretmask::masked(obj)).toJson(QJsonDocument::Compact))
                      << ",_msg_pair_map.size:" << _msg_pair_map.size();
    orvDebug(QStringLiteral("SerializeDataToString for msg:%1")
                 .arg(orv::excerpt(QString::fromStdString(name))));
    const ProtoType* type = prototypes::find(name);
    if (!type)
        return std::string();
    // The wire writer answers for the objects the handlers make; the rest is reflection's.
    std::string bytes;
    // The wire encoder is tried first. When it declines, the object goes through fillMessage and
    // protobuf's serialiser.
    if (wireencoder::encode(*type, obj, &bytes))
        return bytes;
    return protofactory_detail::serializeByReflection(*type, obj);
}
