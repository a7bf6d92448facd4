#include "proto/wirecursor.h"

#include <google/protobuf/stubs/common.h>

bool WireCursor::skipGroup(uint64_t number, int depth)
{
    if (depth > kMaxDepth)
        return false;
    while (!atEnd()) {
        uint64_t inner = 0;
        int wireType = 0;
        if (!tag(&inner, &wireType))
            return false;
        if (wireType == EndGroup)
            return inner == number;
        if (wireType == StartGroup ? !skipGroup(inner, depth + 1) : !skip(wireType))
            return false;
    }
    return false;
}

bool WireCursor::isValidUtf8() const
{
    return google::protobuf::internal::IsStructurallyValidUTF8(data(), int(size()));
}
