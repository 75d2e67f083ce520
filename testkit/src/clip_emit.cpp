// Emitting a kit clip into memory or a file, and the header-fuzz seed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "marlet/src/container.hpp"
#include "marlet/src/rewrite.hpp"
#include "testkit/src/clip_boxes.hpp"

namespace testkit {
namespace {

using namespace detail;

// Bytes at the start of the camera layout's mdat payload that no chunk owns.
constexpr std::uint32_t kLeadBytes = 8;
// The camera layout writes mdat with a 64-bit size. The plain layout uses an 8-byte header.
constexpr std::uint32_t kMdatLargeHeader = 16;

// Chunk payloads other than video.

Bytes timecode_chunk(const Plan& plan, std::uint32_t first_sample, std::uint32_t samples) {
  BoxWriter w;
  // Samples count up from plan.timecode_start. `first_sample` is the running sample index across
  // chunks, so consecutive chunks continue the count.
  for (std::uint32_t k = 0; k < samples; ++k) w.u32(plan.timecode_start + first_sample + k);
  return w.take();
}

Bytes metadata_sample(const Plan& plan, std::uint32_t frame) {
  BoxWriter w;
  w.u32(kMetadataSampleSize);
  w.u32(frame);
  // The salt includes the frame number, so each metadata sample differs. The size and frame fields
  // written above take up the other 8 bytes.
  w.bytes(seeded_bytes(plan.spec.seed, 0x4D455441ull << 20 | frame, kMetadataSampleSize - 8));
  return w.take();
}

// Appends advance position(). patch overwrites bytes already written and leaves position()
// unchanged.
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
    // Callers only patch the moov placeholder and the mdat size field, both of which are already
    // inside bytes_.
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
    // The position counts bytes handed to the writer, including bytes still buffered, so it
    // matches the logical file length before any flush.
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
  // spans() requires every box to be closed. The first path step is replaced by `name`, so
  // "moov/trak[1]/mdia" stays as it is under "moov". Offsets move from buffer-relative to
  // file-relative by adding `offset`.
  for (BoxSpan span : w.spans()) {
    const auto slash = span.path.find('/');
    span.path = slash == std::string::npos ? name : name + span.path.substr(slash);
    span.offset += offset;
    map.boxes.push_back(std::move(span));
  }
}

// Writes one clip: ftyp, moov as zeros (or last), the uuid boxes, the free
// padding, mdat chunk by chunk, then moov again with the sizes and offsets
// learned on the way. Collects the map of where everything landed.
class ClipEmitter {
 public:
  // `spec` is valid; `frames` is set.
  ClipEmitter(const ClipSpec& spec, FrameSource frames, Sink& out)
      : plan_(make_plan(spec)),
        spec_(plan_.spec),
        frames_(std::move(frames)),
        out_(out),
        camera_(plan_.camera),
        mdat_header_(camera_ ? kMdatLargeHeader : 8) {}

  marlet::Result<ClipMap> run() {
    // The first moov is built from zero sizes and offsets only to learn its length. The real one
    // must come out the same size, so table widths depend on the spec (co64, constant stsz) and
    // not on the values.
    finals_.video_sizes.assign(spec_.frames, 0);
    for (const auto& t : plan_.tracks) finals_.chunk_offsets.emplace_back(t.chunk_samples.size(), 0);
    moov_size_ = write_moov(plan_, finals_).size();

    map_.audio_chunks.resize(spec_.audio.size());
    const Bytes ftyp_bytes = ftyp();
    uuid_boxes_[0] = camera_ ? xmp_uuid() : Bytes{};
    uuid_boxes_[1] = camera_ ? preview_uuid() : Bytes{};

    MARLET_TRY(put(ftyp_bytes, "ftyp"));
    if (!spec_.moov_last) {
      moov_offset_ = out_.position();
      // Zero placeholder of moov's final size. It is patched by write_final_moov once the chunk
      // offsets and sample sizes are known.
      MARLET_TRY(out_.write(Bytes(moov_size_, 0)));  // written for real once the tables are known
      MARLET_TRY(put_uuids());
    }
    MARLET_TRY(put_free());
    MARLET_TRY(write_mdat());

    if (spec_.moov_last) {
      moov_offset_ = out_.position();
      // The uuid boxes follow moov; their offsets go into its CTBO table.
      finals_.ctbo[0] = Span{moov_offset_ + moov_size_, uuid_boxes_[0].size()};
      finals_.ctbo[1] = Span{moov_offset_ + moov_size_ + uuid_boxes_[0].size(), uuid_boxes_[1].size()};
    }
    MARLET_TRY(check_tables());
    MARLET_TRY(write_final_moov());

    map_.file_size = out_.position();
    // moov's spans are appended last even when moov sits second in the file, so the boxes are
    // sorted by offset. stable_sort keeps the insertion order among equal offsets.
    std::stable_sort(map_.boxes.begin(), map_.boxes.end(),
                     [](const BoxSpan& a, const BoxSpan& b) { return a.offset < b.offset; });
    return std::move(map_);
  }

