/*
 * Turns crmkit's argument vector into a CrmkitCommand made of an output path, a ClipSpec and two
 * mode flags. Each argument is either an output path, a bare flag or an option that takes the next
 * argument as its value, and each value goes through the numeric helpers in the anonymous
 * namespace. After the loop come, in this order, the contradiction checks, the one-output rule,
 * validate(spec) and the clip-only limits. The first failure found is returned as the error.
 */
#include "testkit/src/options.hpp"

#include <charconv>
#include <set>
#include <string_view>

namespace testkit {

// Printed text only: none of the defaults it names is read back by the parser, so changing a
// default in ClipSpec does not update this text.
const char* const kCrmkitUsage =
    "usage: crmkit OUT.CRM [options]\n"
    "  --width N --height N    display size (default 4096 x 2160)\n"
    "  --margin N              pixels the coded frame adds to each axis (16)\n"
    "  --frames N              video frames (3)\n"
    "  --levels 1..3           wavelet levels (3)\n"
    "  --bits N                sample bit depth 1..14 (12; 16 for header seeds)\n"
    "  --median-bits N         median bits of the extended CMP1 fields (= bits)\n"
    "  --short-cmp1            36-byte CMP1 without the extended fields\n"
    "  --cfa 0..3              colour filter layout (0)\n"
    "  --crx-version V         CRX version field, e.g. 0x200 (0x200)\n"
    "  --fps R                 23.976, 29.97, 47.952, 59.94, 119.88 or a whole number (23.976)\n"
    "  --timecode HH:MM:SS:FF  start timecode (01:02:03:04)\n"
    "  --drop-frame            drop-frame counting (29.97, 59.94)\n"
    "  --no-timecode           no tmcd track\n"
    "  --audio CH[,CH...]      one audio track per entry with CH channels (1,1)\n"
    "  --audio-bits 16|24      PCM sample width (16)\n"
    "  --audio-rate HZ         sample rate (48000)\n"
    "  --audio-true-sizes      stsz gives bytes per PCM frame, not the constant 1\n"
    "  --no-audio              no audio tracks\n"
    "  --co64 | --stco         chunk-offset tables (co64)\n"
    "  --moov-last             mdat before moov\n"
    "  --chunk-frames N        video frames per chunk (10)\n"
    "  --mdat-align N          align the mdat payload to N bytes, 0 for none (2097152)\n"
    "  --mdhd-v1               version-1 mdhd boxes\n"
    "  --video-stsz-constant   one constant video sample size\n"
    "  --plain-layout          no vendor boxes, meta track, padding; 8-byte mdat header\n"
    "  --partial | --no-partial  partial flag on planes 0 and 1 (on)\n"
    "  --lossless-frames       code the scene with a quantization step of 1 everywhere\n"
    "  --blank-frames          all-zero subbands and a flat QP table instead of the scene\n"
    "  --extra-bytes N         tile extra area per frame (6)\n"
    "  --header-tail N         extra bytes at the end of each frame's header area (0)\n"
    "  --seed S                seed of picture and audio noise and filler bytes (1)\n"
    "  --dump-header-seed      write the CMP1 length, CMP1 and frame 0 instead of a clip\n";

namespace {

// Accepts only plain decimal digits, so "", "+5", "-5", " 5" and "5x" all fail with the same
// message. Overflow past 64 bits also fails, because from_chars reports it as an error rather than
// wrapping.
marlet::Result<std::uint64_t> parse_unsigned(std::string_view name, std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  // from_chars already rejects a leading sign, but this digit check also keeps out anything else
  // from_chars might tolerate and rejects an empty text before parsing.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The ptr test demands that the whole text was consumed, and max is inclusive: for example, max
  // 1<<30 allows 1073741824 but not 1073741825.
  if (!digits || ec != std::errc() || ptr != text.data() + text.size() || value > max)
    return marlet::fail("{} needs a whole number 0..{}, got \"{}\"", name, max, text);
  return value;
}

marlet::Result<std::uint32_t> parse_u32(std::string_view name, std::string_view text, std::uint32_t lo,
                                        std::uint32_t hi) {
  const std::uint64_t v = MARLET_TRY(parse_unsigned(name, text, 0xFFFFFFFFull));
  if (v < lo || v > hi) return marlet::fail("{} must be {}..{}, got {}", name, lo, hi, v);
  return static_cast<std::uint32_t>(v);
}

// Splits on commas and needs at least one count. An empty text, an empty part ("1,,2") or a
// trailing comma ("2,") gives an empty part, which parse_u32 refuses. For example, "2,1,6" yields
// {2, 1, 6}.
marlet::Result<std::vector<std::uint32_t>> parse_channels(std::string_view text) {
  std::vector<std::uint32_t> channels;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Each part's own error is dropped and replaced by the message below, which quotes the whole
    // --audio text.
    const auto count = parse_u32("--audio", part, 1, 64);
    if (!count) return marlet::fail("--audio needs comma-separated channel counts 1..64, got \"{}\"", text);
    channels.push_back(*count);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The track limit is checked only after every part has parsed, so a bad count is reported before
  // a count of tracks above 16.
  if (channels.size() > 16) return marlet::fail("--audio takes at most 16 tracks");
  return channels;
}

// Takes hex with a 0x or 0X prefix, or plain decimal, both limited to 0..0xFFFF. For example,
// "0x100" gives 256, while "0x" and "0x10000" both fail.
marlet::Result<std::uint32_t> parse_version(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const std::string_view hex = text.substr(2);
    std::uint32_t v = 0;
    // Parsing into uint32_t lets a value just over 16 bits, such as 0x10000, parse successfully so
    // the v > 0xFFFF test can reject it with this message.
    const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (hex.empty() || ec != std::errc() || ptr != hex.data() + hex.size() || v > 0xFFFF)
      return marlet::fail("--crx-version needs a 16-bit value such as 0x200, got \"{}\"", text);
    return v;
  }
  return parse_u32("--crx-version", text, 0, 0xFFFF);
}

}  // namespace

