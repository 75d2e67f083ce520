/*
 * Turns the kit's frame-rate and start-timecode text into numbers. parse_frame_rate first matches
 * the named 1001 rates and otherwise takes a plain whole number. timecode_frames checks the
 * timecode's layout, digits and ranges, counts frames at the nominal rate, and subtracts the
 * skipped numbers when drop-frame counting applies.
 */
#include "testkit/src/timing.hpp"

#include <array>
#include <charconv>
#include <string>

namespace testkit {
namespace {

// Only exactly two ASCII digits pass, so "07" gives 7, and "7" or "+7" fail.
bool parse_two_digits(std::string_view s, std::uint32_t& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  return true;
}

}  // namespace

marlet::Result<FrameRate> parse_frame_rate(std::string_view text) {
  struct Named {
    std::string_view text;
    std::uint32_t nominal;
  };
  // "23.98" and "47.95" are short spellings of "23.976" and "47.952"; for example, "29.97" gives
  // {30000, 1001, 30}.
  static constexpr std::array<Named, 7> kNtsc = {
      {{"23.976", 24}, {"23.98", 24}, {"29.97", 30}, {"47.952", 48}, {"59.94", 60}, {"119.88", 120}, {"47.95", 48}}};
  for (const auto& n : kNtsc)
    if (text == n.text) return FrameRate{n.nominal * 1000, 1001, n.nominal};

  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The text must be digits only and fully consumed, so "25" gives {25000, 1000, 25}, while "0",
  // "241", "25fps" and "" fail.
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only || ec != std::errc() || ptr != end || value < 1 || value > 240)
    return marlet::fail("bad frame rate \"{}\": use a whole number 1..240 or 23.976, 29.97, 47.952, 59.94, 119.88",
                        text);
  return FrameRate{value * 1000, 1000, value};
}

marlet::Result<std::uint32_t> timecode_frames(std::string_view text, std::uint32_t nominal, bool drop_frame) {
  auto bad = [&](std::string_view why) { return marlet::fail("bad timecode \"{}\": {}", text, why); };
  // A zero rate is refused before the frame-number check and the multiply.
  if (nominal < 1) return bad("no frame rate");
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || (text[8] != ':' && text[8] != ';'))
    return bad("expected HH:MM:SS:FF");
  if (text[8] == ';' && !drop_frame) return bad("';' marks drop-frame counting, which needs --drop-frame");
  std::uint32_t hh = 0, mm = 0, ss = 0, ff = 0;
  if (!parse_two_digits(text.substr(0, 2), hh) || !parse_two_digits(text.substr(3, 2), mm) ||
      !parse_two_digits(text.substr(6, 2), ss) || !parse_two_digits(text.substr(9, 2), ff))
    return bad("expected two digits in each field");
  if (hh > 23 || mm > 59 || ss > 59) return bad("hours, minutes or seconds out of range");
  if (ff >= nominal) return bad("frame number not below the rate");
  const std::uint32_t minutes = 60 * hh + mm;
  // For example, "01:02:03:04" at 25 gives minutes 62 and (3720 + 3) * 25 + 4 = 93079.
  std::uint32_t frames = (60 * minutes + ss) * nominal + ff;
  if (drops_frames(nominal, drop_frame)) {
    const std::uint32_t dropped = nominal / 15;  // 2 at 29.97, 4 at 59.94
    if (ss == 0 && mm % 10 != 0 && ff < dropped) return bad("that frame number is dropped in drop-frame counting");
    // Every tenth minute keeps its numbers, so "00:10:00;00" at 30 gives 18000 - 2 * (10 - 1) =
    // 17982.
    frames -= dropped * (minutes - minutes / 10);
  }
  return frames;
}

}  // namespace testkit
