#pragma once

#include "proto/prototype.h"

#include <string>

namespace google {
namespace protobuf {
class Descriptor;
} // namespace protobuf
} // namespace google

// The message types of ExternalProxy.proto, each known by its full name, which is its bare name
// since the schema has no package; map entry types only by descriptor. Built on first use,
// read-only afterwards.
namespace prototypes {

const ProtoType* find(const std::string& name);
const ProtoType* find(const google::protobuf::Descriptor* descriptor);

} // namespace prototypes
