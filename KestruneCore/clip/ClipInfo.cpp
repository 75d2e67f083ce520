#include "KestruneCore/clip/ClipInfo.h"

namespace kestrune {

double ClipInfo::bitsPerPixel() const {
  const double pixels =
      static_cast<double>(frames) * static_cast<double>(width) * static_cast<double>(height);
  if (!(pixels > 0)) return 0;
  return static_cast<double>(codestreamBytes) * 8.0 / pixels;
}

}  // namespace kestrune
