#pragma once

#include <QList>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <string>

// One unit of work on the message bus: a name that selects the handler method and the
// arguments that go with it. Moved from producer to bus to handler.
struct MsgObj
{
    MsgObj() = default;
    MsgObj(int type, const std::string& name, const QList<QVariant>& args, int seq)
        : type(type)
        , name(name)
        , args(args)
        , seq(seq)
    { }

    // What the message holds in memory, roughly: its name and the text, bytes and containers of
    // its arguments. The bounds of a bus are counted in it.
    size_t bytes() const;

    int32_t type = 0;
    std::string name;
    QList<QVariant> args;
    int32_t seq = -1;
    // The server connection the message came from or belongs to (EdmClient numbers them); 0 for
    // none. What answers it is for that connection only.
    uint64_t connection = 0;
};
