/*
 * Helpers for the developer commands: comparing freshly encoded bytes with stored ones, turning
 * --frames or --frame into a half-open frame range, measuring how two pictures differ and their
 * PSNR, and comparing a reduced picture with averaged blocks of the full one. Results are written
 * beside the clip with write_file_beside, which refuses to write over the source clip itself. Long
 * loops can call stop_if_cancelled to stop at the shared CANCELLED flag. milliseconds_since times
 * the steps.
 */
#include "quenby/src/developer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "marlet/src/container.hpp"
#include "common/file_identity.hpp"
#include "quenby/src/cli.hpp"

namespace quenby::developer {

// Compares only up to the shorter length, so differing lengths with an equal common prefix still
// read as the same. The text starts with a full-width comma so it can be appended to a message.
// Example: fresh {01 02 03} and stored {01 09} give a common length of 2 and a first difference at
// byte 1 (fresh 02, stored 09).
std::string first_difference(std::span<const std::uint8_t> fresh, std::span<const std::uint8_t> stored) {
  const std::size_t common = std::min(fresh.size(), stored.size());
  const auto [a, b] = std::mismatch(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(common), stored.begin());
  if (a == fresh.begin() + static_cast<std::ptrdiff_t>(common)) return "，共同長度內相同";
  return fmt::format("，第一個不同在位元組 {}（重編 {:02x}，原本 {:02x}）", a - fresh.begin(), *a, *b);
}

// Ranges are half-open. "A..B" clamps both ends to `frames`, and the end never falls below the
// start, so "5..2" gives an empty range [5,5). An empty B runs to the last frame. With 10 frames,
// "8..20" gives [8,10). Without --frames, --frame (default 0) must be below `frames` and selects
// one frame, so a clip with no frames always fails.
marlet::Result<FrameRange> roundtrip_range(const Args& options, std::size_t frames) {
  if (const auto text = option(options, "--frames")) {
    const auto dots = text->find("..");
    if (dots == std::string::npos) return marlet::fail("--frames 的格式是 A..B");
    const auto first = parse_unsigned(std::string_view(*text).substr(0, dots));
    if (!first) return marlet::fail("--frames 的起點要是整數");
    const std::string_view last_text = std::string_view(*text).substr(dots + 2);
    std::uint64_t last = frames;
    if (!last_text.empty()) {
      const auto parsed = parse_unsigned(last_text);
      if (!parsed) return marlet::fail("--frames 的終點要是整數");
      last = *parsed;
    }
    const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(*first, frames));
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(last, frames));
    return FrameRange{begin, std::max(begin, end)};
  }
  const auto index = parse_unsigned(option(options, "--frame").value_or("0"));
  if (!index) return marlet::fail("--frame 要是整數");
  if (*index >= frames) return marlet::fail("只有 {} 幀", frames);
  return FrameRange{static_cast<std::size_t>(*index), static_cast<std::size_t>(*index) + 1};
}

// Only the common length is compared. The strict > keeps the earliest position of the largest
// difference, and i == 0 seeds that position, so identical pictures report position 0 with both
// values of sample 0. Empty inputs return the default-built result.
PictureDifference picture_difference(std::span<const std::uint16_t> source, std::span<const std::uint16_t> rewritten) {
  PictureDifference difference;
  const std::size_t common = std::min(source.size(), rewritten.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::int32_t d = std::int32_t{source[i]} - std::int32_t{rewritten[i]};
    const std::uint32_t magnitude = static_cast<std::uint32_t>(d < 0 ? -d : d);
    // At most 2^32 × 2^28 samples would wrap; frames are far smaller.
    difference.sum_squares += std::uint64_t{magnitude} * magnitude;
    // Position 0 stands when nothing differs.
    if (i == 0 || magnitude > difference.largest) {
      difference.largest = magnitude;
      difference.position = i;
      difference.source_value = source[i];
      difference.rewritten_value = rewritten[i];
    }
  }
  return difference;
}