// Options may appear in any order and may come before or after the output path. A valued option
// always takes the next argument as its value, even when that argument begins with "--".
marlet::Result<CrmkitCommand> parse_crmkit_args(const std::vector<std::string>& args) {
  static const std::set<std::string_view> kFlags = {"--drop-frame",
                                                    "--no-timecode",
                                                    "--audio-true-sizes",
                                                    "--no-audio",
                                                    "--co64",
                                                    "--stco",
                                                    "--moov-last",
                                                    "--partial",
                                                    "--plain-layout",
                                                    "--dump-header-seed",
                                                    "--short-cmp1",
                                                    "--mdhd-v1",
                                                    "--video-stsz-constant",
                                                    "--help",
                                                    "--no-partial",
                                                    "--lossless-frames",
                                                    "--blank-frames"};
  static const std::set<std::string_view> kValued = {
      "--width",        "--height",      "--margin",      "--frames",      "--levels", "--bits",       "--median-bits",
      "--cfa",          "--crx-version", "--fps",         "--timecode",    "--audio",  "--audio-bits", "--audio-rate",
      "--chunk-frames", "--mdat-align",  "--extra-bytes", "--header-tail", "--seed"};

  CrmkitCommand cmd;
  ClipSpec& s = cmd.spec;
  // Holds every option seen, flags and valued alike. It enforces the at-most-once rule and later
  // drives the contradiction checks, which therefore do not depend on the order of the arguments.
  std::set<std::string> seen;
  std::vector<std::string> outputs;
  // The timecode is stored here as text with no format check, and it is copied into the spec only
  // after the contradiction checks pass.
  std::string fps_text, timecode_text;
  bool have_timecode = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any argument that does not start with "--" counts as an output path, except a single-dash
    // option such as "-w". A lone "-" has size 1, so it is taken as a path.
    if (!arg.starts_with("--") || arg == "--") {
      if (arg == "--") return marlet::fail("unknown option \"--\"");
      if (arg.starts_with("-") && arg.size() > 1) return marlet::fail("unknown option \"{}\"", arg);
      outputs.push_back(arg);
      continue;
    }
    const bool is_flag = kFlags.contains(arg);
    if (!is_flag && !kValued.contains(arg)) return marlet::fail("unknown option \"{}\"", arg);
    // Flags count as well, so "--blank-frames --blank-frames" is refused here before any
    // contradiction check runs.
    if (!seen.insert(arg).second) return marlet::fail("{} given twice", arg);
    if (is_flag) {
      if (arg == "--drop-frame")
        s.drop_frame = true;
      else if (arg == "--no-timecode")
        s.timecode.reset();
      else if (arg == "--audio-true-sizes")
        s.audio_true_sizes = true;
      else if (arg == "--no-audio")
        s.audio.clear();
      else if (arg == "--co64")
        s.co64 = true;
      else if (arg == "--stco")
        s.co64 = false;
      else if (arg == "--moov-last")
        s.moov_last = true;
      else if (arg == "--partial")
        s.partial = true;
      else if (arg == "--no-partial")
        s.partial = false;
      else if (arg == "--lossless-frames")
        s.content = FrameContent::lossless;
      else if (arg == "--blank-frames")
        s.content = FrameContent::blank;
      else if (arg == "--plain-layout")
        s.plain_layout = true;
      else if (arg == "--dump-header-seed")
        cmd.header_seed = true;
      else if (arg == "--short-cmp1")
        s.short_cmp1 = true;
      else if (arg == "--mdhd-v1")
        s.mdhd_v1 = true;
      else if (arg == "--video-stsz-constant")
        s.video_constant_size = true;
      else if (arg == "--help")
        cmd.help = true;
      continue;
    }
    // A valued option given as the last argument has no value to consume, so it fails here rather
    // than reading past the end of the vector.
    if (i + 1 >= args.size()) return marlet::fail("{} needs a value", arg);
    const std::string& v = args[++i];
    if (arg == "--width")
      s.width = MARLET_TRY(parse_u32(arg, v, 1, 65535));
    else if (arg == "--height")
      s.height = MARLET_TRY(parse_u32(arg, v, 1, 65535));
    else if (arg == "--margin")
      s.margin = MARLET_TRY(parse_u32(arg, v, 0, 4096));
    else if (arg == "--frames")
      s.frames = MARLET_TRY(parse_u32(arg, v, 0, 1'000'000));
    else if (arg == "--levels")
      s.levels = MARLET_TRY(parse_u32(arg, v, 1, 3));
    else if (arg == "--bits")
      s.bits = MARLET_TRY(parse_u32(arg, v, 1, 16));
    else if (arg == "--median-bits")
      s.median_bits = MARLET_TRY(parse_u32(arg, v, 1, 16));
    else if (arg == "--cfa")
      s.cfa = MARLET_TRY(parse_u32(arg, v, 0, 3));
    else if (arg == "--crx-version")
      s.crx_version = MARLET_TRY(parse_version(v));
    else if (arg == "--fps")
      s.fps = MARLET_TRY(parse_frame_rate(v));
    else if (arg == "--timecode") {
      timecode_text = v;
      have_timecode = true;
    } else if (arg == "--audio")
      s.audio = MARLET_TRY(parse_channels(v));
    else if (arg == "--audio-bits") {
      s.audio_bits = MARLET_TRY(parse_u32(arg, v, 16, 24));
      // The 16..24 range check lets values such as 20 through, so this second test narrows the
      // accepted values to exactly 16 and 24.
      if (s.audio_bits != 16 && s.audio_bits != 24) return marlet::fail("--audio-bits must be 16 or 24, got {}", v);
    } else if (arg == "--audio-rate")
      s.audio_rate = MARLET_TRY(parse_u32(arg, v, 8000, 65535));
    else if (arg == "--chunk-frames")
      s.chunk_frames = MARLET_TRY(parse_u32(arg, v, 1, 1000));
    else if (arg == "--mdat-align")
      s.mdat_align = MARLET_TRY(parse_unsigned(arg, v, 1ull << 30));
    else if (arg == "--extra-bytes")
      s.extra_bytes = MARLET_TRY(parse_u32(arg, v, 0, 65535));
    else if (arg == "--header-tail")
      s.header_tail = MARLET_TRY(parse_u32(arg, v, 0, 65535));
    else if (arg == "--seed")
      s.seed = MARLET_TRY(parse_unsigned(arg, v, ~0ull));
  }

  // With --help, the command returns right after the loop, skipping the contradiction checks, the
  // output rule and validate. That is why "--help" alone, with no output path, succeeds.
  if (cmd.help) return cmd;
  auto both = [&](const char* a, const char* b) { return seen.contains(a) && seen.contains(b); };
  // Each pair is refused whenever both options appear, in either order. Every --no-audio pair
  // guards an audio setting that would otherwise be silently discarded.
  for (auto [a, b] : {std::pair{"--co64", "--stco"},
                      {"--audio", "--no-audio"},
                      {"--timecode", "--no-timecode"},
                      {"--drop-frame", "--no-timecode"},
                      {"--audio-bits", "--no-audio"},
                      {"--audio-true-sizes", "--no-audio"},
                      {"--audio-rate", "--no-audio"},
                      {"--partial", "--no-partial"},
                      {"--lossless-frames", "--blank-frames"}})
    if (both(a, b)) return marlet::fail("{} and {} contradict each other", a, b);
  if (have_timecode) s.timecode = timecode_text;
  if (outputs.empty()) return marlet::fail("no output file given");
  if (outputs.size() > 1) return marlet::fail("one output file only, got \"{}\" and \"{}\"", outputs[0], outputs[1]);
  cmd.output = outputs[0];
  // Any error from validate is returned unchanged, so some refusals come from that function and
  // not from the checks written here.
  MARLET_TRY(validate(s));
  // A clip is made to be decoded; header seeds keep these shapes, as inputs
  // the codec must refuse.
  if (!cmd.header_seed) {
    // These limits apply only to real clips. With --dump-header-seed, depths up to 16 and odd
    // coded sizes pass, because the header-fuzz input is meant to carry them.
    if (s.bits > kMaxClipBits)
      return marlet::fail("--bits {} makes a clip nothing decodes: clips take 1..{} bits", s.bits, kMaxClipBits);
    for (const auto& [name, side] : {std::pair{"width", s.width}, std::pair{"height", s.height}}) {
      // The sum is done in 64 bits so that a large side plus margin cannot wrap. For example,
      // width 63 with the default margin 16 gives 79, which is odd and so refused. Width is
      // checked before height, so width is the side named when both are odd.
      const std::uint64_t coded = std::uint64_t{side} + s.margin;
      if (coded % 2 != 0)
        return marlet::fail("--{} {} with --margin {} gives an odd coded frame ({}), which nothing decodes", name, side,
                            s.margin, coded);
    }
  }
  return cmd;
}

}  // namespace testkit
