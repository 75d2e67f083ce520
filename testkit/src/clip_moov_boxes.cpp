// moov: the movie header and every track with its sample tables.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "marlet/src/container.hpp"
#include "testkit/src/clip_boxes.hpp"

namespace testkit::detail {
namespace {

// Each 0x00010000 on the diagonal is 1.0 in 16.16 fixed point, and the last entry is 1.0 in 2.30,
// the form movie and track headers use. Both mvhd and tkhd write this matrix.
constexpr std::array<std::uint32_t, 9> kIdentityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Times are fixed, and the duration is frames times delta in the frame-rate timescale, so mvhd and
// every non-audio mdhd agree; for example, 3 frames at delta 1001 give 3003.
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
  // This is the next free track ID. write_trak numbers tracks index + 1, so with four tracks this
  // writes 5.
  w.u32(static_cast<std::uint32_t>(plan.tracks.size() + 1));
  w.end();
}

void write_tkhd(BoxWriter& w, const Plan& plan, const TrackPlan& track, std::uint32_t id) {
  // Flag 0x1 marks a track enabled and 0x2 marks it in the movie; timecode and metadata tracks get
  // only the first.
  w.begin_full("tkhd", 0, track.kind == Kind::video || track.kind == Kind::audio ? 0x3 : 0x1);
  w.u32(kCreationTime);
  w.u32(kCreationTime);
  w.u32(id);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(movie_duration(plan)));
  w.zeros(8);
  w.u16(0);                                       // layer
  // Audio tracks share alternate group 1 and get full volume; other tracks stay in group 0 and
  // silent.
  w.u16(track.kind == Kind::audio ? 1 : 0);       // alternate group
  w.u16(track.kind == Kind::audio ? 0x0100 : 0);  // volume
  w.u16(0);
  for (auto v : kIdentityMatrix) w.u32(v);
  const bool video = track.kind == Kind::video;
  // Only video carries a size, in 16.16 fixed point; for example, width 64 becomes 0x00400000.
  w.u32(video ? plan.spec.width << 16 : 0);
  w.u32(video ? plan.spec.height << 16 : 0);
  w.end();
}

// Version 1 widens both times and the duration to 64 bits; version 0 keeps only the low 32 bits of
// the duration.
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
  // The field is one byte longer than the name, which leaves room for a length-prefixed string
  // with no padding.
  w.pascal(name, name.size() + 1);
  w.end();
}

void write_dinf(BoxWriter& w) {
  w.begin("dinf");
  w.begin_full("dref", 0, 0);
  // There is one data reference, and every sample entry points at it through its data reference
  // index of 1.
  w.u32(1);
  w.begin_full("url ", 0, 1);  // data in this file
  w.end();
  w.end();
  w.end();
}

// Opens the entry box and writes the common 16-byte prefix but leaves the box open. Each caller
// appends its own fields and must close the box with end().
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
  // The coded picture size, cut to 16 bits.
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
  // Only the camera layout adds CDI1 and a trailing free box, so a plain clip's CRAW holds CMP1
  // alone.
  if (plan.camera) {
    // The picture area inside the coded frame.
    w.begin("CDI1");
    w.u32(0);
    w.begin_full("IAD1", 0, 0);
    w.u16(static_cast<std::uint16_t>(plan.image.f_width));
    w.u16(static_cast<std::uint16_t>(plan.image.f_height));
    w.u16(1);
    w.u16(0);
    // The same rectangle is written twice. Its corners are inclusive: with margin 16, width 64 and
    // height 32 it runs from (8, 8) to (71, 39).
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
  // 24-bit samples use the in24 format; any other depth uses twos.
  write_sample_entry_head(w, plan.spec.audio_bits == 24 ? "in24" : "twos");
  w.u16(0);  // version 0 sound description
  w.u16(0);
  w.u32(0);
  w.u16(static_cast<std::uint16_t>(track.channels));
  w.u16(static_cast<std::uint16_t>(plan.spec.audio_bits));
  w.u16(0);  // compression id
  w.u16(0);  // packet size
  // The rate in 16.16 fixed point; for example, 48000 becomes 48000 << 16.
  w.u32(plan.spec.audio_rate << 16);
  w.end();
}

