#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <ostream>
#include <string>

// Names a table row by its `name` member in test names and failure messages.
#define ORV_PRINTS_NAME(Type)                                                                      \
    inline void PrintTo(const Type& row, std::ostream* os)                                         \
    {                                                                                              \
        *os << row.name;                                                                           \
    }

namespace testutil {

// The JSON object written in `text`; a test failure when the text is no object.
QJsonObject json(const char* text);
// The object as compact JSON text, for comparisons whose failures read well.
std::string show(const QJsonObject& obj);

// Path of a program built by this project, e.g. "tools/phone-sim/phone-sim".
QString builtProgram(const QString& relativePath);
// Starts a program built by this project (the test's own executable included). In a cross build
// whose programs the kernel cannot run itself (no binfmt_misc entry for the emulator), the
// emulator that CTest runs the tests with starts it; the process id is the program's all the
// same, and signals reach it.
void startBuilt(QProcess& process, const QString& program, const QStringList& arguments);
// Runs a program built by this project to its end, as QProcess::execute does.
int executeBuilt(const QString& program, const QStringList& arguments);

// Writes `text` to `path`, creating parent directories.
bool writeFile(const QString& path, const QByteArray& text);
QByteArray readFile(const QString& path);

// Writes an executable /bin/sh script; returns its path.
QString writeScript(const QString& path, const QByteArray& body);
// The pid a test child wrote to `path`.
qint64 readPid(const QString& path);
// Gone means no such process, or a zombie left to a parent that is not ours to reap.
bool processGone(qint64 pid);

// Redirects this process's standard error into a file while it lives; text() reads what was
// written so far. The logger writes there.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    QByteArray text() const;

private:
    QTemporaryDir m_dir;
    int m_saved = -1;
};

// Emits a platform event from another process, as the phone does ("phone-sim emit" with
// arguments such as "account_index=int:2"); returns when the bus has it.
bool emitPlatformEvent(const QStringList& nameAndArguments);

// Account key to the account's fields, as the SIP user agent lists them.
using SipAccounts = QMap<QString, QVariantMap>;

// The phone-module stand-ins ("SettingsManager", "orvsipua") running as a child process on the
// private bus, with their state file and call journal in a temp dir.
class PhoneSim
{
public:
    explicit PhoneSim(const QVariantMap& settings, const QStringList& extraArgs = {});
    PhoneSim(const QVariantMap& settings, const SipAccounts& accounts,
        const QStringList& extraArgs = {});
    ~PhoneSim();

    bool isReady() const { return m_ready; }
    QString statePath() const { return m_dir.filePath("state.json"); }
    QString journalPath() const { return m_dir.filePath("journal.jsonl"); }
    // Calls recorded so far: one map per call with "time", "service", "method" and "args".
    QList<QVariantMap> calls() const;
    QList<QVariantMap> calls(const QString& method) const;
    // Milliseconds between successive calls of `method`, from the journal's time stamps.
    QList<qint64> spacing(const QString& method) const;
    QVariantMap storedSettings() const;
    // Replaces the accounts while the stand-in runs; its next answer lists the new ones.
    bool setAccounts(const SipAccounts& accounts);
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace testutil
