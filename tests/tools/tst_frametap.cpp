/*
 * Checks that FrameTap, fed an HTTP upgrade request followed by WebSocket frames as a device
 * writes them, reports the first close code, the number of frames and whether the stream is
 * broken. deviceFrame builds masked frames in each of the three length forms, and closeFrame wraps
 * a code and reason in one. Each parameterized stream is fed whole, byte by byte and in 7-byte
 * chunks, and every way must give the same results. A separate test passes a 16 MiB payload
 * through in 64 KiB slices and then reads the close that follows it.
 */
#include "frametap.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const QByteArray kRequest = "GET /websocket/x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n";
const QByteArray kMask = "\x11\x22\x33\x44";

// A frame as a device writes it: masked, with the shortest length form.
QByteArray deviceFrame(int opcode, const QByteArray& payload)
{
    // The first byte carries FIN (0x80) with the opcode; every length byte below also sets the
    // mask bit 0x80, because a device always masks.
    QByteArray frame(1, char(0x80 | opcode));
    const quint64 size = quint64(payload.size());
    if (size < 126) {
        // A 5-byte payload gives 0x85 here.
        frame += char(0x80 | size);
    } else if (size < 65536) {
        // Marker 126 is followed by a 16-bit big-endian length, so a length of 300 is written as
        // 0x01, 0x2c.
        frame += char(0x80 | 126);
        frame += char(size >> 8);
        frame += char(size & 0xff);
    } else {
        // Marker 127 is followed by a 64-bit big-endian length, most significant byte first, as
        // the 70000-byte case needs.
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((size >> shift) & 0xff);
    }
    frame += kMask;
    // Payload byte i is XORed with mask byte i % 4, the same masking the tap must undo to read a
    // close code.
    for (int i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ kMask[i % 4]);
    return frame;
}

QByteArray closeFrame(int code, const QByteArray& reason = QByteArray())
{
    // A close payload starts with the code as two big-endian bytes and may carry a reason after
    // it.
    return deviceFrame(0x8, QByteArray(1, char(code >> 8)) + char(code & 0xff) + reason);
}

struct TapCase
{
    const char* name;
    QByteArray stream;
    int closeCode; // -1: no close seen
    quint64 frames;
    bool broken;
};
ORV_PRINTS_NAME(TapCase)

// Fed whole, byte by byte and in chunks of 7: the result does not depend on how reads cut it.
class Tap : public ::testing::TestWithParam<TapCase>
{ };

TEST_P(Tap, FindsTheCloseCodeAsWrittenHoweverTheBytesArrive)
{
    const TapCase& c = GetParam();
    // A chunk of 0 means the whole stream in a single feed.
    for (const int chunk : { 0, 1, 7 }) {
        SCOPED_TRACE(chunk);
        FrameTap tap;
        if (chunk == 0) {
            tap.feed(c.stream);
        } else {
            for (int i = 0; i < c.stream.size(); i += chunk)
                tap.feed(c.stream.mid(i, chunk));
        }
        // sawClose must agree with closeCode: -1 exactly when no close was seen.
        EXPECT_EQ(tap.sawClose(), c.closeCode >= 0);
        EXPECT_EQ(tap.closeCode(), c.closeCode);
        EXPECT_EQ(tap.frames(), c.frames);
        EXPECT_EQ(tap.broken(), c.broken);
    }
}

// A close with an empty payload reads as 1005. A second close is still counted as a frame, but the
// first code stays. Five bytes of a close (header plus part of the mask) count no frame and are
// not broken. A close whose length byte has the mask bit clear marks the stream broken, as does 70
// KiB with no end of request.
INSTANTIATE_TEST_SUITE_P(FrameTap, Tap,
    ::testing::Values(TapCase { "request_only", kRequest, -1, 0, false },
        TapCase {
            "try_again_later", kRequest + closeFrame(1013, "try again later"), 1013, 1, false },
        TapCase { "after_frames_of_every_length_form",
            kRequest + deviceFrame(0x1, "short") + deviceFrame(0x2, QByteArray(300, 'b'))
                + deviceFrame(0x1, QByteArray(70000, 'c')) + deviceFrame(0x9, QByteArray())
                + closeFrame(1000),
            1000, 5, false },
        TapCase { "close_without_code", kRequest + deviceFrame(0x8, QByteArray()), 1005, 1, false },
        TapCase { "code_qt_reports_as_1002", kRequest + closeFrame(1012), 1012, 1, false },
        TapCase { "the_first_close_counts", kRequest + closeFrame(1013) + closeFrame(1000), 1013, 2,
            false },
        TapCase { "cut_short", kRequest + closeFrame(1013).left(5), -1, 0, false },
        TapCase {
            "unmasked_is_no_device", kRequest + QByteArray("\x88\x02\x03\xf5", 4), -1, 0, true },
        TapCase { "no_request_end", QByteArray(70 * 1024, 'x'), -1, 0, true }),
    [](const auto& info) { return std::string(info.param.name); });

// A device may stream megabytes: the tap reads them along without holding them.
TEST(FrameTap, SkipsLargePayloadsPieceByPiece)
{
    FrameTap tap;
    tap.feed(kRequest);
    // 16 << 20 bytes needs the 64-bit length form.
    const QByteArray frame = deviceFrame(0x2, QByteArray(16 << 20, 'z'));
    for (int i = 0; i < frame.size(); i += 65536)
        tap.feed(frame.mid(i, 65536));
    tap.feed(closeFrame(1009));
    // Two frames: the large one and the close.
    EXPECT_EQ(tap.frames(), 2u);
    EXPECT_EQ(tap.closeCode(), 1009);
}

} // namespace
