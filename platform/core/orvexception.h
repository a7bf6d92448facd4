#pragma once

#include <QString>

class OrvModule;

// Error object of the framework. Only raised where a caller is known to handle it.
class OrvException
{
public:
    enum ErrorType {
        Unknown = 0,
        InvalidArgument = 1,
        NotFound = 2,
        Timeout = 3,
        ForwardFailed = 4,
    };

    OrvException(OrvModule* module, ErrorType type, const QString& message)
        : m_module(module)
        , m_type(type)
        , m_message(message)
    { }

    OrvModule* module() const { return m_module; }
    ErrorType type() const { return m_type; }
    QString message() const { return m_message; }

private:
    OrvModule* m_module;
    ErrorType m_type;
    QString m_message;
};
