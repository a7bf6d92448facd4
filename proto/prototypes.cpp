#include "proto/prototypes.h"

#include "proto/ExternalProxy.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <unordered_map>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MessageFactory;

constexpr int kMaxIndexedNumber = 4096;

// Wire types of one element: 0 varint, 1 eight bytes, 2 length-delimited, 5 four bytes.
int wireTypeOf(const FieldDescriptor* field)
{
    switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
        return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
        return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
        return 2;
    case FieldDescriptor::TYPE_GROUP:
        return -1;
    default:
        return 0;
    }
}

class Registry
{
public:
    Registry()
    {
        // Any generated class will do: asking for its descriptor registers the whole file, even
        // when this runs before the file's own static registration.
        const google::protobuf::FileDescriptor* file = SetSettingsReq::descriptor()->file();
        for (int i = 0; i < file->message_type_count(); ++i)
            add(file->message_type(i));
        for (auto& entry : m_byDescriptor)
            link(&entry.second);
    }

    const ProtoType* find(const std::string& name) const
    {
        const auto it = m_byName.find(name);
        return it == m_byName.end() ? nullptr : it->second;
    }

    const ProtoType* find(const Descriptor* descriptor) const
    {
        const auto it = m_byDescriptor.find(descriptor);
        return it == m_byDescriptor.end() ? nullptr : &it->second;
    }

private:
    void add(const Descriptor* descriptor)
    {
        const google::protobuf::Message* prototype
            = MessageFactory::generated_factory()->GetPrototype(descriptor);
        if (!prototype || !prototype->GetReflection())
            return;
        ProtoType& type = m_byDescriptor[descriptor];
        type.descriptor = descriptor;
        type.prototype = prototype;
        type.proto3
            = descriptor->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3;
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            const QString key = QString::fromStdString(field->name());
            type.keys.push_back(key);
            type.fields.insert(key, field);
            if (field->is_map()
                && field->message_type()->map_key()->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
                type.carriesSettings = true;
        }
        // Map entries are types of their own in the pool, but no message of the schema: they
        // are known by descriptor only, for the maps that hold them.
        if (!descriptor->options().map_entry())
            m_byName.emplace(descriptor->full_name(), &type);
        for (int i = 0; i < descriptor->nested_type_count(); ++i)
            add(descriptor->nested_type(i));
    }

    // Once every type exists, so that fields can point at the types of their messages.
    void link(ProtoType* type)
    {
        const Descriptor* descriptor = type->descriptor;
        int highest = 0;
        type->wireFields.resize(size_t(descriptor->field_count()));
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            ProtoField& wire = type->wireFields[size_t(i)];
            wire.descriptor = field;
            wire.index = i;
            wire.type = field->type();
            wire.wireType = wireTypeOf(field);
            wire.repeated = field->is_repeated();
            wire.map = field->is_map();
            wire.packable = field->is_packable();
            // Map entries keep has-bits for key and value, so a default that was sent shows.
            wire.presence = field->has_presence() || descriptor->options().map_entry();
            wire.checkUtf8 = type->proto3 && field->type() == FieldDescriptor::TYPE_STRING;
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                wire.messageType = find(field->message_type());
            wire.quotedKey = '"' + QByteArray::fromStdString(field->name()) + "\":";
            highest = std::max(highest, field->number());
        }
        // Field numbers of generated schemas are small; a sparse giant would only cost memory.
        type->byNumber.assign(size_t(std::min(highest, kMaxIndexedNumber) + 1), nullptr);
        type->sparseNumbers = highest > kMaxIndexedNumber;
        for (const ProtoField& wire : type->wireFields) {
            if (wire.descriptor->number() <= kMaxIndexedNumber)
                type->byNumber[size_t(wire.descriptor->number())] = &wire;
        }
    }

    // Node-based, so the addresses handed out stay valid while the table grows.
    std::unordered_map<const Descriptor*, ProtoType> m_byDescriptor;
    std::unordered_map<std::string, const ProtoType*> m_byName;
};

const Registry& registry()
{
    static const Registry instance;
    return instance;
}

} // namespace

namespace prototypes {

const ProtoType* find(const std::string& name)
{
    return registry().find(name);
}

const ProtoType* find(const Descriptor* descriptor)
{
    return registry().find(descriptor);
}

} // namespace prototypes
