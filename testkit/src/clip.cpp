#include "testkit/src/clip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <span>

#include "marlet/src/container.hpp"
#include "marlet/src/rewrite.hpp"
#include "testkit/src/scene.hpp"
#include "testkit/src/splitmix.hpp"

namespace testkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

constexpr std::array<std::uint8_t, 16> kVendorUuid = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                                      0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
// The XMP packet box that ISO media files carry at the top level.
constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                   0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
// Our own identifier for the preview box; nothing reads it.
constexpr std::array<std::uint8_t, 16> kPreviewUuid = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                                       0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};

// 2024-01-01 00:00:00 in seconds since 1904: fixed so builds are repeatable.
constexpr std::uint32_t kCreationTime = 3786912000u;
// Bytes at the start of the camera layout's mdat payload that no chunk owns.
constexpr std::uint32_t kLeadBytes = 8;
constexpr std::uint32_t kMdatLargeHeader = 16;

// Seeded filler bytes; `stream` keeps unrelated uses apart.
Bytes seeded_bytes(std::uint64_t seed, std::uint64_t stream, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(mix(seed ^ mix(stream * 0x100000000ull + i / 8)) >> (8 * (i % 8)));
  return out;
}

enum class Kind { video, audio, timecode, metadata };

struct TrackPlan {
  Kind kind = Kind::video;
  std::size_t audio_index = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint32_t> chunk_samples;  // per chunk
  std::vector<std::uint64_t> chunk_bytes;    // per chunk (not for video)
  std::uint64_t samples = 0;
};

struct Plan {
  ClipSpec spec;
  ImageParams image;
  bool camera = true;
  std::uint32_t groups = 0;
  std::uint32_t timecode_start = 0;
  std::vector<TrackPlan> tracks;        // video, audio..., timecode, metadata
};

// What the second serialisation of moov knows that the first does not.
struct Finals {
  std::vector<std::uint32_t> video_sizes;
  std::vector<std::vector<std::uint64_t>> chunk_offsets;  // per track
  std::array<Span, 3> ctbo{};                              // uuid, uuid[1], mdat
};

std::uint32_t group_frames(const Plan& plan, std::uint32_t g) {
  const std::uint64_t start = std::uint64_t{g} * plan.spec.chunk_frames;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.spec.chunk_frames, plan.spec.frames - start));
}

Plan make_plan(const ClipSpec& spec) {
  Plan plan;
  plan.spec = spec;
  plan.image = image_params(spec);
  plan.camera = !spec.plain_layout;
  plan.groups = (spec.frames + spec.chunk_frames - 1) / spec.chunk_frames;
  if (spec.timecode) plan.timecode_start = *timecode_frames(*spec.timecode, spec.fps.nominal, spec.drop_frame);

  TrackPlan video;
  for (std::uint32_t g = 0; g < plan.groups; ++g) video.chunk_samples.push_back(group_frames(plan, g));
  video.samples = spec.frames;
  plan.tracks.push_back(video);

  for (std::size_t a = 0; a < spec.audio.size(); ++a) {
    TrackPlan audio;
    audio.kind = Kind::audio;
    audio.audio_index = a;
    audio.channels = spec.audio[a];
    std::uint64_t start = 0;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      const std::uint64_t end = audio_frames_until(spec, std::uint64_t{g} * spec.chunk_frames + group_frames(plan, g));
      audio.chunk_samples.push_back(static_cast<std::uint32_t>(end - start));
      audio.chunk_bytes.push_back((end - start) * marlet::pcm_frame_bytes(audio.channels, spec.audio_bits));
      start = end;
    }
    audio.samples = start;
    plan.tracks.push_back(audio);
  }

  if (spec.timecode) {
    TrackPlan tc;
    tc.kind = Kind::timecode;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      // The camera writes one 4-byte sample per frame; the plain layout one
      // sample for the whole clip.
      const std::uint32_t n = plan.camera ? group_frames(plan, g) : (g == 0 ? 1 : 0);
      if (n == 0) break;
      tc.chunk_samples.push_back(n);
      tc.chunk_bytes.push_back(4ull * n);
      tc.samples += n;
    }
    plan.tracks.push_back(tc);
  }

  if (plan.camera) {
    TrackPlan meta;
    meta.kind = Kind::metadata;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      meta.chunk_samples.push_back(group_frames(plan, g));
      meta.chunk_bytes.push_back(std::uint64_t{kMetadataSampleSize} * group_frames(plan, g));
    }
    meta.samples = spec.frames;
    plan.tracks.push_back(meta);
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Small vendor payloads: plausible shapes, nothing reads their content.

