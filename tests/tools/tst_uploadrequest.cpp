/*
 * Checks UploadRequest, an incremental parser for an HTTP/1.x upload. feed returns the state
 * reached (Header, Body, Complete or Failed), takeBody hands over the body bytes received so far,
 * and status gives the HTTP error code after a failure. Each parameterized request is fed whole
 * and then byte by byte, and must end in the same state, status and body. Further tests check the
 * parsed request fields, the default 64 MiB body limit, and fileNameFor, which turns a target into
 * a stored name or a numbered fallback.
 */
#include "uploadrequest.h"

#include <gtest/gtest.h>

namespace {

using State = UploadRequest::State;

struct RequestCase
{
    const char* name;
    QByteArray bytes;
    State state;
    int status; // for Failed
    QByteArray body; // for Complete
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

RequestCase complete(const char* name, const QByteArray& bytes, const QByteArray& body)
{
    return { name, bytes, State::Complete, 0, body };
}

RequestCase failed(const char* name, const QByteArray& bytes, int status)
{
    return { name, bytes, State::Failed, status, {} };
}

RequestCase incomplete(const char* name, const QByteArray& bytes, State state)
{
    return { name, bytes, state, 0, {} };
}

// Small limits keep the over-limit cases short: 256 header bytes and 1000 body bytes.
UploadRequest::Limits smallLimits()
{
    UploadRequest::Limits limits;
    limits.maxHeaderBytes = 256;
    limits.maxBodyBytes = 1000;
    return limits;
}

struct Fed
{
    State state;
    QByteArray body;
    int status;
};

// Body bytes are taken after every feed, so the body is gathered piece by piece as a caller would
// collect it.
Fed feedInPieces(const QByteArray& bytes, int piece)
{
    UploadRequest request(smallLimits());
    Fed fed { State::Header, {}, 0 };
    // Feeding stops once the request has Failed.
    for (int at = 0; at < bytes.size() && fed.state != State::Failed; at += piece) {
        fed.state = request.feed(bytes.mid(at, piece));
        fed.body += request.takeBody();
    }
    fed.status = request.status();
    return fed;
}

class Request : public ::testing::TestWithParam<RequestCase>
{ };

TEST_P(Request, EndsTheSameWholeOrByteByByte)
{
    const RequestCase& c = GetParam();
    // The whole request as one piece, then one byte at a time; qMax keeps the step at 1 or more
    // for an empty request.
    for (const int piece : { int(c.bytes.size()), 1 }) {
        const Fed fed = feedInPieces(c.bytes, qMax(piece, 1));
        EXPECT_EQ(fed.state, c.state) << "pieces of " << piece;
        if (c.state == State::Failed) {
            EXPECT_EQ(fed.status, c.status) << "pieces of " << piece;
        }
        if (c.state == State::Complete) {
            EXPECT_EQ(fed.body, c.body) << "pieces of " << piece;
        }
    }
}

const QByteArray kPost = "POST /upload/screen.bmp HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Bytes after the declared body are ignored. A repeated equal Content-Length is accepted, but
// differing ones fail. The statuses: 405 for GET, 411 for no length, 501 for chunked, 417 for an
// unknown Expect, 413 for a body over 1000 bytes, and 431 for a header over 256 bytes.
INSTANTIATE_TEST_SUITE_P(UploadRequest, Request,
    ::testing::Values(complete("post", kPost + "Content-Length: 5\r\n\r\nhello", "hello"),
        complete("put_http10", "PUT /f HTTP/1.0\r\ncontent-length: 2\r\n\r\nab", "ab"),
        complete("empty_body", kPost + "Content-Length: 0\r\n\r\n", ""),
        complete(
            "bytes_after_body_ignored", kPost + "Content-Length: 2\r\n\r\nabGET / HTTP/1.1", "ab"),
        complete(
            "same_length_twice", kPost + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", "x"),
        complete("absolute_target",
            "POST http://127.0.0.1:8/a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "x"),
        complete("body_at_limit", kPost + "Content-Length: 1000\r\n\r\n" + QByteArray(1000, 'z'),
            QByteArray(1000, 'z')),
        incomplete("header_unfinished", kPost + "Content-Length: 5\r\n", State::Header),
        incomplete("body_unfinished", kPost + "Content-Length: 5\r\n\r\nhel", State::Body),
        failed("get", "GET / HTTP/1.1\r\n\r\n", 405),
        failed("garbage", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", 400),
        failed("no_version", "POST /\r\nContent-Length: 1\r\n\r\nx", 400),
        failed("http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400),
        failed("target_without_slash", "POST upload HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400),
        failed("bare_lf", "POST / HTTP/1.1\nContent-Length: 1\r\n\r\nx", 400),
        failed("field_without_colon", kPost + "Content-Length 5\r\n\r\nhello", 400),
        failed("folded_field", kPost + "Content-Length: 5\r\n x\r\n\r\nhello", 400),
        failed("no_length", kPost + "\r\nhello", 411),
        failed("negative_length", kPost + "Content-Length: -1\r\n\r\n", 400),
        failed("signed_length", kPost + "Content-Length: +5\r\n\r\nhello", 400),
        failed("huge_length", kPost + "Content-Length: 99999999999999999999\r\n\r\n", 400),
        failed("two_lengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400),
        failed("chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501),
        failed("unknown_expectation", kPost + "Expect: magic\r\nContent-Length: 1\r\n\r\nx", 417),
        failed("body_over_limit", kPost + "Content-Length: 1001\r\n\r\n", 413),
        failed("header_over_limit", kPost + "X: " + QByteArray(300, 'a') + "\r\n\r\n", 431),
        failed("endless_header", QByteArray(400, 'a'), 431)),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(UploadRequest, KeepsWhatTheRequestSays)
{
    UploadRequest request;
    ASSERT_EQ(
        request.feed(kPost + "Expect: 100-Continue\r\nContent-Length: 4\r\n\r\n"), State::Body);
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.target(), "/upload/screen.bmp");
    EXPECT_EQ(request.contentLength(), 4);
    EXPECT_TRUE(request.expectsContinue());
    EXPECT_EQ(request.feed("abcd"), State::Complete);
    // received counts body bytes only.
    EXPECT_EQ(request.received(), 4);
}

// 67108864 is 64 × 1024 × 1024 bytes; one byte more is refused with 413 as soon as the header
// ends.
TEST(UploadRequest, DefaultLimitsTakeSixtyFourMebibytes)
{
    UploadRequest atLimit;
    EXPECT_EQ(atLimit.feed(kPost + "Content-Length: 67108864\r\n\r\n"), State::Body);
    UploadRequest overLimit;
    EXPECT_EQ(overLimit.feed(kPost + "Content-Length: 67108865\r\n\r\n"), State::Failed);
    EXPECT_EQ(overLimit.status(), 413);
}

struct NameCase
{
    const char* name;
    const char* target;
    const char* fileName;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileName : public ::testing::TestWithParam<NameCase>
{ };

TEST_P(FileName, IsThePlainLastSegmentOrANumberedName)
{
    // 7 is the number used when no plain name can be taken, hence "upload-7".
    EXPECT_EQ(UploadRequest::fileNameFor(GetParam().target, 7), GetParam().fileName);
}

// The query and fragment are dropped and percent escapes are decoded before the checks, so an
// encoded dot-dot, slash or backslash is caught. Empty segments, hidden names, spaces and NUL all
// fall back to the numbered name.
INSTANTIATE_TEST_SUITE_P(UploadRequest, FileName,
    ::testing::Values(NameCase { "last_segment", "/upload/screen.bmp", "screen.bmp" },
        NameCase { "query_dropped", "/up/log-1.tar.gz?token=abc", "log-1.tar.gz" },
        NameCase { "fragment_dropped", "/up/a_b#frag", "a_b" },
        NameCase { "percent_decoded", "/up/sys%2Dstatus.txt", "sys-status.txt" },
        NameCase { "absolute_form", "http://127.0.0.1:8080/up/cfg.xml", "cfg.xml" },
        NameCase { "root", "/", "upload-7" }, NameCase { "trailing_slash", "/up/", "upload-7" },
        NameCase { "dot_dot", "/up/..", "upload-7" },
        NameCase { "encoded_dot_dot", "/up/%2e%2e", "upload-7" },
        NameCase { "encoded_slash", "/up/..%2f..%2fetc%2fpasswd", "upload-7" },
        NameCase { "encoded_backslash", "/up/..%5cx", "upload-7" },
        NameCase { "hidden_file", "/up/.bashrc", "upload-7" },
        NameCase { "space", "/up/a%20b", "upload-7" }, NameCase { "nul", "/up/a%00b", "upload-7" }),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

} // namespace