 private:
  marlet::Status put(const Bytes& bytes, const std::string& name) {
    // Empty boxes leave no entry, so the plain layout's empty uuid slots are skipped. The header
    // is recorded as 8 bytes.
    if (bytes.empty()) return {};
    map_.boxes.push_back(BoxSpan{name, name.substr(0, 4), out_.position(), bytes.size(), 8});
    return out_.write(bytes);
  }

  marlet::Status put_uuids() {
    if (!camera_) return {};
    // Their children are not listed: the kit treats them as opaque.
    for (int k = 0; k < 2; ++k) {
      // CTBO entries 0 and 1 record where each uuid box lands, before it is written.
      finals_.ctbo[k] = Span{out_.position(), uuid_boxes_[k].size()};
      MARLET_TRY(put(uuid_boxes_[k], k == 0 ? "uuid" : "uuid[1]"));
    }
    return {};
  }

  marlet::Status put_free() {
    if (!camera_) return {};
    // Pads so that the mdat payload starts on the alignment boundary.
    std::uint64_t size = 8;
    if (spec_.mdat_align) {
      const std::uint64_t end = out_.position() + size + mdat_header_;
      // For example, at position 1000 with a 2 MiB alignment and a 16-byte mdat header, end = 1024
      // and the padding is 2096128. The free box then ends at 2097136, and its payload starts at
      // 2097152. The outer modulo gives no padding when end is already aligned, leaving an 8-byte
      // free box.
      size += (spec_.mdat_align - end % spec_.mdat_align) % spec_.mdat_align;
    }
    Bytes box(size, 0);
    put_u32(box, 0, static_cast<std::uint32_t>(size));
    std::copy_n("free", 4, box.begin() + 4);
    return put(box, "free");
  }

  // mdat: its header, the lead bytes, the chunks, then its size patched in.
  marlet::Status write_mdat() {
    const std::uint64_t mdat_offset = out_.position();
    {
      BoxWriter w;
      // An empty box whose size field end() sets to the bare header length. It is patched below
      // once the payload is written.
      w.begin("mdat", mdat_header_ == 16);
      w.end();
      MARLET_TRY(out_.write(w.data()));
    }
    // Lead bytes owned by no chunk, seeded so that they repeat per seed.
    if (camera_) MARLET_TRY(out_.write(seeded_bytes(spec_.seed, 0x4C454144, kLeadBytes)));

    // Interleaves the chunks: each group writes one chunk from every track, in track order. A
    // track with fewer chunks is skipped in the later groups.
    for (std::uint32_t g = 0; g < plan_.groups; ++g) {
      for (std::size_t t = 0; t < plan_.tracks.size(); ++t) MARLET_TRY(write_chunk(t, g));
    }

    const std::uint64_t mdat_size = out_.position() - mdat_offset;
    Bytes field(8);
    if (mdat_header_ == 16) {
      put_u64(field, 0, mdat_size);
      MARLET_TRY(out_.patch(mdat_offset + 8, field));
    } else {
      // The plain layout's 8-byte header holds a 32-bit size.
      if (mdat_size > kU32Max)
        return marlet::fail("mdat of {} bytes needs a 64-bit size; drop --plain-layout", mdat_size);
      put_u32(field, 0, static_cast<std::uint32_t>(mdat_size));
      // Only the first four bytes of the 8-byte field are patched.
      MARLET_TRY(out_.patch(mdat_offset, std::span(field).first(4)));
    }
    map_.boxes.push_back(BoxSpan{"mdat", "mdat", mdat_offset, mdat_size, mdat_header_});
    finals_.ctbo[2] = Span{mdat_offset, mdat_size};
    return {};
  }

  // Chunk `g` of track `t`, when the track has one.
  marlet::Status write_chunk(std::size_t t, std::uint32_t g) {
    const TrackPlan& track = plan_.tracks[t];
    if (g >= track.chunk_samples.size()) return {};
    const std::uint64_t start = out_.position();
    // The file offset is recorded before the chunk's bytes, for the final stco or co64 table.
    finals_.chunk_offsets[t][g] = start;
    const std::uint32_t samples = track.chunk_samples[g];
    switch (track.kind) {
      case Kind::video: {
        // Chunk g starts at frame g × chunk_frames. For example, chunk_frames 10 and g = 2 give
        // frames 20 up to 20 + samples − 1.
        const std::uint32_t first = g * spec_.chunk_frames;
        for (std::uint32_t i = first; i < first + samples; ++i) {
          const Bytes sample = MARLET_TRY(frames_(i));
          if (sample.size() > kU32Max)
            return marlet::fail("frame {}: sample of {} bytes exceeds 4 GB", i, sample.size());
          map_.video_samples.push_back(Span{out_.position(), sample.size()});
          finals_.video_sizes[i] = static_cast<std::uint32_t>(sample.size());
          MARLET_TRY(out_.write(sample));
        }
        map_.video_chunks.push_back(Span{start, out_.position() - start});
        break;
      }
      case Kind::audio: {
        // pcm_start_ keeps each audio track's stream continuous from chunk to chunk.
        const Bytes pcm = audio_pcm(spec_, track.audio_index, pcm_start_[track.audio_index], samples);
        pcm_start_[track.audio_index] += samples;
        map_.audio_chunks[track.audio_index].push_back(Span{start, pcm.size()});
        MARLET_TRY(out_.write(pcm));
        break;
      }
      case Kind::timecode: {
        const Bytes tc = timecode_chunk(plan_, tc_sample_, samples);
        tc_sample_ += samples;
        map_.timecode_chunks.push_back(Span{start, tc.size()});
        MARLET_TRY(out_.write(tc));
        break;
      }
      case Kind::metadata: {
        const std::uint32_t first = g * spec_.chunk_frames;
        for (std::uint32_t i = first; i < first + samples; ++i) MARLET_TRY(out_.write(metadata_sample(plan_, i)));
        map_.metadata_chunks.push_back(Span{start, out_.position() - start});
        break;
      }
    }
    return {};
  }

