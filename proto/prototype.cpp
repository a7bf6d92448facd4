#include "proto/prototype.h"

#include <google/protobuf/descriptor.h>

using google::protobuf::FieldDescriptor;

const ProtoField* ProtoType::fieldBeyondIndex(quint64 number) const
{
    if (number > quint64(FieldDescriptor::kMaxNumber))
        return nullptr;
    const FieldDescriptor* field = descriptor->FindFieldByNumber(int(number));
    return field ? &wireFields[size_t(field->index())] : nullptr;
}
