#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// The form in which outside input (a frame, a payload, a message name, an argument, a URL)
// appears in a log line: up to kLogExcerptChars characters of it, and when it is longer, its full
// size after the cut. A frame can be a megabyte; a log line stays short whatever is sent.
//
// Control characters are written as escapes ("\n", "\r", "\t", "\x1b", "\u2028"), so outside
// text can never end the line it is in and start one of its own, nor reach a terminal as a
// control sequence.
namespace orv {

constexpr int kLogExcerptChars = 256;

QString excerpt(const QString& text);
QString excerpt(const QByteArray& bytes);
QString excerpt(const std::string& bytes);

} // namespace orv