// SOI, JFIF APP0, a baseline frame header of the given size and EOI: the
// marker skeleton of a JPEG, not a decodable picture.
Bytes jpeg_stub(std::uint16_t width, std::uint16_t height) {
  BoxWriter w;
  w.u16(0xFFD8);
  w.u16(0xFFE0);
  w.u16(16);
  w.text("JFIF");
  w.u8(0);
  w.u16(0x0101);
  w.u8(0);
  w.u16(1);
  w.u16(1);
  w.u16(0);
  w.u16(0xFFC0);
  w.u16(17);
  w.u8(8);
  w.u16(height);
  w.u16(width);
  w.u8(3);
  for (std::uint8_t c = 1; c <= 3; ++c) {
    w.u8(c);
    w.u8(c == 1 ? 0x22 : 0x11);
    w.u8(c == 1 ? 0 : 1);
  }
  w.u16(0xFFD9);
  return w.take();
}

// A big-endian TIFF block with one IFD of ASCII and SHORT entries.
struct TiffEntry {
  std::uint16_t tag;
  std::string ascii;          // type 2 when not empty
  std::uint16_t value = 0;    // type 3 otherwise
};

Bytes tiff_block(const std::vector<TiffEntry>& entries) {
  BoxWriter w;
  w.text("MM");
  w.u16(42);
  w.u32(8);
  w.u16(static_cast<std::uint16_t>(entries.size()));
  std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  Bytes data;
  for (const auto& e : entries) {
    w.u16(e.tag);
    if (!e.ascii.empty()) {
      const auto count = static_cast<std::uint32_t>(e.ascii.size() + 1);
      w.u16(2);
      w.u32(count);
      w.u32(data_at + static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), e.ascii.begin(), e.ascii.end());
      data.push_back(0);
      if (data.size() % 2) data.push_back(0);
    } else {
      w.u16(3);
      w.u32(1);
      w.u16(e.value);
      w.u16(0);
    }
  }
  w.u32(0);
  w.bytes(data);
  return w.take();
}

void write_vendor_uuid(BoxWriter& w, const Finals& finals) {
  w.begin("uuid");
  w.bytes(kVendorUuid);

  w.begin("CNCV");
  w.text(kCncvText);
  w.end();

  w.begin("CCTP");
  w.u32(0);
  w.u32(1);
  w.u32(1);
  w.begin("CCDT");
  w.u64(0x10);
  w.u32(0);
  w.u32(1);
  w.end();
  w.end();

  // Entries 1 and 2 point at the top-level uuid boxes, 3 at mdat, 4 is empty.
  w.begin("CTBO");
  w.u32(4);
  for (std::uint32_t k = 0; k < 3; ++k) {
    w.u32(k + 1);
    w.u64(finals.ctbo[k].offset);
    w.u64(finals.ctbo[k].size);
  }
  w.zeros(20);
  w.end();

  w.begin("free");
  w.zeros(16);
  w.end();

  const std::array<std::vector<TiffEntry>, 4> cmt = {{
      {{0x010F, "Canon"}, {0x0110, "Synthetic CRM"}, {0x0131, "crmkit"}, {0x0112, "", 1}},
      {{0x8827, "", 800}, {0x9209, "", 0}, {0xA402, "", 0}},
      {{0x0001, "", 0}, {0x0004, "", 0}},
      {{0x0000, "", 2}},
  }};
  for (std::size_t k = 0; k < cmt.size(); ++k) {
    w.begin(std::string("CMT") + static_cast<char>('1' + k));
    w.bytes(tiff_block(cmt[k]));
    w.end();
  }

  const Bytes thumb = jpeg_stub(160, 120);
  w.begin("THMB");
  w.u32(0);
  w.u16(160);
  w.u16(120);
  w.u32(static_cast<std::uint32_t>(thumb.size()));
  w.u16(1);
  w.u16(0);
  w.bytes(thumb);
  w.end();

  w.begin("CNOP");
  w.zeros(8);
  w.end();

  w.end();
}

Bytes xmp_uuid() {
  BoxWriter w;
  w.begin("uuid");
  w.bytes(kXmpUuid);
  w.text(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"crmkit\"/>"
      "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
  w.end();
  return w.take();
}

Bytes preview_uuid() {
  const Bytes jpeg = jpeg_stub(2048, 1080);
  BoxWriter w;
  w.begin("uuid");
  w.bytes(kPreviewUuid);
  w.u64(1);
  w.begin("PRVW");
  w.u32(0);
  w.u16(1);
  w.u16(2048);
  w.u16(1080);
  w.u16(1);
  w.u32(static_cast<std::uint32_t>(jpeg.size()));
  w.bytes(jpeg);
  w.end();
  w.end();
  return w.take();
}

Bytes ftyp() {
  BoxWriter w;
  w.begin("ftyp");
  w.text("crx ");
  w.u32(1);
  w.text("crx ");
  w.text("isom");
  w.end();
  return w.take();
}

// ---------------------------------------------------------------------------
// moov

constexpr std::array<std::uint32_t, 9> kIdentityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

std::uint64_t movie_duration(const Plan& plan) { return std::uint64_t{plan.spec.frames} * plan.spec.fps.delta; }

void write_mvhd(BoxWriter& w, const Plan& plan) {
  w.begin_full("mvhd", 0, 0);
  w.u32(kCreationTime);
  w.u32(kCreationTime);
  w.u32(plan.spec.fps.timescale);
  w.u32(static_cast<std::uint32_t>(movie_duration(plan)));
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  for (auto v : kIdentityMatrix) w.u32(v);
  w.zeros(24);  // preview, poster, selection and current times
  w.u32(static_cast<std::uint32_t>(plan.tracks.size() + 1));
  w.end();
}

void write_tkhd(BoxWriter& w, const Plan& plan, const TrackPlan& track, std::uint32_t id) {
  w.begin_full("tkhd", 0, track.kind == Kind::video || track.kind == Kind::audio ? 0x3 : 0x1);
  w.u32(kCreationTime);
  w.u32(kCreationTime);
  w.u32(id);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(movie_duration(plan)));
  w.zeros(8);
  w.u16(0);                                           // layer
  w.u16(track.kind == Kind::audio ? 1 : 0);           // alternate group
  w.u16(track.kind == Kind::audio ? 0x0100 : 0);      // volume
  w.u16(0);
  for (auto v : kIdentityMatrix) w.u32(v);
  const bool video = track.kind == Kind::video;
  w.u32(video ? plan.spec.width << 16 : 0);
  w.u32(video ? plan.spec.height << 16 : 0);
  w.end();
}

