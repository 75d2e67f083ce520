/*
 * Tests the clip kit by re-reading its bytes with a box walker of its own instead of the kit's
 * bookkeeping. walk tiles each level into WBox trees, read_track pulls one track's tables into a
 * WTrack, and walk_clip ties the two together. audit checks a built clip against its spec: the map
 * entries, the top-level and track order, chunk packing and interleave in mdat, each track's
 * fields and sample bytes, and the camera vendor boxes. The TEST cases push varied specs through
 * audit and also cover timecode parsing, determinism, frame sources, offset tables, audio sizes,
 * bad specs and streaming to a file.
 */
#include "testkit/src/clip.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "testkit/src/program_testonly.hpp"

namespace testkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads width bytes big-endian starting at at. b.at throws on an out-of-range read rather than
// reading past the clip.
std::uint64_t be(const Bytes& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
  return v;
}
std::uint32_t be32(const Bytes& b, std::uint64_t at) { return static_cast<std::uint32_t>(be(b, at, 4)); }
std::string fourcc(const Bytes& b, std::uint64_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// ---------------------------------------------------------------------------
// Test-only box walker, independent of the kit's own bookkeeping: every level
// must be tiled exactly by its boxes.

struct WBox {
  std::string path, type;
  // header is 8, or 16 when the size field is 1 and a 64-bit size follows the type.
  std::uint64_t offset = 0, size = 0, header = 8;
  std::vector<WBox> kids;
  std::uint64_t payload() const { return offset + header; }
  std::uint64_t end() const { return offset + size; }
  // Finds the k-th child of type t, counting from 0, or returns nullptr. k counts down only on
  // children of the matching type.
  const WBox* kid(const std::string& t, int k = 0) const {
    for (const auto& c : kids)
      if (c.type == t && k-- == 0) return &c;
    return nullptr;
  }
};

const Bytes kVendor = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0, 0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// Where a box's children start inside its payload, or -1 for a leaf.
int children_at(const Bytes& b, const WBox& box, const std::string& parent) {
  static const std::set<std::string> plain = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "gmhd", "tref"};
  // Pure containers have their children right at the payload start.
  if (plain.contains(box.type)) return 0;
  // tmcd is a container only under gmhd. The tmcd inside tref and the tmcd sample entry are
  // leaves.
  if (box.type == "tmcd") return parent == "gmhd" ? 0 : -1;
  if (box.type == "uuid" && parent == "moov")
    return std::equal(kVendor.begin(), kVendor.end(), b.begin() + box.payload()) ? 16 : -1;
  // stsd and dref hold version, flags and an entry count before their entries.
  if (box.type == "stsd" || box.type == "dref") return 8;
  if (box.type == "CRAW") return 82;  // 90 bytes of entry fields after the 8-byte header
  if (box.type == "CDI1") return 4;
  if (box.type == "CCTP") return 12;
  return -1;
}

std::vector<WBox> walk(const Bytes& b, std::uint64_t start, std::uint64_t end, const std::string& parent,
                       const std::string& prefix) {
  std::vector<WBox> out;
  std::map<std::string, int> counts;
  std::uint64_t at = start;
  while (at < end) {
    // Fewer than 8 bytes cannot hold a box header.
    if (end - at < 8) {
      ADD_FAILURE() << "stray " << end - at << " bytes at " << at << " in " << parent;
      break;
    }
    WBox box;
    box.offset = at;
    box.type = fourcc(b, at + 4);
    box.size = be32(b, at);
    // Size 1 means a 64-bit size follows the type. Size 0 is not accepted and fails the next check
    // as too small.
    if (box.size == 1) {
      box.size = be(b, at + 8, 8);
      box.header = 16;
    }
    // A box must fit inside its parent. On a bad size the level stops, so later reads do not drift
    // through garbage.
    if (box.size < box.header || box.size > end - at) {
      ADD_FAILURE() << box.type << " at " << at << " has bad size " << box.size << " in " << parent;
      break;
    }
    const int k = counts[box.type]++;
    // Repeats of a type get [1], [2] and so on, so the second trak is moov/trak[1], the same form
    // of path the kit's map uses.
    box.path = prefix + box.type + (k ? "[" + std::to_string(k) + "]" : "");
    const int first = children_at(b, box, parent);
    if (first >= 0) box.kids = walk(b, box.payload() + first, box.end(), box.type, box.path + "/");
    out.push_back(std::move(box));
    // Stepping by each size makes the boxes tile the level exactly; any leftover bytes are
    // reported at the top of the loop.
    at += out.back().size;
  }
  return out;
}

// Depth-first, parent before children. The pointers stay valid only while boxes is not changed.
void flatten(const std::vector<WBox>& boxes, std::vector<const WBox*>& out) {
  for (const auto& box : boxes) {
    out.push_back(&box);
    flatten(box.kids, out);
  }
}

// One track's tables as read by the test.
struct WTrack {
  std::string handler, format;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::uint64_t stsd_payload = 0, entry = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<std::array<std::uint32_t, 3>> stsc;
  std::uint32_t constant = 0, count = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> chunks;
  bool co64 = false;

  // Samples per chunk by the sample-to-chunk rule.
  std::vector<std::uint32_t> chunk_samples() const {
    // For chunk i, the rule is the last stsc entry whose first chunk is at most i + 1, capped by
    // the samples left. Entries (1, 10) and (3, 5) with three chunks and 25 samples give 10, 10,
    // 5; any samples left over fail the expectation.
    std::vector<std::uint32_t> out;
    std::uint64_t left = count;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::uint32_t per = 0;
      for (const auto& e : stsc)
        if (e[0] <= i + 1) per = e[1];
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, left));
      out.push_back(n);
      left -= n;
    }
    EXPECT_EQ(left, 0u) << handler << ": chunks do not hold every sample";
    return out;
  }
};

