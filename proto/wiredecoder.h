#pragma once

#include <QJsonObject>

#include <cstddef>
#include <vector>

struct ProtoType;

// The quick way from bytes to the JSON form, for the bytes that peers actually send: it reads
// the wire format straight into JSON text and lets Qt's parser build the object, instead of
// filling a message and inserting member by member (which costs more than protobuf's own JSON
// printer does).
//
// It takes only the simple road: each singular field at most once, the elements of a repeated
// field or map in one run, valid UTF-8, finite numbers. For anything else it gives up, and the
// caller decodes with reflection, which defines the result (a failed parse keeps what came
// before the fault, a repeated singular field keeps the last value, and so on). Where it does
// answer, the answer equals the reflection decoder's; the codec's fuzz target checks that.
namespace wiredecoder {

// False when the bytes need the reflection decoder; `out` is then left unspecified.
bool decode(const ProtoType& type, const char* data, size_t size, QJsonObject* out);

// Where each top-level field that is whole on the wire ends, in order. The list stops at the
// first field that is cut off or unreadable.
std::vector<size_t> fieldEnds(const char* data, size_t size);

} // namespace wiredecoder