void write_mdhd(BoxWriter& w, const Plan& plan, std::uint32_t timescale, std::uint64_t duration) {
  if (plan.spec.mdhd_v1) {
    w.begin_full("mdhd", 1, 0);
    w.u64(kCreationTime);
    w.u64(kCreationTime);
    w.u32(timescale);
    w.u64(duration);
  } else {
    w.begin_full("mdhd", 0, 0);
    w.u32(kCreationTime);
    w.u32(kCreationTime);
    w.u32(timescale);
    w.u32(static_cast<std::uint32_t>(duration));
  }
  w.u16(0x55C4);  // language "und"
  w.u16(0);
  w.end();
}

void write_hdlr(BoxWriter& w, std::string_view subtype, std::string_view name) {
  w.begin_full("hdlr", 0, 0);
  w.text("mhlr");
  w.text(subtype);
  w.zeros(12);
  w.pascal(name, name.size() + 1);
  w.end();
}

void write_dinf(BoxWriter& w) {
  w.begin("dinf");
  w.begin_full("dref", 0, 0);
  w.u32(1);
  w.begin_full("url ", 0, 1);  // data in this file
  w.end();
  w.end();
  w.end();
}

void write_sample_entry_head(BoxWriter& w, std::string_view type) {
  w.begin(type);
  w.zeros(6);
  w.u16(1);  // data reference index
}

void write_craw_entry(BoxWriter& w, const Plan& plan) {
  const ClipSpec& s = plan.spec;
  write_sample_entry_head(w, "CRAW");
  w.u16(0);  // version
  w.u16(0);  // revision
  w.u32(0);  // vendor
  w.u32(0);  // temporal quality
  w.u32(0);  // spatial quality
  w.u16(static_cast<std::uint16_t>(s.width));
  w.u16(static_cast<std::uint16_t>(s.height));
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);
  w.pascal("Canon Cinema RAW Light", 32);
  w.u16(24);
  w.u16(0xFFFF);
  w.u32(0);  // four more bytes before the children

  w.begin("CMP1");
  w.bytes(cmp1_payload(plan.image));
  w.end();
  if (plan.camera) {
    // The picture area inside the coded frame.
    w.begin("CDI1");
    w.u32(0);
    w.begin_full("IAD1", 0, 0);
    w.u16(static_cast<std::uint16_t>(plan.image.f_width));
    w.u16(static_cast<std::uint16_t>(plan.image.f_height));
    w.u16(1);
    w.u16(0);
    for (int k = 0; k < 2; ++k) {
      // The picture sits in the middle of the coded frame.
      w.u16(static_cast<std::uint16_t>(s.margin / 2));
      w.u16(static_cast<std::uint16_t>(s.margin / 2));
      w.u16(static_cast<std::uint16_t>(s.margin / 2 + s.width - 1));
      w.u16(static_cast<std::uint16_t>(s.margin / 2 + s.height - 1));
    }
    w.end();
    w.end();
    w.begin("free");
    w.zeros(8);
    w.end();
  }
  w.end();
}

void write_audio_entry(BoxWriter& w, const Plan& plan, const TrackPlan& track) {
  write_sample_entry_head(w, plan.spec.audio_bits == 24 ? "in24" : "twos");
  w.u16(0);  // version 0 sound description
  w.u16(0);
  w.u32(0);
  w.u16(static_cast<std::uint16_t>(track.channels));
  w.u16(static_cast<std::uint16_t>(plan.spec.audio_bits));
  w.u16(0);  // compression id
  w.u16(0);  // packet size
  w.u32(plan.spec.audio_rate << 16);
  w.end();
}