WTrack read_track(const Bytes& b, const WBox& trak) {
  WTrack t;
  const WBox* mdia = trak.kid("mdia");
  const WBox* mdhd = mdia->kid("mdhd");
  // Version 0 has 32-bit times, so the timescale sits at +12 and the duration at +16. Version 1
  // has 64-bit times, which moves them to +20 and +24.
  if (b.at(mdhd->payload()) == 0) {
    t.timescale = be32(b, mdhd->payload() + 12);
    t.duration = be32(b, mdhd->payload() + 16);
  } else {
    t.timescale = be32(b, mdhd->payload() + 20);
    t.duration = be(b, mdhd->payload() + 24, 8);
  }
  // The subtype follows the version/flags and the 4-byte component type.
  t.handler = fourcc(b, mdia->kid("hdlr")->payload() + 8);
  const WBox* stbl = mdia->kid("minf")->kid("stbl");
  const WBox* stsd = stbl->kid("stsd");
  t.stsd_payload = stsd->payload();
  // The first entry follows the version/flags and the entry count; its type is 4 bytes into it.
  t.entry = stsd->payload() + 8;
  t.format = fourcc(b, t.entry + 4);
  EXPECT_EQ(be32(b, stsd->payload() + 4), 1u);
  const WBox* stts = stbl->kid("stts");
  for (std::uint32_t i = 0; i < be32(b, stts->payload() + 4); ++i)
    t.stts.emplace_back(be32(b, stts->payload() + 8 + 8 * i), be32(b, stts->payload() + 12 + 8 * i));
  const WBox* stsc = stbl->kid("stsc");
  for (std::uint32_t i = 0; i < be32(b, stsc->payload() + 4); ++i) {
    const auto at = stsc->payload() + 8 + 12 * i;
    t.stsc.push_back({be32(b, at), be32(b, at + 4), be32(b, at + 8)});
  }
  const WBox* stsz = stbl->kid("stsz");
  // stsz holds version/flags, the size and the count, then a table only when the size is 0. A
  // constant-size box is therefore 20 bytes in all.
  t.constant = be32(b, stsz->payload() + 4);
  t.count = be32(b, stsz->payload() + 8);
  if (t.constant == 0) {
    for (std::uint32_t i = 0; i < t.count; ++i) t.sizes.push_back(be32(b, stsz->payload() + 12 + 4 * i));
    EXPECT_EQ(stsz->end(), stsz->payload() + 12 + 4ull * t.count);
  } else {
    EXPECT_EQ(stsz->size, 20u);
  }
  const WBox* co = stbl->kid("co64");
  t.co64 = co != nullptr;
  if (!co) co = stbl->kid("stco");
  // co64 entries are 8 bytes and stco entries 4. The box must end right after its entries.
  const int width = t.co64 ? 8 : 4;
  for (std::uint32_t i = 0; i < be32(b, co->payload() + 4); ++i)
    t.chunks.push_back(be(b, co->payload() + 8 + width * i, width));
  EXPECT_EQ(co->end(), co->payload() + 8 + std::uint64_t(width) * t.chunks.size());
  return t;
}

struct Walked {
  std::vector<WBox> top;
  const WBox* moov = nullptr;
  const WBox* mdat = nullptr;
  std::vector<WTrack> tracks;
  std::vector<const WBox*> all;
  std::string order() const {
    std::string s;
    // The top-level types in file order, separated by spaces.
    for (const auto& b : top) s += (s.empty() ? "" : " ") + b.type;
    return s;
  }
};

Walked walk_clip(const Bytes& b) {
  Walked w;
  w.top = walk(b, 0, b.size(), "", "");
  for (const auto& box : w.top) {
    if (box.type == "moov") w.moov = &box;
    if (box.type == "mdat") w.mdat = &box;
  }
  flatten(w.top, w.all);
  // Only moov's direct trak children become tracks, in file order, which the audit compares with
  // the kit's track order.
  if (w.moov)
    for (const auto& kid : w.moov->kids)
      if (kid.type == "trak") w.tracks.push_back(read_track(b, kid));
  return w;
}

// ---------------------------------------------------------------------------
// The whole-clip audit every layout must pass.

ClipSpec small() {
  // A small three-frame clip. With mdat_align 4096, the audit expects mdat's payload on a
  // 4096-byte multiple in the camera layout.
  ClipSpec s;
  s.width = 64;
  s.height = 32;
  s.frames = 3;
  s.mdat_align = 4096;
  return s;
}

// The kit's frames for `spec`, each made once however often it is asked for.
FrameSource remembered_frames(const ClipSpec& spec) {
  // The cache is shared by every copy of the returned source, so build_clip and audit see the same
  // frame bytes. Failed frames are not cached.
  auto made = std::make_shared<std::map<std::uint32_t, Bytes>>();
  return [made, source = kit_frames(spec)](std::uint32_t i) -> marlet::Result<Bytes> {
    if (auto it = made->find(i); it != made->end()) return it->second;
    Bytes frame = MARLET_TRY(source(i));
    return made->emplace(i, std::move(frame)).first->second;
  };
}