void write_tmcd_entry(BoxWriter& w, const Plan& plan) {
  write_sample_entry_head(w, "tmcd");
  w.u32(0);
  w.u32((plan.spec.drop_frame ? 0x1u : 0u) | 0x2u);  // drop frame; wraps at 24 hours
  // Timescale, frame duration and nominal frames per second repeat the video rate, so the timecode
  // counter is read in video frames.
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

// Collapses per-chunk sample counts into runs that start where the count changes, numbering chunks
// from 1. For example, {10, 10, 5} gives (1, 10) and (3, 5), and an empty list writes no entries.
// The third field is description index 1, the single stsd entry.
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

// A nonzero size means no per-sample table follows. The count is cut to 32 bits.
void write_stsz_constant(BoxWriter& w, std::uint32_t size, std::uint64_t count) {
  w.begin_full("stsz", 0, 0);
  w.u32(size);
  w.u32(static_cast<std::uint32_t>(count));
  w.end();
}

// Offsets come from Finals. With stco each offset is cut to 32 bits and the box is 4 bytes smaller
// per chunk than co64.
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

// The video track's reference to the timecode track.
void write_tref(BoxWriter& w, const Plan& plan) {
  // Track IDs are position + 1, so this names the first timecode track. write_trak calls this only
  // when the spec has a timecode, and in that case make_plan always adds a timecode track.
  const auto tc =
      std::find_if(plan.tracks.begin(), plan.tracks.end(), [](const TrackPlan& t) { return t.kind == Kind::timecode; });
  w.begin("tref");
  w.begin("tmcd");
  w.u32(static_cast<std::uint32_t>(tc - plan.tracks.begin() + 1));
  w.end();
  w.end();
}

void write_track_hdlr(BoxWriter& w, Kind kind) {
  switch (kind) {
    case Kind::video: write_hdlr(w, "vide", "Video Media Handler"); break;
    case Kind::audio: write_hdlr(w, "soun", "Sound Media Handler"); break;
    case Kind::timecode: write_hdlr(w, "tmcd", "Time Code Media Handler"); break;
    case Kind::metadata: write_hdlr(w, "meta", "Timed Metadata Media Handler"); break;
  }
}

// vmhd, smhd, or gmhd (with tmcd/tcmi for the timecode track).
void write_media_header(BoxWriter& w, Kind kind) {
  switch (kind) {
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
      // Timecode and metadata both use the generic header; only timecode gets the nested tmcd/tcmi
      // boxes.
      w.begin("gmhd");
      w.begin_full("gmin", 0, 0);
      w.u16(0x40);
      w.u16(0x8000);
      w.u16(0x8000);
      w.u16(0x8000);
      w.u32(0);
      w.end();
      if (kind == Kind::timecode) {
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
}

void write_stsd(BoxWriter& w, const Plan& plan, const TrackPlan& track) {
  w.begin_full("stsd", 0, 0);
  // Exactly one sample description per track; stsc's description index 1 refers to it.
  w.u32(1);
  switch (track.kind) {
    case Kind::video: write_craw_entry(w, plan); break;
    case Kind::audio: write_audio_entry(w, plan, track); break;
    case Kind::timecode: write_tmcd_entry(w, plan); break;
    case Kind::metadata:
      // The metadata entry is only the common prefix, closed at once.
      write_sample_entry_head(w, "CTMD");
      w.end();
      break;
  }
  w.end();
}

void write_track_stts(BoxWriter& w, const Plan& plan, const TrackPlan& track) {
  const ClipSpec& s = plan.spec;
  switch (track.kind) {
    case Kind::video:
    case Kind::metadata:
      // For video and metadata, all frames form one run at the frame delta. Zero frames write an
      // empty table rather than a run of zero samples.
      write_stts(w, s.frames ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{s.frames, s.fps.delta}}
                             : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
      break;
    case Kind::audio:
      // For audio, each PCM frame is one tick, because the track's mdhd timescale is the audio
      // rate.
      write_stts(
          w, track.samples
                 ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{static_cast<std::uint32_t>(track.samples), 1}}
                 : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
      break;
    case Kind::timecode:
      // Camera clips time one timecode sample per frame. The plain layout's single sample spans
      // the whole movie; for example, 3 frames at delta 1001 give {(1, 3003)}.
      if (track.samples == 0)
        write_stts(w, {});
      else if (plan.camera)
        write_stts(w, {{static_cast<std::uint32_t>(track.samples), s.fps.delta}});
      else
        write_stts(w, {{1, static_cast<std::uint32_t>(movie_duration(plan))}});
      break;
  }
}

void write_track_stsz(BoxWriter& w, const Plan& plan, const Finals& finals, const TrackPlan& track) {
  const ClipSpec& s = plan.spec;
  switch (track.kind) {
    case Kind::video:
      if (s.video_constant_size) {
        // Uses the first recorded size for every frame. With no frames, both the size and the
        // count are 0.
        write_stsz_constant(w, finals.video_sizes.empty() ? 0 : finals.video_sizes[0], s.frames);
      } else {
        // A zero size field means a table of one size per frame follows.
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
    // Each timecode sample is a 4-byte frame counter, matching the 4 bytes per sample planned for
    // its chunks.
    case Kind::timecode: write_stsz_constant(w, 4, track.samples); break;
    case Kind::metadata: write_stsz_constant(w, kMetadataSampleSize, track.samples); break;
  }
}

void write_stbl(BoxWriter& w, const Plan& plan, const Finals& finals, std::size_t index) {
  const TrackPlan& track = plan.tracks[index];
  // The sample tables go in the order stsd, stts, stsc, stsz, then chunk offsets. Offsets are
  // looked up by the same index as the track.
  w.begin("stbl");
  write_stsd(w, plan, track);
  write_track_stts(w, plan, track);
  write_stsc(w, track.chunk_samples);
  write_track_stsz(w, plan, finals, track);
  write_chunk_offsets(w, plan, finals.chunk_offsets[index]);
  w.end();
}

void write_trak(BoxWriter& w, const Plan& plan, const Finals& finals, std::size_t index) {
  const TrackPlan& track = plan.tracks[index];
  const ClipSpec& s = plan.spec;
  w.begin("trak");
  write_tkhd(w, plan, track, static_cast<std::uint32_t>(index + 1));
  if (track.kind == Kind::video && s.timecode) write_tref(w, plan);
  w.begin("mdia");
  // Audio's media timescale is its sample rate and its duration is its PCM frame count; for
  // example, 20020 samples at 48000 for 10 frames at 23.976. Every other track uses the frame-rate
  // timescale and the movie duration.
  const std::uint32_t timescale = track.kind == Kind::audio ? s.audio_rate : s.fps.timescale;
  const std::uint64_t duration = track.kind == Kind::audio ? track.samples : movie_duration(plan);
  write_mdhd(w, plan, timescale, duration);
  write_track_hdlr(w, track.kind);
  w.begin("minf");
  write_media_header(w, track.kind);
  write_dinf(w);
  write_stbl(w, plan, finals, index);
  w.end();  // minf
  w.end();  // mdia
  w.end();  // trak
}

}  // namespace

// Builds moov into a fresh writer. In the camera layout the vendor uuid comes first, before mvhd.
// Tracks follow in plan order: video, audio, timecode, metadata.
BoxWriter write_moov(const Plan& plan, const Finals& finals) {
  BoxWriter w;
  w.begin("moov");
  if (plan.camera) write_vendor_uuid(w, finals);
  write_mvhd(w, plan);
  for (std::size_t t = 0; t < plan.tracks.size(); ++t) write_trak(w, plan, finals, t);
  w.end();
  return w;
}

}  // namespace testkit::detail