void write_tmcd_entry(BoxWriter& w, const Plan& plan) {
  write_sample_entry_head(w, "tmcd");
  w.u32(0);
  w.u32((plan.spec.drop_frame ? 0x1u : 0u) | 0x2u);  // drop frame; wraps at 24 hours
  w.u32(plan.spec.fps.timescale);
  w.u32(plan.spec.fps.delta);
  w.u8(static_cast<std::uint8_t>(plan.spec.fps.nominal));
  w.u8(0);
  w.end();
}

void write_stts(BoxWriter& w, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  w.begin_full("stts", 0, 0);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (auto [count, delta] : entries) {
    w.u32(count);
    w.u32(delta);
  }
  w.end();
}

void write_stsc(BoxWriter& w, const std::vector<std::uint32_t>& chunk_samples) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (first chunk, samples)
  for (std::size_t i = 0; i < chunk_samples.size(); ++i)
    if (runs.empty() || runs.back().second != chunk_samples[i])
      runs.emplace_back(static_cast<std::uint32_t>(i + 1), chunk_samples[i]);
  w.begin_full("stsc", 0, 0);
  w.u32(static_cast<std::uint32_t>(runs.size()));
  for (auto [first, samples] : runs) {
    w.u32(first);
    w.u32(samples);
    w.u32(1);
  }
  w.end();
}

void write_stsz_constant(BoxWriter& w, std::uint32_t size, std::uint64_t count) {
  w.begin_full("stsz", 0, 0);
  w.u32(size);
  w.u32(static_cast<std::uint32_t>(count));
  w.end();
}

void write_chunk_offsets(BoxWriter& w, const Plan& plan, const std::vector<std::uint64_t>& offsets) {
  w.begin_full(plan.spec.co64 ? "co64" : "stco", 0, 0);
  w.u32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) {
    if (plan.spec.co64)
      w.u64(o);
    else
      w.u32(static_cast<std::uint32_t>(o));
  }
  w.end();
}

void write_trak(BoxWriter& w, const Plan& plan, const Finals& finals, std::size_t index) {
  const TrackPlan& track = plan.tracks[index];
  const ClipSpec& s = plan.spec;
  const auto id = static_cast<std::uint32_t>(index + 1);
  w.begin("trak");
  write_tkhd(w, plan, track, id);
  if (track.kind == Kind::video && s.timecode) {
    const auto tc = std::find_if(plan.tracks.begin(), plan.tracks.end(),
                                 [](const TrackPlan& t) { return t.kind == Kind::timecode; });
    w.begin("tref");
    w.begin("tmcd");
    w.u32(static_cast<std::uint32_t>(tc - plan.tracks.begin() + 1));
    w.end();
    w.end();
  }
  w.begin("mdia");
  const std::uint32_t timescale = track.kind == Kind::audio ? s.audio_rate : s.fps.timescale;
  const std::uint64_t duration = track.kind == Kind::audio ? track.samples : movie_duration(plan);
  write_mdhd(w, plan, timescale, duration);
  switch (track.kind) {
    case Kind::video: write_hdlr(w, "vide", "Video Media Handler"); break;
    case Kind::audio: write_hdlr(w, "soun", "Sound Media Handler"); break;
    case Kind::timecode: write_hdlr(w, "tmcd", "Time Code Media Handler"); break;
    case Kind::metadata: write_hdlr(w, "meta", "Timed Metadata Media Handler"); break;
  }
  w.begin("minf");
  switch (track.kind) {
    case Kind::video:
      w.begin_full("vmhd", 0, 1);
      w.u16(0x40);
      w.zeros(6);
      w.end();
      break;
    case Kind::audio:
      w.begin_full("smhd", 0, 0);
      w.u32(0);
      w.end();
      break;
    case Kind::timecode:
    case Kind::metadata:
      w.begin("gmhd");
      w.begin_full("gmin", 0, 0);
      w.u16(0x40);
      w.u16(0x8000);
      w.u16(0x8000);
      w.u16(0x8000);
      w.u32(0);
      w.end();
      if (track.kind == Kind::timecode) {
        w.begin("tmcd");
        w.begin_full("tcmi", 0, 0);
        w.u16(0);
        w.u16(0);
        w.u16(12);
        w.u16(0);
        w.zeros(6);
        w.u16(0xFFFF);
        w.u16(0xFFFF);
        w.u16(0xFFFF);
        w.pascal("Helvetica", 10);
        w.end();
        w.end();
      }
      w.end();
      break;
  }
  write_dinf(w);

  w.begin("stbl");
  w.begin_full("stsd", 0, 0);
  w.u32(1);
  switch (track.kind) {
    case Kind::video: write_craw_entry(w, plan); break;
    case Kind::audio: write_audio_entry(w, plan, track); break;
    case Kind::timecode: write_tmcd_entry(w, plan); break;
    case Kind::metadata:
      write_sample_entry_head(w, "CTMD");
      w.end();
      break;
  }
  w.end();

  switch (track.kind) {
    case Kind::video:
    case Kind::metadata:
      write_stts(w, s.frames ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{s.frames, s.fps.delta}}
                             : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
      break;
    case Kind::audio:
      write_stts(w, track.samples ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                        {static_cast<std::uint32_t>(track.samples), 1}}
                                  : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
      break;
    case Kind::timecode:
      if (track.samples == 0)
        write_stts(w, {});
      else if (plan.camera)
        write_stts(w, {{static_cast<std::uint32_t>(track.samples), s.fps.delta}});
      else
        write_stts(w, {{1, static_cast<std::uint32_t>(movie_duration(plan))}});
      break;
  }
  write_stsc(w, track.chunk_samples);
  switch (track.kind) {
    case Kind::video:
      if (s.video_constant_size) {
        write_stsz_constant(w, finals.video_sizes.empty() ? 0 : finals.video_sizes[0], s.frames);
      } else {
        w.begin_full("stsz", 0, 0);
        w.u32(0);
        w.u32(s.frames);
        for (auto size : finals.video_sizes) w.u32(size);
        w.end();
      }
      break;
    case Kind::audio: {
      // QuickTime's convention for uncompressed sound: one "sample" per PCM
      // frame with the constant size 1, whatever the frame's real bytes.
      const auto frame_bytes = static_cast<std::uint32_t>(marlet::pcm_frame_bytes(track.channels, s.audio_bits));
      write_stsz_constant(w, s.audio_true_sizes ? frame_bytes : 1, track.samples);
      break;
    }
    case Kind::timecode: write_stsz_constant(w, 4, track.samples); break;
    case Kind::metadata: write_stsz_constant(w, kMetadataSampleSize, track.samples); break;
  }
  write_chunk_offsets(w, plan, finals.chunk_offsets[index]);
  w.end();  // stbl
  w.end();  // minf
  w.end();  // mdia
  w.end();  // trak
}