void audit(const ClipSpec& spec, const BuiltClip& clip, FrameSource frames = {}) {
  SCOPED_TRACE(::testing::Message() << "frames " << spec.frames << " plain " << spec.plain_layout << " moov_last "
                                    << spec.moov_last << " co64 " << spec.co64);
  const Bytes& b = clip.bytes;
  const Walked w = walk_clip(b);
  ASSERT_NE(w.moov, nullptr);
  ASSERT_NE(w.mdat, nullptr);
  EXPECT_EQ(clip.map.file_size, b.size());
  const bool camera = !spec.plain_layout;

  // The kit's map names the same boxes at the same places.
  EXPECT_EQ(clip.map.boxes.size(), w.all.size());
  // The counts matched above, and every walked path is found here, so the map holds no box the
  // walker missed.
  for (const WBox* box : w.all) {
    const BoxSpan* span = clip.map.box(box->path);
    ASSERT_NE(span, nullptr) << box->path;
    EXPECT_EQ(span->offset, box->offset) << box->path;
    EXPECT_EQ(span->size, box->size) << box->path;
    EXPECT_EQ(span->header, box->header) << box->path;
    EXPECT_EQ(span->type, box->type) << box->path;
  }

  // Top level.
  std::string expected = camera ? (spec.moov_last ? "ftyp free mdat moov uuid uuid" : "ftyp moov uuid uuid free mdat")
                                : (spec.moov_last ? "ftyp mdat moov" : "ftyp moov mdat");
  // Camera clips put two uuid boxes and a free box at top level. moov_last moves moov, and in the
  // camera layout the uuids, after mdat.
  EXPECT_EQ(w.order(), expected);
  // The camera mdat uses the 16-byte header with a 64-bit size.
  EXPECT_EQ(w.mdat->header, camera ? 16u : 8u);
  if (camera && spec.mdat_align) {
    EXPECT_EQ(w.mdat->payload() % spec.mdat_align, 0u);
  }

  // Tracks in camera order.
  std::vector<std::string> handlers = {"vide"};
  for (std::size_t a = 0; a < spec.audio.size(); ++a) handlers.push_back("soun");
  if (spec.timecode) handlers.push_back("tmcd");
  if (camera) handlers.push_back("meta");
  std::vector<std::string> got;
  for (const auto& t : w.tracks) got.push_back(t.handler);
  ASSERT_EQ(got, handlers);

  // Every chunk with its real byte size, to check the layout of mdat.
  struct Chunk {
    std::uint64_t offset, bytes;
    std::size_t track, index;
  };
  // Collects every chunk of every track with a byte size worked out from the tables alone, so
  // mdat's layout can be checked.
  std::vector<Chunk> chunks;
  for (std::size_t ti = 0; ti < w.tracks.size(); ++ti) {
    const WTrack& t = w.tracks[ti];
    SCOPED_TRACE(t.handler);
    EXPECT_EQ(t.co64, spec.co64);
    std::uint64_t stts_total = 0;
    // stts must account for exactly the sample count in stsz.
    for (auto [n, d] : t.stts) stts_total += n;
    EXPECT_EQ(stts_total, t.count);
    // The sample-to-chunk rule needs the first run to start at chunk 1.
    ASSERT_TRUE(t.stsc.empty() || t.stsc[0][0] == 1);
    const auto per_chunk = t.chunk_samples();
    std::uint64_t sample = 0;
    for (std::size_t c = 0; c < t.chunks.size(); ++c) {
      std::uint64_t bytes = 0;
      // Video sums its sample sizes. Sound uses channels at entry + 24 and bits at entry + 26
      // rather than stsz, which may say 1 per PCM frame; for example, 2 channels of 16 bits give 4
      // bytes per sample. Other tracks use the constant size.
      if (t.handler == "vide")
        for (std::uint32_t i = 0; i < per_chunk[c]; ++i) bytes += t.constant ? t.constant : t.sizes.at(sample + i);
      else if (t.handler == "soun")
        bytes = std::uint64_t{per_chunk[c]} * be(b, t.entry + 24, 2) * (be(b, t.entry + 26, 2) / 8);
      else
        bytes = std::uint64_t{per_chunk[c]} * t.constant;
      chunks.push_back({t.chunks[c], bytes, ti, c});
      sample += per_chunk[c];
    }
  }
  // Sorting by offset gives the order of the chunks in mdat.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& x, const Chunk& y) { return x.offset < y.offset; });
  // The camera mdat has 8 lead bytes before the first chunk.
  std::uint64_t cursor = w.mdat->payload() + (camera ? 8 : 0);
  if (!chunks.empty()) {
    EXPECT_EQ(chunks.front().offset, cursor) << "first chunk after the lead bytes";
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, cursor) << "chunks are packed back to back";
    cursor = chunks[i].offset + chunks[i].bytes;
    // Interleave: group by group, tracks in order within a group.
    if (i > 0) {
      // In offset order, (chunk index, track) must strictly rise: group 0 of every track, then
      // group 1, and so on.
      EXPECT_LT(std::pair(chunks[i - 1].index, chunks[i - 1].track), std::pair(chunks[i].index, chunks[i].track));
    }
  }
  // The chunks must fill mdat to its end with no gap.
  EXPECT_EQ(cursor, w.mdat->end());

  // Video.
  const WTrack& v = w.tracks[0];
  EXPECT_EQ(v.format, "CRAW");
  EXPECT_EQ(v.count, spec.frames);
  EXPECT_EQ(v.timescale, spec.fps.timescale);
  if (spec.frames) {
    EXPECT_EQ(v.stts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{spec.frames, spec.fps.delta}}));
  }
  // Width and height sit at entry + 32 and + 34, after the 16-byte prefix and 16 bytes of version,
  // revision, vendor and qualities.
  EXPECT_EQ(be(b, v.entry + 32, 2), spec.width);
  EXPECT_EQ(be(b, v.entry + 34, 2), spec.height);
  const WBox* craw = w.moov->kid("trak")->kid("mdia")->kid("minf")->kid("stbl")->kid("stsd")->kid("CRAW");
  ASSERT_NE(craw, nullptr);
  const WBox* cmp1 = craw->kid("CMP1");
  ASSERT_NE(cmp1, nullptr);
  const Bytes want_cmp1 = cmp1_payload(image_params(spec));
  EXPECT_EQ(Bytes(b.begin() + cmp1->payload(), b.begin() + cmp1->end()), want_cmp1);
  if (!frames) frames = kit_frames(spec);
  const std::uint32_t hdr = image_params(spec).mdat_hdr_size();
  ASSERT_EQ(clip.map.video_samples.size(), spec.frames);
  std::uint64_t sample = 0;
  const auto per_chunk = v.chunk_samples();
  // Samples are walked chunk by chunk, each right after the previous one. Each must match both the
  // map's span and the frame source's bytes.
  for (std::size_t c = 0; c < v.chunks.size(); ++c) {
    std::uint64_t at = v.chunks[c];
    for (std::uint32_t i = 0; i < per_chunk[c]; ++i, ++sample) {
      const std::uint32_t size = spec.video_constant_size ? v.constant : v.sizes[sample];
      EXPECT_EQ(clip.map.video_samples[sample], (Span{at, size}));
      EXPECT_EQ(hdr + be32(b, at + 4), size) << "mdat_hdr_size + tile size = sample size";
      const Bytes frame = *frames(static_cast<std::uint32_t>(sample));
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), b.begin() + at) && frame.size() == size) << sample;
      at += size;
    }
  }
  ASSERT_EQ(spec.chunk_frames == 0 ? 0 : clip.map.video_chunks.size(), v.chunks.size());

  // Audio.
  for (std::size_t a = 0; a < spec.audio.size(); ++a) {
    const WTrack& t = w.tracks[1 + a];
    SCOPED_TRACE(a);
    EXPECT_EQ(t.format, spec.audio_bits == 24 ? "in24" : "twos");
    EXPECT_EQ(be(b, t.stsd_payload + 32, 2), spec.audio[a]);
    EXPECT_EQ(be(b, t.stsd_payload + 34, 2), spec.audio_bits);
    // The upper 16 bits of the 16.16 sample rate.
    EXPECT_EQ(be(b, t.stsd_payload + 40, 2), spec.audio_rate);
    EXPECT_EQ(t.timescale, spec.audio_rate);
    EXPECT_EQ(t.count, audio_frames_until(spec, spec.frames));
    EXPECT_EQ(t.constant, spec.audio_true_sizes ? spec.audio[a] * spec.audio_bits / 8 : 1u);
    const auto n = t.chunk_samples();
    std::uint64_t first = 0;
    for (std::size_t c = 0; c < t.chunks.size(); ++c) {
      // The PCM is regenerated from the running first-sample index, so each chunk must continue
      // exactly where the previous one stopped.
      const Bytes pcm = audio_pcm(spec, a, first, n[c]);
      EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), b.begin() + t.chunks[c])) << "chunk " << c;
      EXPECT_EQ(clip.map.audio_chunks[a][c], (Span{t.chunks[c], pcm.size()}));
      first += n[c];
    }
  }

  // Timecode.
  if (spec.timecode) {
    const WTrack& t = w.tracks[1 + spec.audio.size()];
    EXPECT_EQ(t.format, "tmcd");
    // In the tmcd entry, the flags sit at entry + 20, followed by the timescale, the frame
    // duration and the nominal frame-count byte. Bit 0 is drop frame.
    EXPECT_EQ(be32(b, t.stsd_payload + 28) & 1, spec.drop_frame ? 1u : 0u);
    EXPECT_EQ(be32(b, t.stsd_payload + 32), spec.fps.timescale);
    EXPECT_EQ(be32(b, t.stsd_payload + 36), spec.fps.delta);
    EXPECT_EQ(b.at(t.stsd_payload + 40), spec.fps.nominal);
    EXPECT_EQ(t.constant, 4u);
    // Camera clips have one sample per frame, the plain layout one for the whole clip, and a clip
    // with no frames none.
    EXPECT_EQ(t.count, spec.frames == 0 ? 0 : camera ? spec.frames : 1);
    const std::uint32_t start = *timecode_frames(*spec.timecode, spec.fps.nominal, spec.drop_frame);
    if (t.count) {
      EXPECT_EQ(be32(b, t.chunks[0]), start);
    }
    if (camera && spec.frames > 1) {
      // The second sample is 4 bytes on in the first chunk, or the start of chunk 1 when chunks
      // hold one frame. It must count one frame further.
      const auto second = t.chunk_samples()[0] > 1 ? t.chunks[0] + 4 : t.chunks[1];
      EXPECT_EQ(be32(b, second), start + 1);
    }
  }

  // Metadata and the vendor boxes.
  if (camera) {
    const WTrack& m = w.tracks.back();
    EXPECT_EQ(m.format, "CTMD");
    EXPECT_EQ(m.constant, kMetadataSampleSize);
    EXPECT_EQ(m.count, spec.frames);

    const WBox* vendor = w.moov->kid("uuid");
    ASSERT_NE(vendor, nullptr);
    // The vendor uuid must be moov's first child.
    EXPECT_EQ(w.moov->kids.front().type, "uuid");
    std::string kids;
    for (const auto& k : vendor->kids) kids += k.type + " ";
    EXPECT_EQ(kids, "CNCV CCTP CTBO free CMT1 CMT2 CMT3 CMT4 THMB CNOP ");
    const WBox* cncv = vendor->kid("CNCV");
    EXPECT_EQ(std::string(b.begin() + cncv->payload(), b.begin() + cncv->end()), kCncvText);
    const WBox* ctbo = vendor->kid("CTBO");
    // The CTBO payload is a 4-byte count and four 20-byte entries, each an index, a 64-bit offset
    // and a 64-bit size.
    ASSERT_EQ(ctbo->size, 8u + 4 + 4 * 20);
    EXPECT_EQ(be32(b, ctbo->payload()), 4u);
    const WBox* targets[3] = {nullptr, nullptr, w.mdat};
    // The top-level uuid boxes fill slots 0 and 1 in file order; slot 2 is already mdat.
    for (const auto& box : w.top)
      if (box.type == "uuid") targets[targets[0] ? 1 : 0] = &box;
    for (int k = 0; k < 3; ++k) {
      const auto e = ctbo->payload() + 4 + 20 * k;
      EXPECT_EQ(be32(b, e), std::uint32_t(k + 1));
      ASSERT_NE(targets[k], nullptr);
      EXPECT_EQ(be(b, e + 4, 8), targets[k]->offset) << "CTBO entry " << k + 1;
      EXPECT_EQ(be(b, e + 12, 8), targets[k]->size) << "CTBO entry " << k + 1;
    }
    // Payload + 64 lies past the count and three entries, so the fourth entry must be all zeros.
    EXPECT_TRUE(std::all_of(b.begin() + ctbo->payload() + 64, b.begin() + ctbo->end(), [](auto x) { return x == 0; }));
    std::string craw_kids;
    for (const auto& k : craw->kids) craw_kids += k.type + " ";
    EXPECT_EQ(craw_kids, "CMP1 CDI1 free ");
  } else {
    EXPECT_EQ(w.moov->kid("uuid"), nullptr);
  }
}

