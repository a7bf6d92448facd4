/*
 * Checks TlsErrorPolicy::decide, which turns a handshake's SSL errors and the peer and hostname
 * verification flags into a Decision. The Decision says whether to ignore everything, which errors
 * to ignore one by one, and what text to log. Without peer verification all errors pass and
 * nothing is logged. With it, only a hostname mismatch can pass, and only when the hostname check
 * is off, while every error is logged.
 */
#include "connection/tlserrorpolicy.h"

#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using Codes = QList<QSslError::SslError>;

struct PolicyCase
{
    const char* name;
    Codes errors;
    bool verifyPeer;
    bool verifyHostname;
    bool ignoreAll;
    Codes ignored;
    bool logged;
};
ORV_PRINTS_NAME(PolicyCase)

// Without peer verification everything passes, silently.
PolicyCase unverified(const char* name, Codes errors)
{
    // verifyHostname is true here to show that it has no effect once peer verification is off.
    return { name, errors, false, true, true, {}, false };
}

// With it, `ignored` passes and every error is logged.
PolicyCase verified(const char* name, Codes errors, bool verifyHostname, Codes ignored)
{
    return { name, errors, true, verifyHostname, false, ignored, true };
}

// Builds errors from bare codes, with no certificate, so the expected ignored list can be compared
// with decision.ignored.
QList<QSslError> sslErrors(const Codes& codes)
{
    QList<QSslError> errors;
    for (QSslError::SslError code : codes)
        errors << QSslError(code);
    return errors;
}

class Policy : public ::testing::TestWithParam<PolicyCase>
{ };

TEST_P(Policy, DecidesWhatPassesAndWhatIsLogged)
{
    const PolicyCase& c = GetParam();
    const QList<QSslError> errors = sslErrors(c.errors);
    const TlsErrorPolicy::Decision decision
        = TlsErrorPolicy::decide(errors, c.verifyPeer, c.verifyHostname);
    EXPECT_EQ(decision.ignoreAll, c.ignoreAll);
    EXPECT_EQ(decision.ignored, sslErrors(c.ignored));
    if (!c.logged) {
        EXPECT_TRUE(decision.logText.isEmpty()) << decision.logText.toStdString();
        return;
    }
    QStringList texts;
    for (const QSslError& error : errors)
        texts << error.errorString();
    // The log text is the fixed prefix followed by each error's errorString, joined with ';' in
    // input order.
    EXPECT_EQ(decision.logText, "EdmClient ssl error recieved:" + texts.join(';'));
}

INSTANTIATE_TEST_SUITE_P(Table, Policy,
    ::testing::Values(unverified("unverified_everything_passes",
                          { QSslError::SelfSignedCertificate, QSslError::HostNameMismatch,
                              QSslError::CertificateExpired }),
        unverified("unverified_no_errors", {}),
        verified("mismatch_passes_without_hostname_check", { QSslError::HostNameMismatch }, false,
            { QSslError::HostNameMismatch }),
        verified("mismatch_fails_with_hostname_check", { QSslError::HostNameMismatch }, true, {}),
        verified("self_signed_fails", { QSslError::SelfSignedCertificate }, false, {}),
        verified(
            "self_signed_in_chain_fails", { QSslError::SelfSignedCertificateInChain }, false, {}),
        verified(
            "unknown_authority_fails", { QSslError::UnableToGetLocalIssuerCertificate }, false, {}),
        verified("only_the_mismatch_of_several_passes",
            { QSslError::CertificateExpired, QSslError::HostNameMismatch,
                QSslError::CertificateUntrusted },
            false, { QSslError::HostNameMismatch })),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
