// The clip formats the application knows; a clip's codec picks its curves and
// the codec of its parameters JSON.
#pragma once

#include <QString>

#include "KestruneCore/settings/RawEnum.h"

namespace kestrune {

enum class ClipCodec { nraw, r3dNE, crm };

template <>
struct EnumCases<ClipCodec> {
  static constexpr std::array values{ClipCodec::nraw, ClipCodec::r3dNE, ClipCodec::crm};
};

// "NRAW", "NR3D", "CRM": the engine's probe codec text.
QString rawValue(ClipCodec codec);
// "N-RAW", "R3D NE", "CRM".
QString displayName(ClipCodec codec);

}  // namespace kestrune
