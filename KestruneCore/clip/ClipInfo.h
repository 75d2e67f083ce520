// What the engine's probe tells about one clip.
#pragma once

#include <QtGlobal>

#include "KestruneCore/clip/ClipCodec.h"

namespace kestrune {

struct ClipInfo {
  quint32 width = 0;
  quint32 height = 0;
  quint32 frames = 0;
  double fps = 0;  // 0 when the clip or the engine does not tell
  quint64 fileBytes = 0;
  quint64 videoBytes = 0;
  quint64 codestreamBytes = 0;  // the coded image data inside the video samples
  ClipCodec codec = ClipCodec::crm;
  qint64 audioTracks = 0;

  // The source's coded bits per pixel: codestream bits over frames × width ×
  // height, 0 when that product is 0.
  double bitsPerPixel() const;

  friend bool operator==(const ClipInfo&, const ClipInfo&) = default;
};

}  // namespace kestrune
