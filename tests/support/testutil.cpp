/*
 * Helpers for tests that run built programs, possibly through an emulator, and inspect files,
 * processes and stderr. PhoneSim writes its settings and accounts to a JSON state file and starts
 * phone-sim serve on the session bus. It is ready once its services are registered. Each call the
 * sim receives is read back from a journal with one JSON object per line. The sim keeps its
 * settings in the state file, which storedSettings() reads.
 */
#include "testutil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace testutil {

QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // A text that is not a JSON object fails the current test and yields an empty object.
    EXPECT_TRUE(document.isObject()) << text << ": " << error.errorString().toStdString();
    return document.object();
}

std::string show(const QJsonObject& obj)
{
    return QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
}

QString builtProgram(const QString& relativePath)
{
    return QStringLiteral(ORV_BINARY_DIR "/") + relativePath;
}

namespace {

// The emulator of a cross build, unless binfmt_misc lets the kernel start the build's programs
// through it by itself (Debian's qemu-user-static names its entries after the emulator:
// qemu-arm-static is "qemu-arm").
QString emulator()
{
    static const QString program = [] {
        // ORV_TEST_EMULATOR is empty for native builds, and then programs are started directly.
        const QString configured = QStringLiteral(ORV_TEST_EMULATOR);
        if (configured.isEmpty())
            return QString();
        QString entry = QFileInfo(configured).fileName();
        // For example, "qemu-arm-static" is looked up as the binfmt_misc entry "qemu-arm".
        if (entry.endsWith("-static"))
            entry.chop(int(qstrlen("-static")));
        const QString binfmt = QStringLiteral("/proc/sys/fs/binfmt_misc/");
        // The emulator is skipped only when binfmt_misc as a whole and that entry are both
        // enabled; computed once per process.
        const bool kernelRunsThem = readFile(binfmt + "status").startsWith("enabled")
            && readFile(binfmt + entry).startsWith("enabled");
        return kernelRunsThem ? QString() : configured;
    }();
    return program;
}

} // namespace

void startBuilt(QProcess& process, const QString& program, const QStringList& arguments)
{
    const QString via = emulator();
    if (via.isEmpty())
        process.start(program, arguments);
    else
        process.start(via, QStringList { program } + arguments);
}

int executeBuilt(const QString& program, const QStringList& arguments)
{
    const QString via = emulator();
    return via.isEmpty() ? QProcess::execute(program, arguments)
                         : QProcess::execute(via, QStringList { program } + arguments);
}