// Each case edits small() and must both build and pass the full audit.
TEST(Clip, LayoutsPassTheAudit) {
  struct Case {
    const char* name;
    void (*change)(ClipSpec&);
  };
  const Case cases[] = {
      {"camera", [](ClipSpec&) {}},
      {"moov last", [](ClipSpec& s) { s.moov_last = true; }},
      {"stco", [](ClipSpec& s) { s.co64 = false; }},
      {"plain", [](ClipSpec& s) { s.plain_layout = true; }},
      {"plain, moov last", [](ClipSpec& s) { s.plain_layout = s.moov_last = true; }},
      {"no frames", [](ClipSpec& s) { s.frames = 0; }},
      {"25 frames in chunks of 10", [](ClipSpec& s) { s.frames = 25; }},
      {"one frame per chunk at 29.97",
       [](ClipSpec& s) {
         s.frames = 7;
         s.chunk_frames = 1;
         s.fps = *parse_frame_rate("29.97");
       }},
      {"59.94 drop frame",
       [](ClipSpec& s) {
         s.fps = *parse_frame_rate("59.94");
         s.drop_frame = true;
         s.timecode = "00:01:00;04";
       }},
      {"24-bit multichannel",
       [](ClipSpec& s) {
         s.audio = {2, 1, 6};
         s.audio_bits = 24;
       }},
      {"true audio sizes",
       [](ClipSpec& s) {
         s.audio = {2};
         s.audio_true_sizes = true;
       }},
      {"no audio, no timecode",
       [](ClipSpec& s) {
         s.audio.clear();
         s.timecode.reset();
       }},
      {"one level, tail, extra, partial",
       [](ClipSpec& s) {
         s.levels = 1;
         s.header_tail = 13;
         s.extra_bytes = 100;
         s.partial = true;
       }},
      {"constant video size, mdhd v1",
       [](ClipSpec& s) {
         s.content = FrameContent::blank;  // scene frames differ in size
         s.video_constant_size = true;
         s.mdhd_v1 = true;
       }},
      {"no alignment", [](ClipSpec& s) { s.mdat_align = 0; }},
      {"odd frame, integer rate",
       [](ClipSpec& s) {
         s.width = 63;
         s.height = 33;
         s.fps = *parse_frame_rate("25");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSpec spec = small();
    c.change(spec);
    const auto clip = build_clip(spec);
    ASSERT_TRUE(clip) << clip.error().message();
    audit(spec, *clip);
  }
}

TEST(Clip, DefaultsResembleACameraClip) {
  // Caches the default frames so that build_clip and audit compare the same bytes without coding
  // each frame twice.
  const FrameSource frames = remembered_frames(ClipSpec{});
  const auto clip = build_clip(ClipSpec{}, frames);
  ASSERT_TRUE(clip) << clip.error().message();
  audit(ClipSpec{}, *clip, frames);
  const Walked w = walk_clip(clip->bytes);
  // By default, mdat's payload lands on a 2 MiB boundary.
  EXPECT_EQ(w.mdat->payload() % (2u << 20), 0u);
  EXPECT_EQ(w.tracks[0].timescale, 24000u);
  EXPECT_EQ(w.tracks.size(), 5u);  // video, two mono audio, timecode, metadata
  const Bytes& b = clip->bytes;
  const BoxSpan* cmp1 = clip->map.box("moov/trak/mdia/minf/stbl/stsd/CRAW/CMP1");
  ASSERT_NE(cmp1, nullptr);
  EXPECT_EQ(be32(b, cmp1->payload() + 8), 4112u);  // a 16-pixel margin, as cameras write
  EXPECT_EQ(be32(b, cmp1->payload() + 12), 2176u);
  EXPECT_EQ(b.at(cmp1->payload() + 84), 12);
  EXPECT_EQ(be32(b, cmp1->payload() + 28), 868u);
  // Real coded frames at about the 1.9 bits per pixel of camera files.
  for (const Span& sample : clip->map.video_samples) {
    // Bits per pixel of each coded sample over a 4096 by 2160 picture; it must stay between 1.7
    // and 2.1.
    const double bpp = 8.0 * static_cast<double>(sample.size) / (4096.0 * 2160.0);
    EXPECT_GT(bpp, 1.7);
    EXPECT_LT(bpp, 2.1);
  }
  // Tile extra area of 6 bytes, as cameras write.
  EXPECT_EQ(be(b, clip->map.video_samples[0].offset + 16, 2), 6u);
  // ftyp brands.
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24),
            (Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'}));
}

TEST(Clip, TimecodeSampleCountsFramesAtTheRate) {
  struct Case {
    const char* tc;
    const char* fps;
    bool drop;
    std::uint32_t frames;
  };
  // 01:02:03:04 at 24 is 3723 seconds × 24 + 4. Drop frame at 29.97 skips frame numbers 0 and 1 at
  // each minute except every tenth. So 00:01:00;02 is 1800 − 2 + 2 = 1800, and 00:10:00;00 is
  // 18000 − 9 × 2 = 17982. At 59.94 four numbers drop, so 00:01:00;04 is 3600.
  const Case cases[] = {
      {"00:00:00:00", "23.976", false, 0},        {"01:02:03:04", "23.976", false, 3723 * 24 + 4},
      {"00:00:59:24", "25", false, 59 * 25 + 24}, {"00:01:00:00", "29.97", false, 1800},
      {"00:01:00;02", "29.97", true, 1800},       {"00:00:59;29", "29.97", true, 1799},
      {"00:10:00;00", "29.97", true, 17982},      {"01:00:00;00", "29.97", true, 107892},
      {"23:59:59;29", "29.97", true, 2589407},    {"00:01:00;04", "59.94", true, 3600},
      {"00:10:00;00", "59.94", true, 35964},      {"00:00:04;04", "24", true, 100},  // the flag drops nothing at 24
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tc);
    const auto rate = parse_frame_rate(c.fps);
    ASSERT_TRUE(rate);
    EXPECT_EQ(timecode_frames(c.tc, rate->nominal, c.drop), c.frames);
    ClipSpec spec = small();
    spec.fps = *rate;
    spec.timecode = c.tc;
    spec.drop_frame = c.drop;
    spec.frames = 1;
    const auto clip = build_clip(spec);
    ASSERT_TRUE(clip) << clip.error().message();
    ASSERT_EQ(clip->map.timecode_chunks.size(), 1u);
    // The one-frame clip's first timecode sample must hold that same count.
    EXPECT_EQ(be32(clip->bytes, clip->map.timecode_chunks[0].offset), c.frames);
  }
}

TEST(Clip, TimecodesThatDoNotExistAreRefused) {
  struct Case {
    const char* tc;
    std::uint32_t nominal;
    bool drop;
  };
  // Refused cases: numbers dropped at a minute start, fields out of range, one-digit fields, ';'
  // without drop frame, wrong separators, empty text and non-digits.
  const Case cases[] = {
      {"00:01:00;00", 30, true},  {"00:01:00;01", 30, true},  {"00:02:00;03", 60, true},  {"24:00:00:00", 24, false},
      {"00:60:00:00", 24, false}, {"00:00:60:00", 24, false}, {"00:00:00:24", 24, false}, {"1:02:03:04", 24, false},
      {"01:02:03:4", 24, false},  {"00:00:00;00", 30, false}, {"00-00-00-00", 24, false}, {"", 24, false},
      {"0a:00:00:00", 24, false},
  };
  for (const auto& c : cases) EXPECT_FALSE(timecode_frames(c.tc, c.nominal, c.drop)) << c.tc;
  // Every tenth minute keeps its first frame numbers, and number 2 survives the drop.
  EXPECT_TRUE(timecode_frames("00:10:00;00", 30, true));
  EXPECT_TRUE(timecode_frames("00:01:00;02", 30, true));
}

TEST(Clip, SameSpecSameBytesOtherSeedOtherBytes) {
  for (FrameContent content : {FrameContent::blank, FrameContent::scene}) {
    SCOPED_TRACE(static_cast<int>(content));
    ClipSpec spec = small();
    spec.header_tail = 4;
    spec.content = content;
    // The same spec built twice must give identical bytes; seed 2 must change them.
    const auto a = build_clip(spec), b = build_clip(spec);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, b->bytes);
    spec.seed = 2;
    const auto c = build_clip(spec);
    ASSERT_TRUE(c);
    // Blank frames keep their size; the scene's noise changes its coded size.
    if (content == FrameContent::blank) {
      EXPECT_EQ(c->bytes.size(), a->bytes.size());
    }
    EXPECT_NE(c->bytes, a->bytes);
    // The seed reaches audio, frames (extra and tail bytes, picture noise)
    // and metadata.
    EXPECT_NE(audio_pcm(spec, 0, 0, 100), audio_pcm(small(), 0, 0, 100));
    ClipSpec first = small();
    first.header_tail = 4;
    first.content = content;
    EXPECT_NE(*kit_frames(spec)(0), *kit_frames(first)(0));
  }
}

