#pragma once

#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// How one of the agent's objects reaches another phone module: through its own sendDbus signal,
// which the module connects directly to its remote call, bound into a function (the relay), and
// with the outcome of the call turned into one value. The typed classes of the peer modules
// (SettingsService, SipUserAgent, UploadModule) are built on it; nothing else spells a module's
// method name.
//
// Any thread: the relay runs on the caller's thread and blocks it while it waits.
class PeerCall
{
public:
    // module, method, arguments, wait for the answer; the answer (an error message when the call
    // failed, an empty message when it did not wait).
    using Relay = std::function<QDBusMessage(
        const QString& module, const QString& method, const QList<QVariant>& args, bool wait)>;

    // The answer of a call that waited: the reply, or the error's name and text.
    struct Outcome
    {
        QDBusMessage reply;
        bool ok = false;
        QString error; // "<error name>: <text>" when not ok
    };

    explicit PeerCall(Relay relay);

    // The relay of an object whose sendDbus signal the module takes (a handler, the action
    // object, the settings store, the task service).
    template <class Emitter> static Relay relayOf(Emitter* emitter)
    {
        return [emitter](const QString& module, const QString& method, const QList<QVariant>& args,
                   bool wait) {
            auto reply = std::make_shared<QDBusMessage>();
            emit emitter->sendDbus(module, method, args, wait, reply);
            return *reply;
        };
    }

    Outcome call(const QString& module, const QString& method, const QList<QVariant>& args) const;
    // Sends without waiting for an answer.
    void send(const QString& module, const QString& method, const QList<QVariant>& args) const;

    // "<error name>: <text>" of an error reply, as an excerpt: the text is the peer's, and it goes
    // into log lines.
    static QString errorOf(const QDBusMessage& reply);

private:
    Relay m_relay;
};