BoxWriter write_moov(const Plan& plan, const Finals& finals) {
  BoxWriter w;
  w.begin("moov");
  if (plan.camera) write_vendor_uuid(w, finals);
  write_mvhd(w, plan);
  for (std::size_t t = 0; t < plan.tracks.size(); ++t) write_trak(w, plan, finals, t);
  w.end();
  return w;
}

// ---------------------------------------------------------------------------
// Chunk payloads other than video.

Bytes timecode_chunk(const Plan& plan, std::uint32_t first_sample, std::uint32_t samples) {
  BoxWriter w;
  for (std::uint32_t k = 0; k < samples; ++k) w.u32(plan.timecode_start + first_sample + k);
  return w.take();
}

Bytes metadata_sample(const Plan& plan, std::uint32_t frame) {
  BoxWriter w;
  w.u32(kMetadataSampleSize);
  w.u32(frame);
  w.bytes(seeded_bytes(plan.spec.seed, 0x4D455441ull << 20 | frame, kMetadataSampleSize - 8));
  return w.take();
}

// ---------------------------------------------------------------------------
// Output

class Sink {
 public:
  virtual ~Sink() = default;
  virtual marlet::Status write(std::span<const std::uint8_t> data) = 0;
  virtual marlet::Status patch(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  std::uint64_t position() const { return position_; }

 protected:
  std::uint64_t position_ = 0;
};

class VectorSink final : public Sink {
 public:
  marlet::Status write(std::span<const std::uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    position_ += data.size();
    return {};
  }
  marlet::Status patch(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Buffers appends; a patch flushes first, then writes in place. The
// rewriter's writer does exactly that.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : writer_(fd) {}
  marlet::Status write(std::span<const std::uint8_t> data) override {
    position_ += data.size();
    return writer_.write(data);
  }
  marlet::Status patch(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return writer_.patch(offset, data);
  }
  marlet::Status flush() { return writer_.flush(); }

 private:
  marlet::rewrite::Writer writer_;
};

// Adds a serialised top-level box's spans at `offset` under the name `name`.
void add_spans(ClipMap& map, const BoxWriter& w, std::uint64_t offset, const std::string& name) {
  for (BoxSpan span : w.spans()) {
    const auto slash = span.path.find('/');
    span.path = slash == std::string::npos ? name : name + span.path.substr(slash);
    span.offset += offset;
    map.boxes.push_back(std::move(span));
  }
}

marlet::Result<ClipMap> emit_clip(const ClipSpec& spec, FrameSource frames, Sink& out) {
  MARLET_TRY(validate(spec));
  const Plan plan = make_plan(spec);
  if (!frames) frames = kit_frames(spec);
  const bool camera = plan.camera;
  const std::uint32_t mdat_header = camera ? kMdatLargeHeader : 8;

  Finals finals;
  finals.video_sizes.assign(spec.frames, 0);
  for (const auto& t : plan.tracks) finals.chunk_offsets.emplace_back(t.chunk_samples.size(), 0);
  const std::uint64_t moov_size = write_moov(plan, finals).size();

  ClipMap map;
  map.audio_chunks.resize(spec.audio.size());
  const Bytes ftyp_bytes = ftyp();
  const Bytes uuid_boxes[2] = {camera ? xmp_uuid() : Bytes{}, camera ? preview_uuid() : Bytes{}};

  auto put = [&](const Bytes& bytes, const std::string& name) -> marlet::Status {
    if (bytes.empty()) return {};
    map.boxes.push_back(BoxSpan{name, name.substr(0, 4), out.position(), bytes.size(), 8});
    return out.write(bytes);
  };
  auto put_uuids = [&]() -> marlet::Status {
    if (!camera) return {};
    // Their children are not listed: the kit treats them as opaque.
    for (int k = 0; k < 2; ++k) {
      finals.ctbo[k] = Span{out.position(), uuid_boxes[k].size()};
      MARLET_TRY(put(uuid_boxes[k], k == 0 ? "uuid" : "uuid[1]"));
    }
    return {};
  };
  auto put_free = [&]() -> marlet::Status {
    if (!camera) return {};
    // Pads so that the mdat payload starts on the alignment boundary.
    std::uint64_t size = 8;
    if (spec.mdat_align) {
      const std::uint64_t end = out.position() + size + mdat_header;
      size += (spec.mdat_align - end % spec.mdat_align) % spec.mdat_align;
    }
    Bytes box(size, 0);
    put_u32(box, 0, static_cast<std::uint32_t>(size));
    std::copy_n("free", 4, box.begin() + 4);
    return put(box, "free");
  };

  MARLET_TRY(put(ftyp_bytes, "ftyp"));
  std::uint64_t moov_offset = 0;
  if (!spec.moov_last) {
    moov_offset = out.position();
    MARLET_TRY(out.write(Bytes(moov_size, 0)));  // written for real once the tables are known
    MARLET_TRY(put_uuids());
  }
  MARLET_TRY(put_free());

  // mdat, its size patched at the end.
  const std::uint64_t mdat_offset = out.position();
  {
    BoxWriter w;
    w.begin("mdat", mdat_header == 16);
    w.end();
    MARLET_TRY(out.write(w.data()));
  }
  if (camera) MARLET_TRY(out.write(seeded_bytes(spec.seed, 0x4C454144, kLeadBytes)));

  std::vector<std::uint64_t> pcm_start(spec.audio.size(), 0);
  std::uint32_t tc_sample = 0;
  for (std::uint32_t g = 0; g < plan.groups; ++g) {
    for (std::size_t t = 0; t < plan.tracks.size(); ++t) {
      const TrackPlan& track = plan.tracks[t];
      if (g >= track.chunk_samples.size()) continue;
      const Span chunk_start{out.position(), 0};
      finals.chunk_offsets[t][g] = chunk_start.offset;
      switch (track.kind) {
        case Kind::video: {
          const std::uint32_t first = g * spec.chunk_frames;
          for (std::uint32_t i = first; i < first + track.chunk_samples[g]; ++i) {
            const Bytes sample = MARLET_TRY(frames(i));
            if (sample.size() > kU32Max) return marlet::fail("frame {}: sample of {} bytes exceeds 4 GB", i, sample.size());
            map.video_samples.push_back(Span{out.position(), sample.size()});
            finals.video_sizes[i] = static_cast<std::uint32_t>(sample.size());
            MARLET_TRY(out.write(sample));
          }
          map.video_chunks.push_back(Span{chunk_start.offset, out.position() - chunk_start.offset});
          break;
        }
        case Kind::audio: {
          const Bytes pcm = audio_pcm(spec, track.audio_index, pcm_start[track.audio_index], track.chunk_samples[g]);
          pcm_start[track.audio_index] += track.chunk_samples[g];
          map.audio_chunks[track.audio_index].push_back(Span{chunk_start.offset, pcm.size()});
          MARLET_TRY(out.write(pcm));
          break;
        }
        case Kind::timecode: {
          const Bytes tc = timecode_chunk(plan, tc_sample, track.chunk_samples[g]);
          tc_sample += track.chunk_samples[g];
          map.timecode_chunks.push_back(Span{chunk_start.offset, tc.size()});
          MARLET_TRY(out.write(tc));
          break;
        }
        case Kind::metadata: {
          const std::uint32_t first = g * spec.chunk_frames;
          for (std::uint32_t i = first; i < first + track.chunk_samples[g]; ++i)
            MARLET_TRY(out.write(metadata_sample(plan, i)));
          map.metadata_chunks.push_back(Span{chunk_start.offset, out.position() - chunk_start.offset});
          break;
        }
      }
    }
  }

  const std::uint64_t mdat_size = out.position() - mdat_offset;
  {
    Bytes field(8);
    if (mdat_header == 16) {
      put_u64(field, 0, mdat_size);
      MARLET_TRY(out.patch(mdat_offset + 8, field));
    } else {
      if (mdat_size > kU32Max) return marlet::fail("mdat of {} bytes needs a 64-bit size; drop --plain-layout", mdat_size);
      put_u32(field, 0, static_cast<std::uint32_t>(mdat_size));
      MARLET_TRY(out.patch(mdat_offset, std::span(field).first(4)));
    }
  }
  map.boxes.push_back(BoxSpan{"mdat", "mdat", mdat_offset, mdat_size, mdat_header});
  finals.ctbo[2] = Span{mdat_offset, mdat_size};

  if (spec.moov_last) {
    moov_offset = out.position();
    // The uuid boxes follow moov; their offsets go into its CTBO table.
    finals.ctbo[0] = Span{moov_offset + moov_size, uuid_boxes[0].size()};
    finals.ctbo[1] = Span{moov_offset + moov_size + uuid_boxes[0].size(), uuid_boxes[1].size()};
  }

  if (spec.video_constant_size &&
      std::adjacent_find(finals.video_sizes.begin(), finals.video_sizes.end(), std::not_equal_to<>()) !=
          finals.video_sizes.end())
    return marlet::fail("frames differ in size, so the video stsz cannot be constant");
  if (!spec.co64) {
    for (const auto& offsets : finals.chunk_offsets)
      for (auto o : offsets)
        if (o > kU32Max) return marlet::fail("chunk offset {} does not fit a 32-bit stco table; use --co64", o);
  }

  const BoxWriter moov = write_moov(plan, finals);
  if (moov.size() != moov_size) return marlet::fail("internal: moov changed size from {} to {}", moov_size, moov.size());
  add_spans(map, moov, moov_offset, "moov");
  if (spec.moov_last) {
    MARLET_TRY(out.write(moov.data()));
    MARLET_TRY(put_uuids());
  } else {
    MARLET_TRY(out.patch(moov_offset, moov.data()));
  }

  map.file_size = out.position();
  std::stable_sort(map.boxes.begin(), map.boxes.end(),
                   [](const BoxSpan& a, const BoxSpan& b) { return a.offset < b.offset; });
  return map;
}

}  // namespace

const BoxSpan* ClipMap::box(std::string_view path) const {
  for (const auto& b : boxes)
    if (b.path == path) return &b;
  return nullptr;
}

marlet::Status validate(const ClipSpec& s) {
  auto in = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; };
  if (!in(s.width, 1, 65535) || !in(s.height, 1, 65535)) return marlet::fail("width and height must be 1..65535");
  if (s.margin > 4096) return marlet::fail("margin must be 0..4096");
  if (std::uint64_t{s.width} + s.margin > 65535 || std::uint64_t{s.height} + s.margin > 65535)
    return marlet::fail("the frame (display size plus the margin) must stay within 65535");
  if (s.frames > 1'000'000) return marlet::fail("frames must be 0..1000000");
  if (!in(s.levels, 1, 3)) return marlet::fail("levels must be 1..3");
  if (!in(s.bits, 1, 16)) return marlet::fail("bits must be 1..16");
  if (s.median_bits && !in(*s.median_bits, 1, 16)) return marlet::fail("median bits must be 1..16");
  if (s.cfa > 3) return marlet::fail("cfa must be 0..3");
  if (s.crx_version > 0xFFFF) return marlet::fail("the CRX version is a 16-bit field");
  if (!in(s.fps.timescale, 1, 1'000'000) || !in(s.fps.delta, 1, 1'000'000) || !in(s.fps.nominal, 1, 255))
    return marlet::fail("bad frame rate {}/{} (nominal {})", s.fps.timescale, s.fps.delta, s.fps.nominal);
  if (std::uint64_t{s.frames} * s.fps.delta > kU32Max) return marlet::fail("clip too long for 32-bit durations");
  if (s.timecode) MARLET_TRY(timecode_frames(*s.timecode, s.fps.nominal, s.drop_frame));
  if (s.audio.size() > 16) return marlet::fail("at most 16 audio tracks");
  for (auto ch : s.audio)
    if (!in(ch, 1, 64)) return marlet::fail("an audio track has 1..64 channels");
  if (s.audio_bits != 16 && s.audio_bits != 24) return marlet::fail("audio bits must be 16 or 24");
  if (!in(s.audio_rate, 8000, 65535)) return marlet::fail("audio rate must be 8000..65535");
  if (s.extra_bytes > 65535) return marlet::fail("extra bytes must be 0..65535");
  if (s.header_tail > 65535) return marlet::fail("header tail must be 0..65535");
  if (!in(s.chunk_frames, 1, 1000)) return marlet::fail("chunk frames must be 1..1000");
  if (s.mdat_align > (1ull << 30)) return marlet::fail("mdat alignment must be at most 1 GiB");
  // Sample counts of the audio tables are 32-bit.
  if (!s.audio.empty() && audio_frames_until(s, s.frames) > kU32Max) return marlet::fail("audio too long for its tables");
  return {};
}

