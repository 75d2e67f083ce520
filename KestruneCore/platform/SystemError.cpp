/*
 * Converts strerror's text from the local 8-bit encoding to a QString.
 */
#include "KestruneCore/platform/SystemError.h"

#include <cstring>

namespace kestrune {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace kestrune