TEST(Clip, FrameContentChoosesTheFrames) {
  ClipSpec spec = small();
  const ImageParams image = image_params(spec);
  spec.content = FrameContent::blank;
  FrameParts blank = blank_frame(image);
  // Rebuilds the blank frame by hand, copying the seeded extra bytes out of the written frame
  // after the header and QP table, and expects identical bytes. Blank frames repeat from one frame
  // to the next.
  blank.partial = {true, true, false, false};
  const Bytes written = *kit_frames(spec)(0);
  const auto extra_at = written.begin() + image.mdat_hdr_size() + blank.qp_table.size();
  blank.extra = Bytes(extra_at, extra_at + spec.extra_bytes);
  EXPECT_EQ(written, *assemble_frame(image, blank));
  EXPECT_EQ(*kit_frames(spec)(0), *kit_frames(spec)(1));
  // Scene frames carry coded subbands and differ from frame to frame; the
  // lossless ones are larger.
  spec.content = FrameContent::scene;
  const Bytes scene = *kit_frames(spec)(0);
  // Scene frames are larger than blank ones.
  EXPECT_GT(scene.size(), kit_frames([&] {
                            auto s = spec;
                            s.content = FrameContent::blank;
                            return s;
                          }())(0)
                              ->size());
  EXPECT_NE(scene, *kit_frames(spec)(1));
  spec.content = FrameContent::lossless;
  EXPECT_GT(kit_frames(spec)(0)->size(), scene.size());
}

