#pragma once

#include <QList>
#include <QVariant>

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

    int32_t type = 0;
    std::string name;
    QList<QVariant> args;
    int32_t seq = -1;
};