ImageParams image_params(const ClipSpec& s) {
  ImageParams image;
  image.version = s.crx_version;
  image.f_width = s.width + s.margin;
  image.f_height = s.height + s.margin;
  image.n_bits = s.bits;
  image.cfa_layout = s.cfa;
  image.levels = s.levels;
  image.median_bits = s.median_bits.value_or(s.bits);
  image.extended = !s.short_cmp1;
  image.header_tail = s.header_tail;
  return image;
}

FrameSource blank_frames(const ClipSpec& spec) {
  const ImageParams image = image_params(spec);
  FrameParts parts = blank_frame(image);
  parts.extra = seeded_bytes(spec.seed, 0x4558545241, spec.extra_bytes);
  parts.header_tail = seeded_bytes(spec.seed, 0x5441494C, spec.header_tail);
  parts.partial = {spec.partial, spec.partial, false, false};
  auto frame = std::make_shared<marlet::Result<Bytes>>(assemble_frame(image, parts));
  return [frame](std::uint32_t) { return *frame; };
}

FrameSource scene_frames(const ClipSpec& spec) {
  const ImageParams image = image_params(spec);
  const bool lossless = spec.content == FrameContent::lossless;
  const auto quant = lossless ? unit_quantizers(image.levels) : camera_quantizers(image.levels);
  const Bytes extra = seeded_bytes(spec.seed, 0x4558545241, spec.extra_bytes);
  const Bytes tail = seeded_bytes(spec.seed, 0x5441494C, spec.header_tail);
  const std::array<bool, 4> partial = {spec.partial, spec.partial, false, false};
  const std::uint64_t seed = spec.seed;
  return [=](std::uint32_t i) -> marlet::Result<Bytes> {
    FrameParts parts = MARLET_TRY(scene_frame(image, seed, i, quant, partial));
    parts.extra = extra;
    parts.header_tail = tail;
    return assemble_frame(image, parts);
  };
}

