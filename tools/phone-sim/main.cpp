// phone-sim: stand-ins for the phone modules that the agent reaches over D-Bus ("SettingsManager",
// "sipmmi").
//
//   phone-sim serve --state FILE [--journal FILE] [--delay METHOD=MS]... [--fail METHOD]...
//                   [--illegal-first N] [--sipua-after MS]
//
// --sipua-after serves "orvsipua" only MS milliseconds after the others: a SIP stack that
// starts late.
//   phone-sim emit EVENT [NAME=TYPE:VALUE]...      (TYPE: int, uint, bool, string, double)
//
// The bus is the one ORV_DBUS_BUS names ("session", or the system bus by default).

#include "mmiservice.h"
#include "settingsservice.h"
#include "simstate.h"
#include "sipuaservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTextStream>
#include <QTimer>

namespace {

QDBusConnection bus()
{
    return qgetenv("ORV_DBUS_BUS") == "session" ? QDBusConnection::sessionBus()
                                                : QDBusConnection::systemBus();
}

int usage()
{
    QTextStream(stderr) << "usage: phone-sim serve --state FILE [--journal FILE] "
                           "[--delay METHOD=MS]... [--fail METHOD]... [--illegal-first N] "
                           "[--sipua-after MS]\n"
                           "       phone-sim emit EVENT [NAME=TYPE:VALUE]...\n";
    return 2;
}

bool typedValue(const QString& spec, QVariant* value)
{
    const int colon = spec.indexOf(':');
    if (colon < 0)
        return false;
    const QString type = spec.left(colon);
    const QString text = spec.mid(colon + 1);
    bool ok = true;
    if (type == "int")
        *value = text.toInt(&ok);
    else if (type == "uint")
        *value = text.toUInt(&ok);
    else if (type == "double")
        *value = text.toDouble(&ok);
    else if (type == "bool")
        *value = (text == "true" || text == "1");
    else if (type == "string")
        *value = text;
    else
        return false;
    return ok;
}

class EchoWatch : public QObject
{
    Q_OBJECT
public:
    explicit EchoWatch(const QString& self)
        : m_self(self)
    { }

public slots:
    void onNotify(const QDBusMessage& message)
    {
        if (message.service() == m_self)
            QCoreApplication::exit(0);
    }

private:
    QString m_self;
};

int emitEvent(const QStringList& args)
{
    if (args.isEmpty())
        return usage();
    QVariantMap arguments;
    for (const QString& arg : args.mid(1)) {
        const int eq = arg.indexOf('=');
        QVariant value;
        if (eq <= 0 || !typedValue(arg.mid(eq + 1), &value)) {
            QTextStream(stderr) << "phone-sim: bad argument " << arg << "\n";
            return 2;
        }
        arguments.insert(arg.left(eq), value);
    }
    QDBusConnection connection = bus();
    // The bus hands the signal back to its sender too: once it is back, every listener has it
    // queued ahead of anything sent later, so events from successive runs arrive in order.
    EchoWatch echo(connection.baseService());
    connection.connect(
        QString(), "/", "com.vantaro.Orvane.Event", "notify", &echo, SLOT(onNotify(QDBusMessage)));
    QDBusMessage signal = QDBusMessage::createSignal("/", "com.vantaro.Orvane.Event", "notify");
    signal << args.first() << arguments;
    if (!connection.send(signal)) {
        QTextStream(stderr) << "phone-sim: cannot send: " << connection.lastError().message()
                            << "\n";
        return 1;
    }
    QTimer::singleShot(5000, &echo, [] { QCoreApplication::exit(1); });
    return QCoreApplication::exec();
}

bool exportService(QDBusConnection& connection, const QString& module, QObject* object)
{
    const QString service = "com.vantaro.Orvane." + module;
    if (!connection.registerObject("/com/vantaro/Orvane/" + module, object,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !connection.registerService(service)) {
        QTextStream(stderr) << "phone-sim: cannot serve " << service << ": "
                            << connection.lastError().message() << "\n";
        return false;
    }
    return true;
}

int serve(QCoreApplication& app, const QStringList& args)
{
    QString statePath, journalPath;
    QMap<QString, int> delays;
    QSet<QString> failures;
    int illegalFirst = 0;
    int sipuaAfterMs = 0;
    // Options come in pairs: the name, then its value.
    for (int i = 0; i < args.size(); i += 2) {
        const QString& arg = args.at(i);
        const QString next = args.value(i + 1);
        if (arg == "--state" && !next.isEmpty()) {
            statePath = next;
        } else if (arg == "--journal" && !next.isEmpty()) {
            journalPath = next;
        } else if (arg == "--delay" && next.contains('=')) {
            delays.insert(next.section('=', 0, 0), next.section('=', 1).toInt());
        } else if (arg == "--fail" && !next.isEmpty()) {
            failures.insert(next);
        } else if (arg == "--illegal-first" && !next.isEmpty()) {
            illegalFirst = next.toInt();
        } else if (arg == "--sipua-after" && !next.isEmpty()) {
            sipuaAfterMs = next.toInt();
        } else {
            return usage();
        }
    }
    if (statePath.isEmpty())
        return usage();

    SimState state(statePath, journalPath);
    if (!state.load())
        return 1;
    state.delays = delays;
    state.failures = failures;

    QDBusConnection connection = bus();
    if (!connection.isConnected()) {
        QTextStream(stderr) << "phone-sim: no bus: " << connection.lastError().message() << "\n";
        return 1;
    }
    // Before the settings service, whose name tells a waiting test that everything is served.
    MmiService mmi(&state);
    if (!exportService(connection, "sipmmi", &mmi))
        return 1;
    SettingsService settings(&state);
    if (!exportService(connection, "SettingsManager", &settings))
        return 1;
    SipUaService sipua(&state, illegalFirst);
    if (sipuaAfterMs <= 0) {
        if (!exportService(connection, "orvsipua", &sipua))
            return 1;
    } else {
        QTimer::singleShot(sipuaAfterMs, &app, [&] {
            if (!exportService(connection, "orvsipua", &sipua))
                QCoreApplication::exit(1);
        });
    }
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (command == "serve")
        return serve(app, args);
    if (command == "emit")
        return emitEvent(args);
    return usage();
}

#include "main.moc"
