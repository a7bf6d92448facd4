#include "actions/diagnosticoptions.h"

#include <QStringList>
#include <QVector>

namespace {

struct Option
{
    QChar letter;
    bool takesValue;
    bool fraction; // the value may have a decimal part
    double min;
    double max;
};

const QVector<Option>& optionsOf(DiagnosticOptions::Tool tool)
{
    static const QVector<Option> ping {
        { QLatin1Char('c'), true, false, 1, 86400 },
        { QLatin1Char('w'), true, false, 1, 86400 },
        { QLatin1Char('W'), true, false, 1, 60 },
        { QLatin1Char('s'), true, false, 0, 65507 },
        { QLatin1Char('t'), true, false, 1, 255 },
        { QLatin1Char('i'), true, true, 0.2, 3600 },
        { QLatin1Char('n'), false, false, 0, 0 },
        { QLatin1Char('q'), false, false, 0, 0 },
    };
    static const QVector<Option> traceroute {
        { QLatin1Char('q'), true, false, 1, 10 },
        { QLatin1Char('m'), true, false, 1, 255 },
        { QLatin1Char('w'), true, true, 0.1, 60 },
        { QLatin1Char('n'), false, false, 0, 0 },
    };
    return tool == DiagnosticOptions::Tool::Ping ? ping : traceroute;
}

const Option* find(DiagnosticOptions::Tool tool, QChar letter)
{
    for (const Option& option : optionsOf(tool)) {
        if (option.letter == letter)
            return &option;
    }
    return nullptr;
}

// Digits, with at most one "." between digits when a fraction is allowed.
bool isNumber(const QString& text, bool fraction)
{
    int dots = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('.') && fraction && i > 0 && i + 1 < text.size() && ++dots == 1)
            continue;
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty() && text.size() <= 12;
}

bool inBounds(const Option& option, const QString& value)
{
    if (!isNumber(value, option.fraction))
        return false;
    const double number = value.toDouble();
    return number >= option.min && number <= option.max;
}

} // namespace

bool DiagnosticOptions::check(Tool tool, const QString& args, QString* why)
{
    const QStringList tokens = args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (args.contains(QRegExp(QStringLiteral("[^ 0-9A-Za-z.-]")))) {
        *why = QStringLiteral("characters other than options and numbers");
        return false;
    }
    for (int i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens.at(i);
        const Option* option = token.size() >= 2 && token.at(0) == QLatin1Char('-')
            ? find(tool, token.at(1))
            : nullptr;
        if (!option) {
            *why = QStringLiteral("\"%1\" is not an allowed option").arg(token);
            return false;
        }
        if (!option->takesValue) {
            if (token.size() != 2) {
                *why = QStringLiteral("\"%1\" is not an allowed option").arg(token);
                return false;
            }
            continue;
        }
        QString value = token.mid(2);
        if (value.isEmpty() && i + 1 < tokens.size())
            value = tokens.at(++i);
        if (!inBounds(*option, value)) {
            *why = QStringLiteral("-%1 takes a number from %2 to %3, not \"%4\"")
                       .arg(option->letter)
                       .arg(option->min)
                       .arg(option->max)
                       .arg(value);
            return false;
        }
    }
    return true;
}