FrameSource kit_frames(const ClipSpec& spec) {
  return spec.content == FrameContent::blank ? blank_frames(spec) : scene_frames(spec);
}

std::uint64_t audio_frames_until(const ClipSpec& spec, std::uint64_t frames) {
  return frames * spec.audio_rate * spec.fps.delta / spec.fps.timescale;
}

std::vector<std::uint8_t> audio_pcm(const ClipSpec& spec, std::size_t track, std::uint64_t first, std::uint64_t count) {
  const std::uint32_t channels = track < spec.audio.size() ? spec.audio[track] : 1;
  const bool wide = spec.audio_bits == 24;
  const double full = wide ? 8388607.0 : 32767.0;
  const double amplitude = 0.03 * full;      // about -30 dBFS
  const std::int64_t noise = wide ? 16 * 256 : 16;
  Bytes out;
  out.reserve(count * marlet::pcm_frame_bytes(channels, spec.audio_bits));
  for (std::uint64_t n = first; n < first + count; ++n) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint64_t freq = 440 + 220 * track + 55 * c;
      // Reduce the phase in integers so long clips keep a clean tone.
      const double phase = 2.0 * std::numbers::pi * static_cast<double>((n * freq) % spec.audio_rate) / spec.audio_rate;
      const std::uint64_t r = mix(spec.seed ^ mix((std::uint64_t{track} << 48) ^ (std::uint64_t{c} << 40) ^ n));
      const auto jitter = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(2 * noise + 1)) - noise;
      const auto v = static_cast<std::int32_t>(std::lround(amplitude * std::sin(phase)) + jitter);
      const auto u = static_cast<std::uint32_t>(v);
      if (wide) out.push_back(static_cast<std::uint8_t>(u >> 16));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u));
    }
  }
  return out;
}

