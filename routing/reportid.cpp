/*
 * Each call seeds a fresh generator and returns its first output as decimal text.
 */
#include "routing/reportid.h"

#include <random>

QString ReportId::draw()
{
    std::random_device device("default");
    std::mt19937 generator(device());
    return QString::number(quint32(generator()));
}