TEST(Clip, ChunkOffsetTablesFollowTheChoice) {
  ClipSpec spec = small();
  const auto wide = build_clip(spec);
  spec.co64 = false;
  const auto narrow = build_clip(spec);
  ASSERT_TRUE(wide && narrow);
  const Walked w = walk_clip(wide->bytes), n = walk_clip(narrow->bytes);
  ASSERT_EQ(w.tracks.size(), n.tracks.size());
  std::uint64_t chunks = 0;
  for (std::size_t t = 0; t < w.tracks.size(); ++t) {
    EXPECT_TRUE(w.tracks[t].co64);
    EXPECT_FALSE(n.tracks[t].co64);
    chunks += w.tracks[t].chunks.size();
  }
  // Each offset shrinks by 4 bytes, moving mdat (after moov) by as much.
  EXPECT_EQ(w.moov->size - n.moov->size, 4 * chunks);
  EXPECT_EQ(narrow->map.box("moov/trak[1]/mdia/minf/stbl/co64"), nullptr);
  EXPECT_NE(narrow->map.box("moov/trak[1]/mdia/minf/stbl/stco"), nullptr);
}

TEST(Clip, MoovLastPutsTheTablesAfterTheSamples) {
  ClipSpec spec = small();
  spec.moov_last = true;
  const auto clip = build_clip(spec);
  ASSERT_TRUE(clip);
  const BoxSpan* mdat = clip->map.box("mdat");
  const BoxSpan* moov = clip->map.box("moov");
  ASSERT_TRUE(mdat && moov);
  // moov must follow mdat directly and both uuid boxes must follow moov, with the second one
  // ending the file.
  EXPECT_EQ(mdat->end(), moov->offset);
  EXPECT_GT(clip->map.box("uuid")->offset, moov->offset);
  EXPECT_EQ(clip->map.box("uuid[1]")->end(), clip->bytes.size());
}

