#pragma once

#include <QJsonObject>

#include <string>

struct ProtoType;

// The quick way from the JSON form to bytes, for the objects the handlers actually answer with: it
// writes the wire format straight from the object, instead of filling a message by reflection
// and serializing it.
//
// It takes only the simple road: text, 32-bit integer, enumeration, boolean and message fields,
// repeated ones given as a non-empty array, and maps from text to text. For anything else it gives
// up, and the caller encodes with reflection, which defines the result. Where it does answer, the
// bytes parse to the message the reflection encoder makes; fields come in number order, and map
// entries in key order (protobuf's own order for a map is its hash table's).
namespace wireencoder {

// False when the object needs the reflection encoder; `out` is then left unspecified.
bool encode(const ProtoType& type, const QJsonObject& object, std::string* out);

} // namespace wireencoder