// The mean squared error is sum_squares / count. Zero error gives +infinity. Example: a sum of 400
// over 100 samples gives an mse of 4, and with peak 4 the result is 10·log10(16/4) ≈ 6.02 dB.
double psnr(std::uint64_t sum_squares, std::size_t count, double peak) {
  const double mse = static_cast<double>(sum_squares) / static_cast<double>(count);
  if (mse == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(peak * peak / mse);
}

// Only +infinity is replaced by `infinite`; every other value, NaN or −infinity included, is
// printed with two decimals and " dB".
std::string psnr_text(double value, std::string_view infinite) {
  if (std::isinf(value) && value > 0) return std::string(infinite);
  return fmt::format("{:.2f} dB", value);
}

// Each reduced sample (x, y) is compared with the mean of up to scale×scale full-picture samples
// that have the same row and column parity. Example: with scale 2 and y = 3, y/2 = 1 and y%2 = 1,
// so the full rows are 2·(2+0)+1 = 5 and 2·(2+1)+1 = 7. Rows and columns past the full picture end
// a block early, and samples past the span are skipped. A reduced sample with no full samples is
// left out of the mean, and the result is 0 when none are counted.
double same_colour_difference(std::span<const std::uint16_t> full, std::size_t full_width, std::size_t full_height,
                              std::span<const std::uint16_t> reduced, std::size_t width, std::size_t rows,
                              std::size_t scale) {
  double sum = 0.0;
  std::uint64_t counted = 0;
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < width && y * width + x < reduced.size(); ++x) {
      double block_sum = 0.0;
      std::uint64_t block_count = 0;
      for (std::size_t a = 0; a < scale; ++a) {
        const std::size_t row = 2 * (scale * (y / 2) + a) + y % 2;
        if (row >= full_height) break;
        for (std::size_t b = 0; b < scale; ++b) {
          const std::size_t column = 2 * (scale * (x / 2) + b) + x % 2;
          if (column >= full_width) break;
          if (row * full_width + column >= full.size()) continue;
          block_sum += full[row * full_width + column];
          ++block_count;
        }
      }
      if (block_count == 0) continue;
      sum += std::abs(static_cast<double>(reduced[y * width + x]) - block_sum / static_cast<double>(block_count));
      ++counted;
    }
  }
  return counted == 0 ? 0.0 : sum / static_cast<double>(counted);
}

// Same as the two-part form with an empty body.
marlet::Status write_file_beside(const std::string& path, std::span<const std::uint8_t> bytes,
                                 const std::string& source) {
  return write_file_beside(path, bytes, {}, source);
}

marlet::Status write_file_beside(const std::string& path, std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body, const std::string& source) {
  // Non-blocking so that a FIFO without a reader cannot hang the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(marlet::Error::io(errno));
  struct stat target {
  }, clip{};
  // The source check uses the descriptor just opened, so a path that leads to the source clip by
  // another name is refused too. If fstat fails, `target` stays zeroed, so the file is neither
  // truncated nor unlinked later.
  if (::fstat(fd, &target) == 0 && ::stat(source.c_str(), &clip) == 0 && kestrune::same_file(target, clip)) {
    ::close(fd);
    return marlet::fail("{} 就是來源檔，不覆寫", marlet::container::utf8_lossy(path));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was only needed for the open; writes block normally from here on.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // An existing file is written over and then cut to the new length rather
  // than emptied first: its cached pages are reused instead of freed and
  // made again (emptying a 17 MB picture and writing it anew took twice as
  // long), and emptying would also have the file system flush it on close.
  // A file left half written (a full disk, a file-size limit) is of no use
  // to anyone: a regular file still under the path goes.
  auto failed = [&](int err) {
    if (S_ISREG(target.st_mode) && kestrune::still_named(AT_FDCWD, path.c_str(), target)) ::unlink(path.c_str());
    return std::unexpected(marlet::Error::io(err));
  };
  // Writes the head and then the body, retrying after EINTR and after short writes. A write that
  // returns 0 counts as EIO, so the loop can't spin forever.
  for (std::span<const std::uint8_t> bytes : {head, body}) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return failed(err);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  // Only a regular file is cut, to head plus body, which drops any tail left over from a longer
  // old file.
  if (S_ISREG(target.st_mode) && ::ftruncate(fd, static_cast<off_t>(head.size() + body.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// The acquire load pairs with whatever sets CANCELLED, so work done before cancellation is visible
// once it is seen.
marlet::Status stop_if_cancelled() {
  if (CANCELLED.load(std::memory_order_acquire)) return marlet::fail(kCancelledText);
  return {};
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quenby::developer
