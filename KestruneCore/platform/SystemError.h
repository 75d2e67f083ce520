// The text of an errno value, in the user's locale as the C library gives it.
#pragma once

#include <QString>

namespace kestrune {

QString systemError(int error);

}  // namespace kestrune
