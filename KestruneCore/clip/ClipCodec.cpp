#include "KestruneCore/clip/ClipCodec.h"

namespace kestrune {

QString rawValue(ClipCodec codec) {
  switch (codec) {
    case ClipCodec::nraw: return QStringLiteral("NRAW");
    case ClipCodec::r3dNE: return QStringLiteral("NR3D");
    case ClipCodec::crm: return QStringLiteral("CRM");
  }
  return {};
}

QString displayName(ClipCodec codec) {
  switch (codec) {
    case ClipCodec::nraw: return QStringLiteral("N-RAW");
    case ClipCodec::r3dNE: return QStringLiteral("R3D NE");
    case ClipCodec::crm: return QStringLiteral("CRM");
  }
  return {};
}

}  // namespace kestrune