TEST(Clip, AudioSizesInBothConventions) {
  struct Case {
    std::vector<std::uint32_t> channels;
    std::uint32_t bits;
    bool true_sizes;
  };
  const Case cases[] = {{{1}, 16, false}, {{2}, 16, true}, {{1, 4}, 24, false}, {{3}, 24, true}};
  for (const auto& c : cases) {
    ClipSpec spec = small();
    spec.frames = 10;
    spec.audio = c.channels;
    spec.audio_bits = c.bits;
    spec.audio_true_sizes = c.true_sizes;
    const auto clip = build_clip(spec);
    ASSERT_TRUE(clip);
    const Walked w = walk_clip(clip->bytes);
    for (std::size_t a = 0; a < c.channels.size(); ++a) {
      const WTrack& t = w.tracks[1 + a];
      const std::uint32_t frame_bytes = c.channels[a] * c.bits / 8;
      // 10 frames at 23.976 are 20020 PCM frames at 48 kHz.
      EXPECT_EQ(t.count, 20020u);
      // stsz holds the real bytes per PCM frame only when true sizes are asked for and 1
      // otherwise. Chunk spans in the map always use real bytes.
      EXPECT_EQ(t.constant, c.true_sizes ? frame_bytes : 1u);
      EXPECT_EQ(clip->map.audio_chunks[a][0].size, 20020u * frame_bytes);
    }
  }
}

