// Fuzz target for the envelope of the server's text frames, the first parser of what the server
// sends. Built with AddressSanitizer, whose leak check runs with every input: Qt's JSON parser
// loses the memory of a member that a later one of the same name replaces, so a repeated key
// that the envelope lets through (a spelling it does not decode as the parser does) shows up as
// a leak. Checked besides: a frame called legal has the data member and a name, and decoding
// is the same twice. Both forms are covered: a legal lossless frame ("enc": "b64") holds bytes
// whose base64 is its "data" text exactly, and any input, taken as a payload, comes back from the
// lossless form byte for byte.
//
// Build and run (clang only):
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DORV_FUZZ=ON \
//         -DORV_SANITIZE=address,undefined -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_envelope -j2
//   build-fuzz/connection/fuzz/fuzz_envelope -max_total_time=180 -max_len=4096 \
//         <scratch corpus dir> connection/fuzz/corpus

#include "connection/envelope.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray frame(reinterpret_cast<const char*>(data), int(size));
    const envelope::Received first = envelope::decode(frame);
    const envelope::Received second = envelope::decode(frame);
    if (first.legal != second.legal || first.name != second.name || first.data != second.data
        || first.lossless != second.lossless)
        std::abort();
    const envelope::Received back = envelope::decode(envelope::encodeLossless("req", "A", frame));
    if (!back.legal || !back.lossless || back.data != QVariant(frame)) {
        std::fprintf(stderr, "payload not carried by the lossless form: %s\n", frame.constData());
        std::abort();
    }
    if (!first.legal)
        return 0;
    // Legal means a JSON object with "data" and "req" or "rsp"; the name is "rsp"'s if it is
    // there. (Parsing once more is safe: the frame has no repeated key, or it was not legal.)
    const QJsonObject object = QJsonDocument::fromJson(frame).object();
    const bool shaped = object.contains("data")
        && (object.contains("req") || object.contains("rsp"))
        && first.header == (object.contains("rsp") ? "rsp" : "req")
        && first.name == object.value(first.header).toVariant().toString();
    const bool formed = first.lossless == object.contains("enc")
        && (!first.lossless
            || (object.value("enc") == QLatin1String(envelope::kLossless)
                && first.data.userType() == QMetaType::QByteArray
                && first.data.toByteArray().toBase64()
                    == object.value("data").toString().toLatin1()));
    if (!shaped || !formed) {
        std::fprintf(stderr, "legal frame of the wrong shape: %s\n", frame.constData());
        std::abort();
    }
    return 0;
}