  // What the sizes and offsets learned must fit in the tables chosen.
  marlet::Status check_tables() const {
    // With not_equal_to, adjacent_find finds the first differing neighbours. When it finds none,
    // every frame has the same size, and zero or one frame always passes.
    if (spec_.video_constant_size && std::adjacent_find(finals_.video_sizes.begin(), finals_.video_sizes.end(),
                                                        std::not_equal_to<>()) != finals_.video_sizes.end())
      return marlet::fail("frames differ in size, so the video stsz cannot be constant");
    if (!spec_.co64) {
      for (const auto& offsets : finals_.chunk_offsets)
        for (auto o : offsets)
          if (o > kU32Max) return marlet::fail("chunk offset {} does not fit a 32-bit stco table; use --co64", o);
    }
    return {};
  }

  marlet::Status write_final_moov() {
    const BoxWriter moov = write_moov(plan_, finals_);
    // The size must match the placeholder because bytes after moov are already written.
    if (moov.size() != moov_size_)
      return marlet::fail("internal: moov changed size from {} to {}", moov_size_, moov.size());
    add_spans(map_, moov, moov_offset_, "moov");
    // moov_last appends moov and then the uuid boxes. Otherwise moov overwrites the zero
    // placeholder in place.
    if (spec_.moov_last) {
      MARLET_TRY(out_.write(moov.data()));
      MARLET_TRY(put_uuids());
    } else {
      MARLET_TRY(out_.patch(moov_offset_, moov.data()));
    }
    return {};
  }

  const Plan plan_;
  // This refers to plan_.spec, so plan_ must stay declared before it. pcm_start_ below likewise
  // reads spec_ during construction.
  const ClipSpec& spec_;
  const FrameSource frames_;
  Sink& out_;
  const bool camera_;
  const std::uint32_t mdat_header_;
  Finals finals_;
  ClipMap map_;
  std::uint64_t moov_size_ = 0;
  std::uint64_t moov_offset_ = 0;
  Bytes uuid_boxes_[2];
  std::vector<std::uint64_t> pcm_start_ = std::vector<std::uint64_t>(spec_.audio.size(), 0);
  std::uint32_t tc_sample_ = 0;
};

marlet::Result<ClipMap> emit_clip(const ClipSpec& spec, FrameSource frames, Sink& out) {
  // Validates first because ClipEmitter assumes a valid spec.
  MARLET_TRY(validate(spec));
  if (!frames) frames = kit_frames(spec);
  return ClipEmitter(spec, std::move(frames), out).run();
}

}  // namespace

marlet::Result<BuiltClip> build_clip(const ClipSpec& spec, FrameSource frames) {
  VectorSink sink;
  ClipMap map = MARLET_TRY(emit_clip(spec, std::move(frames), sink));
  return BuiltClip{sink.take(), std::move(map)};
}

marlet::Result<ClipMap> write_clip(const std::string& path, const ClipSpec& spec, FrameSource frames) {
  MARLET_TRY(validate(spec));
  std::string temp = path + ".crmkit-XXXXXX";
  // mkostemp replaces the XXXXXX with unique characters and creates the file next to `path`, so
  // the final rename stays within one directory.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return marlet::fail("cannot create {}: {}", temp, marlet::system_error_text(errno));
  // Closes and removes the temporary file on any failure, so `path` is left untouched.
  auto failed = [&](marlet::Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  FileSink sink(fd);
  auto map = emit_clip(spec, std::move(frames), sink);
  if (!map) return failed(map.error());
  if (auto flushed = sink.flush(); !flushed) return failed(flushed.error());
  // mkostemp creates the file with mode 0600, so it is widened here. fsync runs before the rename
  // so the data is on disk before the name points at it.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return failed(marlet::Error::io(errno));
  // After a failed close the descriptor is gone, so only the unlink remains.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(marlet::Error::io(errno));
  }
  // rename replaces `path` in one step, so readers see either the old file or the complete new
  // one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved because unlink may overwrite it.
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
  // The CMP1 length goes first as a 2-byte big-endian value.
  out.push_back(static_cast<std::uint8_t>(cmp1.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(cmp1.size()));
  out.insert(out.end(), cmp1.begin(), cmp1.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace testkit