marlet::Result<BuiltClip> build_clip(const ClipSpec& spec, FrameSource frames) {
  VectorSink sink;
  ClipMap map = MARLET_TRY(emit_clip(spec, std::move(frames), sink));
  return BuiltClip{sink.take(), std::move(map)};
}

marlet::Result<ClipMap> write_clip(const std::string& path, const ClipSpec& spec, FrameSource frames) {
  MARLET_TRY(validate(spec));
  std::string temp = path + ".crmkit-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return marlet::fail("cannot create {}: {}", temp, marlet::system_error_text(errno));
  auto failed = [&](marlet::Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  FileSink sink(fd);
  auto map = emit_clip(spec, std::move(frames), sink);
  if (!map) return failed(map.error());
  if (auto flushed = sink.flush(); !flushed) return failed(flushed.error());
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return failed(marlet::Error::io(errno));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(marlet::Error::io(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return marlet::fail("cannot rename {} to {}: {}", temp, path, marlet::system_error_text(err));
  }
  return map;
}

marlet::Result<std::vector<std::uint8_t>> header_seed(const ClipSpec& spec, FrameSource frames) {
  MARLET_TRY(validate(spec));
  if (!frames) frames = kit_frames(spec);
  const Bytes cmp1 = cmp1_payload(image_params(spec));
  const Bytes frame = MARLET_TRY(frames(0));
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(cmp1.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(cmp1.size()));
  out.insert(out.end(), cmp1.begin(), cmp1.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace testkit