TEST(Clip, AudioIsAQuietToneThatDiffersPerTrack) {
  ClipSpec spec = small();
  const Bytes a = audio_pcm(spec, 0, 0, 4800), b = audio_pcm(spec, 1, 0, 4800);
  EXPECT_NE(a, b);
  int peak = 0;
  // Reads 16-bit big-endian samples. The peak must be quiet but not silent.
  for (std::size_t i = 0; i + 1 < a.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>((a[i] << 8) | a[i + 1]))));
  EXPECT_GT(peak, 500);
  EXPECT_LT(peak, 2000);
  // Cutting the range anywhere gives the same samples.
  const Bytes tail = audio_pcm(spec, 0, 1000, 3800);
  // Starting 1000 PCM frames in at 2 bytes each lands on byte 2000 of the full range.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), a.begin() + 2000));
}

TEST(Clip, FrameSourceSetsTheVideoSamples) {
  ClipSpec spec = small();
  spec.frames = 12;
  const ImageParams image = image_params(spec);
  // Frame i gets i extra bytes in its first band, so every frame has its own size.
  FrameSource grow = [&](std::uint32_t i) -> marlet::Result<Bytes> {
    FrameParts parts = blank_frame(image);
    parts.bands[0][0].assign(i, 0x55);
    return assemble_frame(image, parts);
  };
  const auto clip = build_clip(spec, grow);
  ASSERT_TRUE(clip);
  const Walked w = walk_clip(clip->bytes);
  for (std::uint32_t i = 0; i < spec.frames; ++i) {
    const Bytes want = *grow(i);
    EXPECT_EQ(w.tracks[0].sizes[i], want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), clip->bytes.begin() + clip->map.video_samples[i].offset));
  }
  spec.video_constant_size = true;
  // Constant video size is refused once the frames differ in size.
  EXPECT_FALSE(build_clip(spec, grow));

  std::uint32_t calls = 0;
  FrameSource failing = [&](std::uint32_t i) -> marlet::Result<Bytes> {
    ++calls;
    if (i == 2) return marlet::fail("no frame 2");
    return *grow(i);
  };
  spec.video_constant_size = false;
  const auto failed = build_clip(spec, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no frame 2");
  // Frames 0, 1 and 2 were asked for. Building stops at the first failure and passes on its
  // message.
  EXPECT_EQ(calls, 3u);
}

TEST(Clip, BadSpecsAreRefused) {
  struct Case {
    const char* what;
    void (*change)(ClipSpec&);
  };
  const Case cases[] = {
      {"zero width", [](ClipSpec& s) { s.width = 0; }},
      {"frame over 65535", [](ClipSpec& s) { s.width = 65535; }},
      {"levels 0", [](ClipSpec& s) { s.levels = 0; }},
      {"levels 4", [](ClipSpec& s) { s.levels = 4; }},
      {"cfa 4", [](ClipSpec& s) { s.cfa = 4; }},
      {"bits 17", [](ClipSpec& s) { s.bits = 17; }},
      {"audio bits 8", [](ClipSpec& s) { s.audio_bits = 8; }},
      {"no channels",
       [](ClipSpec& s) {
         s.audio = {1, 0};
       }},
      {"chunk frames 0", [](ClipSpec& s) { s.chunk_frames = 0; }},
      {"timecode", [](ClipSpec& s) { s.timecode = "25:00:00:00"; }},
      {"zero timescale", [](ClipSpec& s) { s.fps.timescale = 0; }},
      {"extra over 16 bits", [](ClipSpec& s) { s.extra_bytes = 65536; }},
  };
  for (const auto& c : cases) {
    ClipSpec spec = small();
    c.change(spec);
    // Each bad field must fail both validate and build_clip.
    EXPECT_FALSE(validate(spec)) << c.what;
    EXPECT_FALSE(build_clip(spec)) << c.what;
  }
  EXPECT_TRUE(validate(small()));
}

TEST(Clip, WriteClipStreamsTheSameBytes) {
  ClipSpec spec = small();
  spec.frames = 23;
  spec.audio = {2};
  TempDir_testonly dir;
  const std::string path = dir.path("A001.CRM");
  // For both moov placements, streaming must write exactly the bytes build_clip makes in memory.
  for (bool moov_last : {false, true}) {
    spec.moov_last = moov_last;
    const auto map = write_clip(path, spec);
    ASSERT_TRUE(map) << map.error().message();
    const Bytes file = read_bytes_testonly(path);
    const auto built = build_clip(spec);
    ASSERT_TRUE(built);
    EXPECT_EQ(file, built->bytes);
    EXPECT_EQ(map->file_size, file.size());
  }
  // A failing frame source leaves the earlier file alone and no temporary.
  const auto before = std::filesystem::file_size(path);
  // A failing frame source must leave the earlier file's size unchanged and no other file in the
  // directory.
  EXPECT_FALSE(write_clip(path, spec, [](std::uint32_t) -> marlet::Result<Bytes> { return marlet::fail("x"); }));
  EXPECT_EQ(std::filesystem::file_size(path), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"A001.CRM"});
}

TEST(Clip, HeaderSeedIsCmp1ThenFrame) {
  ClipSpec spec = small();
  spec.header_tail = 2;
  const auto seed = header_seed(spec);
  ASSERT_TRUE(seed);
  const Bytes cmp1 = cmp1_payload(image_params(spec));
  const Bytes frame = *kit_frames(spec)(0);
  // The seed is a 2-byte big-endian CMP1 length, then CMP1, then frame 0.
  ASSERT_EQ(seed->size(), 2 + cmp1.size() + frame.size());
  EXPECT_EQ(be(*seed, 0, 2), cmp1.size());
  EXPECT_TRUE(std::equal(cmp1.begin(), cmp1.end(), seed->begin() + 2));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), seed->begin() + 2 + cmp1.size()));
}

}  // namespace
}  // namespace testkit
