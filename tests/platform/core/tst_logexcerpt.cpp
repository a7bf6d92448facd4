/*
 * Checks orv::excerpt, which shortens text for log lines to kLogExcerptChars characters plus a
 * note of the full size. It also escapes line breaks and control characters so outside text stays
 * on one log line. QString input is counted in characters, QByteArray and std::string input in
 * bytes.
 */
#include "platform/core/logexcerpt.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

struct ExcerptCase
{
    const char* name;
    QString text;
    QString expected;
};
ORV_PRINTS_NAME(ExcerptCase)

QString repeated(int n, char c)
{
    // n copies of c, for building texts around the limit.
    return QString(n, QLatin1Char(c));
}

class Excerpt : public ::testing::TestWithParam<ExcerptCase>
{ };

// In the surrogate case there are 255 a's, two units and b, 258 in all; a cut at 256 would split
// the pair, so it stops after the a's. In the newline case the cut takes the first 256 input
// characters, the newline and 255 a's, before escaping.
TEST_P(Excerpt, CutsLongTextAndGivesItsFullSize)
{
    EXPECT_EQ(orv::excerpt(GetParam().text), GetParam().expected);
}

// The one_over case fixes the limit: one character over gives 257 in all, so kLogExcerptChars is
// 256.
INSTANTIATE_TEST_SUITE_P(LogExcerpt, Excerpt,
    ::testing::Values(ExcerptCase { "empty", QString(), QString() },
        ExcerptCase { "short_unchanged", "illegal", "illegal" },
        ExcerptCase { "at_the_limit_unchanged", repeated(orv::kLogExcerptChars, 'a'),
            repeated(orv::kLogExcerptChars, 'a') },
        ExcerptCase { "one_over_is_cut", repeated(orv::kLogExcerptChars + 1, 'a'),
            repeated(orv::kLogExcerptChars, 'a') + "...[cut; 257 characters in all]" },
        ExcerptCase { "a_megabyte_frame", repeated(1 << 20, 'x'),
            repeated(orv::kLogExcerptChars, 'x') + "...[cut; 1048576 characters in all]" },
        // Never half a character: the pair that the cut would split goes whole.
        ExcerptCase { "surrogate_pair_at_the_cut",
            repeated(orv::kLogExcerptChars - 1, 'a') + QString::fromUtf8("\xf0\x9f\x98\x80") + "b",
            repeated(orv::kLogExcerptChars - 1, 'a') + "...[cut; 258 characters in all]" },
        // Outside text never ends its line or starts one of its own.
        ExcerptCase { "newline_and_return", "a\nb\r\nc", "a\\nb\\r\\nc" },
        ExcerptCase { "forged_line", "x\n2026-12-13 10:00:00.000 <emerg> forged",
            "x\\n2026-12-13 10:00:00.000 <emerg> forged" },
        ExcerptCase { "terminal_escape_tab_nul_del",
            QString::fromUtf8("\x1b[31mred\t\x7f") + QChar(0) + "z", "\\x1b[31mred\\t\\x7f\\x00z" },
        ExcerptCase { "unicode_line_separators",
            QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + QChar(0x85) + "c",
            "a\\u2028b\\u2029\\x85c" },
        ExcerptCase { "newline_in_a_cut_text", "\n" + repeated(orv::kLogExcerptChars, 'a'),
            "\\n" + repeated(orv::kLogExcerptChars - 1, 'a') + "...[cut; 257 characters in all]" }),
    [](const auto& info) { return std::string(info.param.name); });

// Byte input reports bytes in the note; std::string gives the same result as QByteArray.
TEST(LogExcerpt, BytesAreCutByByteCount)
{
    EXPECT_EQ(orv::excerpt(QByteArray("abc")), QString("abc"));
    const QByteArray frame(5000, 'z');
    EXPECT_EQ(
        orv::excerpt(frame), QString(orv::kLogExcerptChars, 'z') + "...[cut; 5000 bytes in all]");
    EXPECT_EQ(orv::excerpt(std::string(frame.constData(), 5000)), orv::excerpt(frame));
    EXPECT_EQ(orv::excerpt(QByteArray("a\nb")), QString("a\\nb"));
}

} // namespace