bool writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only if every byte was written; parent directories are created first.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString writeScript(const QString& path, const QByteArray& body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    // Mode 0700, so /bin/sh can run it as the owner.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

qint64 readPid(const QString& path)
{
    // A missing or unparsable file gives 0.
    return readFile(path).trimmed().toLongLong();
}

bool processGone(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name in parentheses may itself contain ')', so the last one is searched. The
    // state letter follows two bytes later, after the space.
    const int close = stat.lastIndexOf(')');
    // A process whose stat file is gone or whose state is Z (a zombie) counts as gone.
    return stat.isEmpty() || (close >= 0 && stat.mid(close + 2, 1) == "Z");
}

StderrCapture::StderrCapture()
{
    // Pending stdio output is flushed first so it lands on the old stderr, not in the capture.
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(QFile::encodeName(m_dir.filePath("stderr")).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If the file cannot be opened, stderr is not redirected, and text() reads nothing.
    if (fd >= 0) {
        ::dup2(fd, 2);
        ::close(fd);
    }
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    if (m_saved >= 0) {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
}

QByteArray StderrCapture::text() const
{
    // Flushing before reading makes buffered stdio output visible in the file.
    std::fflush(stderr);
    return readFile(m_dir.filePath("stderr"));
}

bool emitPlatformEvent(const QStringList& nameAndArguments)
{
    // True only if phone-sim emit exits with code 0.
    return executeBuilt(
               builtProgram("tools/phone-sim/phone-sim"), QStringList { "emit" } + nameAndArguments)
        == 0;
}

namespace {

QJsonObject accountsObject(const SipAccounts& accounts)
{
    QJsonObject object;
    for (auto it = accounts.constBegin(); it != accounts.constEnd(); ++it)
        object.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return object;
}

} // namespace

PhoneSim::PhoneSim(const QVariantMap& settings, const QStringList& extraArgs)
    : PhoneSim(settings, SipAccounts(), extraArgs)
{ }

PhoneSim::PhoneSim(
    const QVariantMap& settings, const SipAccounts& accounts, const QStringList& extraArgs)
{
    const QJsonObject state { { "settings", QJsonObject::fromVariantMap(settings) },
        { "accounts", accountsObject(accounts) } };
    // The sim reads its initial settings and accounts from this file.
    writeFile(statePath(), QJsonDocument(state).toJson());
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startBuilt(m_process, builtProgram("tools/phone-sim/phone-sim"),
        QStringList { "serve", "--state", statePath(), "--journal", journalPath() } + extraArgs);
    // If the process never starts, m_ready stays false.
    if (!m_process.waitForStarted(5000))
        return;
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // A SIP user agent that comes late is not waited for.
    QStringList services { "com.vantaro.Orvane.SettingsManager", "com.vantaro.Orvane.sipmmi" };
    // With --sipua-after the SIP user agent registers late, so readiness waits only for the other
    // two services.
    if (!extraArgs.contains("--sipua-after"))
        services << "com.vantaro.Orvane.orvsipua";
    // Ready means every listed service has an owner on this process's session bus within 5 s.
    m_ready = bus
        && QTest::qWaitFor(
            [bus, services] {
                for (const QString& service : services) {
                    if (!bus->isServiceRegistered(service).value())
                        return false;
                }
                return true;
            },
            5000);
}

PhoneSim::~PhoneSim()
{
    stop();
}

void PhoneSim::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGKILL is used if SIGTERM has not ended the sim within 3 s.
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(3000);
}

QList<QVariantMap> PhoneSim::calls() const
{
    QList<QVariantMap> result;
    // Blank lines are skipped; each other line is one journalled call with fields such as method,
    // args and time.
    for (const QByteArray& line : readFile(journalPath()).split('\n')) {
        if (!line.trimmed().isEmpty())
            result << QJsonDocument::fromJson(line).object().toVariantMap();
    }
    return result;
}

QList<QVariantMap> PhoneSim::calls(const QString& method) const
{
    QList<QVariantMap> result;
    for (const QVariantMap& call : calls()) {
        if (call.value("method").toString() == method)
            result << call;
    }
    return result;
}

QList<qint64> PhoneSim::spacing(const QString& method) const
{
    QList<qint64> gaps;
    QDateTime previous;
    // Gaps between consecutive calls of one method, in ms: calls at 10:00:00.000 and 10:00:00.250
    // give [250], and N calls give N-1 gaps.
    for (const QVariantMap& call : calls(method)) {
        const QDateTime time
            = QDateTime::fromString(call.value("time").toString(), Qt::ISODateWithMs);
        if (previous.isValid())
            gaps << previous.msecsTo(time);
        previous = time;
    }
    return gaps;
}

bool PhoneSim::setAccounts(const SipAccounts& accounts)
{
    QJsonObject state = QJsonDocument::fromJson(readFile(statePath())).object();
    state.insert("accounts", accountsObject(accounts));
    // QSaveFile replaces the file only on commit, so the running sim never reads a half-written
    // state.
    QSaveFile file(statePath());
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(state).toJson()) >= 0
        && file.commit();
}

QVariantMap PhoneSim::storedSettings() const
{
    return QJsonDocument::fromJson(readFile(statePath()))
        .object()
        .value("settings")
        .toObject()
        .toVariantMap();
}

} // namespace testutil
