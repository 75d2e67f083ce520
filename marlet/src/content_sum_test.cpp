/*
 * Checks that a ContentSum built from spans added in any order, cut at any byte, or patched by
 * removing and re-adding bytes equals the sum sum_file reads back from a file holding the final
 * bytes. Fixed-seed noise bytes and the fixed seed list keep every run the same, and most checks
 * repeat for each seed. sum_file is also checked on a file longer than one 8 MiB read piece, on
 * trailing zeros the padding of the last word hides, and on descriptors and stop callbacks that
 * make it fail.
 */
#include "marlet/src/content_sum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_identity.hpp"
#include "testkit/src/program_testonly.hpp"

namespace marlet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kestrune::Descriptor;
using testkit::TempDir_testonly;

// Seeds to try: the plain ones a mixer handles worst, and an odd one.
constexpr std::uint64_t kSeeds[] = {0, 1, ~std::uint64_t{0}, 0x5EEDF00DCAFEBEEFull};

// Each 64-bit draw of mt19937_64 supplies eight bytes, low byte first, as `draw` shifts right by 8
// after every byte; equal size and seed give equal bytes.
Bytes noise(std::size_t size, std::uint64_t seed = 7) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  std::uint64_t draw = 0;
  for (std::size_t i = 0; i < size; ++i, draw >>= 8) {
    if (i % 8 == 0) draw = random();
    bytes[i] = static_cast<std::uint8_t>(draw);
  }
  return bytes;
}

// The reference sum: `bytes` laid at position 0, as a file holding exactly them.
ContentSum whole(std::uint64_t seed, const Bytes& bytes) {
  ContentSum sum(seed);
  sum.add(0, bytes);
  return sum;
}

std::span<const std::uint8_t> span_of(const Bytes& bytes, std::size_t start, std::size_t size) {
  return std::span<const std::uint8_t>(bytes).subspan(start, size);
}

// A failed open is only marked as a failure, not an abort, so the case goes on and sum_file then
// reports its own error.
Descriptor open_read(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// Spans in a write order: [start, start + size).
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Cuts [0, size) at `cuts`, in order.
Spans cut(std::size_t size, std::vector<std::size_t> cuts) {
  // Appending `size` closes the last span; e.g. size 10 with cuts {3, 8} gives (0, 3), (3, 5), (8,
  // 2). Cuts must not decrease nor pass `size`, or `end - start` wraps.
  cuts.push_back(size);
  Spans spans;
  std::size_t start = 0;
  for (const std::size_t end : cuts) {
    spans.emplace_back(start, end - start);
    start = end;
  }
  return spans;
}

TEST(ContentSum, AnyWriteOrderGivesTheSumOfTheFileReadBack) {
  TempDir_testonly dir;
  // 203 bytes are 25 whole words and 3 more, so the last word is padded with zeros.
  const Bytes bytes = noise(203);  // not whole words
  const std::string path = dir.write("clip.CRM.partial", bytes);

  Spans one_by_one;
  for (std::size_t i = 0; i < bytes.size(); ++i) one_by_one.emplace_back(i, 1);
  Spans backward = one_by_one;
  std::reverse(backward.begin(), backward.end());
  // Cuts at 3, 11, 41, 97 and 150 fall inside words; 8, 40, 64 and 200 fall on word boundaries.
  Spans uneven = cut(bytes.size(), {3, 8, 11, 40, 41, 64, 97, 150, 200});
  Spans shuffled = uneven;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  const struct {
    const char* name;
    Spans spans;
  } cases[] = {
      {"at once", {{0, bytes.size()}}},
      {"byte by byte", one_by_one},
      {"byte by byte from the end", backward},
      {"uneven spans in order", uneven},
      {"uneven spans shuffled", shuffled},
      {"tail first", {{200, 3}, {0, 200}}},
      {"empty spans between", {{0, 0}, {0, 100}, {57, 0}, {100, 103}, {203, 0}}},
  };
  for (const std::uint64_t seed : kSeeds) {
    // sum_file reads with pread from offset 0, so reopening per seed is not needed for the offset;
    // each seed gets a descriptor of its own.
    const Descriptor fd = open_read(path);
    std::uint64_t read = 0;
    const auto from_file = sum_file(fd.get(), seed, read);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(read, bytes.size());
    for (const auto& c : cases) {
      ContentSum sum(seed);
      // A span of size 0 shares nothing, so the empty spans of the last case leave the sum as it
      // was.
      for (const auto& [start, size] : c.spans) sum.add(start, span_of(bytes, start, size));
      EXPECT_EQ(sum, *from_file) << c.name << ", seed " << seed;
    }
  }
}

// Spans that start or end inside a word go byte by byte; their sum must
// agree with bytes added one at a time.
TEST(ContentSum, UnalignedSpansAgreeWithSingleBytes) {
  // 96 bytes are 12 words; the cases start or end inside words, cross several words, or (8, 88)
  // and (4, 4) end exactly on a word boundary.
  const Bytes bytes = noise(96);
  const struct {
    std::size_t start, size;
  } cases[] = {{1, 1}, {3, 4}, {5, 3}, {7, 2}, {6, 11}, {1, 40}, {0, 33}, {9, 72}, {15, 81}, {8, 88}, {4, 4}};
  for (const std::uint64_t seed : kSeeds) {
    for (const auto& c : cases) {
      ContentSum span(seed), single(seed);
      span.add(c.start, span_of(bytes, c.start, c.size));
      for (std::size_t i = c.start; i < c.start + c.size; ++i) single.add(i, span_of(bytes, i, 1));
      EXPECT_EQ(span, single) << "[" << c.start << ", +" << c.size << "), seed " << seed;
      // A span whose bytes were dropped would leave the empty sum and fail here.
      EXPECT_NE(span, ContentSum(seed)) << "[" << c.start << ", +" << c.size << ") counts for nothing";
    }
  }
}

TEST(ContentSum, PatchTakesBackTheOldBytes) {
  const Bytes original = noise(100);
  const struct {
    const char* name;
    std::size_t position;
    Bytes patch;
  } cases[] = {
      {"a word in place", 16, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"four bytes across a word's end", 13, {0xFF, 0, 0xFF, 0}},
      {"first byte", 0, {0x42}},
      {"last byte", 99, {0}},
      {"a long unaligned table", 3, Bytes(61, 0xAB)},
      {"the same bytes again", 40, Bytes(original.begin() + 40, original.begin() + 52)},
  };
  for (const auto& c : cases) {
    Bytes final_bytes = original;
    // `final_bytes` is what the file holds after the patch is written over the original.
    std::copy(c.patch.begin(), c.patch.end(), final_bytes.begin() + static_cast<std::ptrdiff_t>(c.position));
    const ContentSum expected = whole(kSeeds[3], final_bytes);
    ContentSum patched(kSeeds[3]);
    patched.add(0, original);
    // The bytes taken back are the original ones under the patch, not the patch itself.
    patched.remove(c.position, span_of(original, c.position, c.patch.size()));
    patched.add(c.position, c.patch);
    EXPECT_EQ(patched, expected) << c.name;
    // Linear: the old bytes may even be taken back before they are counted.
    ContentSum taken_first(kSeeds[3]);
    // Removing from the empty sum wraps value_ to kPrime − s; the later adds bring it back.
    taken_first.remove(c.position, span_of(original, c.position, c.patch.size()));
    taken_first.add(c.position, c.patch);
    taken_first.add(0, original);
    EXPECT_EQ(taken_first, expected) << c.name << ", taken back first";
  }

  // Everything taken back leaves the empty sum.
  ContentSum sum(kSeeds[3]);
  // Position 5 starts the 100 bytes inside a word, so both the add and the remove go through
  // partial words.
  sum.add(5, original);
  sum.remove(5, original);
  EXPECT_EQ(sum, ContentSum(kSeeds[3]));
}

TEST(ContentSum, ChangedBytesChangeTheSum) {
  Bytes base = noise(64);
  // With bytes 7 and 15 at 0, setting both to 0x80 adds exactly 2^63 to words 0 and 1: 2^64 in
  // all, which wraps to 0 in 64 bits.
  base[7] = 0x00;  // top bytes of words 0 and 1, for the pair below
  base[15] = 0x00;
  // Bytes 17 and 25 at 0x10 let ++ and -- change them without carry or borrow: word 2 gains 256
  // and word 3 loses 256, so the plain total of the words stays equal.
  base[17] = 0x10;
  base[25] = 0x10;
  struct Case {
    std::string name;
    std::function<void(Bytes&)> change;
  };
  std::vector<Case> cases;
  // Bytes 8 to 15 are word 1; flipping their lowest and highest bits checks every byte place in a
  // word.
  for (std::size_t at = 8; at < 16; ++at) {
    cases.push_back({"low bit of byte " + std::to_string(at), [at](Bytes& b) { b[at] ^= 0x01; }});
    cases.push_back({"high bit of byte " + std::to_string(at), [at](Bytes& b) { b[at] ^= 0x80; }});
  }
  cases.push_back({"2^63 added to two words (0 mod 2^64)", [](Bytes& b) { b[7] = b[15] = 0x80; }});
  cases.push_back({"+1 and -1 in two words", [](Bytes& b) {
                     ++b[17];
                     --b[25];
                   }});
  cases.push_back({"a byte moved by one", [](Bytes& b) { std::swap(b[30], b[31]); }});
  // Words 1 and 5 (bytes 8..15 and 40..47) change places: the same word values at other positions,
  // seen only through the per-word multipliers.
  cases.push_back(
      {"two words swapped", [](Bytes& b) { std::swap_ranges(b.begin() + 8, b.begin() + 16, b.begin() + 40); }});
  cases.push_back({"last byte", [](Bytes& b) { b.back() ^= 0x04; }});
  for (const std::uint64_t seed : kSeeds) {
    const ContentSum before = whole(seed, base);
    for (const auto& c : cases) {
      Bytes changed = base;
      c.change(changed);
      // Guards against a change that leaves the bytes as they were, such as swapping two equal
      // bytes.
      ASSERT_NE(changed, base) << c.name;
      EXPECT_NE(whole(seed, changed), before) << c.name << ", seed " << seed;
    }
  }
  // Same bytes under another seed.
  EXPECT_NE(whole(kSeeds[0], base), whole(kSeeds[1], base));
}

TEST(ContentSum, SumFileCountsWhatItReads) {
  TempDir_testonly dir;
  // Past one read piece, so the file is read in two.
  const Bytes bytes = noise((8u << 20) + 13);
  // A fresh seed, as a writer would take one, rather than one from the fixed list.
  const std::uint64_t seed = random_seed();

  // Written out of order in uneven spans, as the writer appends and then
  // patches.
  ContentSum kept(seed);
  // Spans cross the 8 MiB read boundary and most start inside words: 4099, 1 MiB + 9 and 8 MiB + 1
  // are not multiples of 8.
  Spans spans = cut(bytes.size(), {5, 4096 + 3, 1u << 20, (1u << 20) + 9, 8u << 20, (8u << 20) + 1});
  std::shuffle(spans.begin(), spans.end(), std::mt19937_64(5));
  for (const auto& [start, size] : spans) kept.add(start, span_of(bytes, start, size));

  const Bytes shorter(bytes.begin(), bytes.end() - 3);
  Bytes zeros_after = bytes;
  // The file has 8 MiB + 13 bytes, so its last word holds 5 real bytes padded with 3 zeros; three
  // written zeros fill it with the same value.
  zeros_after.resize(bytes.size() + 3, 0);
  Bytes more_after = bytes;
  // A 1 after the last byte lands in the padded word and gives it another value.
  more_after.push_back(1);
  const struct {
    const char* name;
    const Bytes& file;
    bool same_sum;  // the zero padding of the last word hides trailing zeros
  } cases[] = {
      {"the bytes kept", bytes, true},
      {"cut short", shorter, false},
      {"zeros after", zeros_after, true},
      {"a byte after", more_after, false},
  };
  for (const auto& c : cases) {
    const Descriptor fd = open_read(dir.write("file", c.file));
    std::uint64_t read = 0;
    const auto sum = sum_file(fd.get(), seed, read);
    ASSERT_TRUE(sum) << c.name << ": " << sum.error();
    // `read` counts every byte read, including trailing zeros that leave the sum as it is.
    EXPECT_EQ(read, c.file.size()) << c.name;
    EXPECT_EQ(*sum == kept, c.same_sum) << c.name;
  }

  const Descriptor empty = open_read(dir.write("empty", {}));
  // 99 shows that sum_file resets `bytes_read` even when nothing is read.
  std::uint64_t read = 99;
  const auto sum = sum_file(empty.get(), seed, read);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(*sum, ContentSum(seed));
  // The first pread of an empty file returns 0, so the sum stays at its start value of 0.
  EXPECT_EQ(sum->value(), 0u);
}

TEST(ContentSum, SumFileFailures) {
  TempDir_testonly dir;
  // One byte past a read piece, so a stop after the first piece leaves data unread.
  const std::string path = dir.write("file", Bytes((8u << 20) + 1, 0x5A));
  const Descriptor file = open_read(path);
  const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const Descriptor pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
  const Descriptor write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only);

  // Counts calls of the last case's stop: the first returns false and lets one 8 MiB piece be
  // read, the second returns true.
  int asked = 0;
  const struct {
    const char* name;
    int fd;
    std::function<bool()> stop;
    int error;
    std::uint64_t read;
  } cases[] = {
      {"closed descriptor", -1, {}, EBADF, 0},
      {"write-only descriptor", write_only.get(), {}, EBADF, 0},
      {"folder", folder.get(), {}, EISDIR, 0},
      {"pipe", pipe_in.get(), {}, ESPIPE, 0},
      {"stopped at once", file.get(), [] { return true; }, ECANCELED, 0},
      {"stopped after a piece", file.get(), [&asked] { return ++asked > 1; }, ECANCELED, 8u << 20},
  };
  // Every case starts `read` at 99: the expected value shows bytes_read is zeroed first and counts
  // only what pread returned before the failure.
  for (const auto& c : cases) {
    std::uint64_t read = 99;
    const auto sum = sum_file(c.fd, 1, read, c.stop);
    ASSERT_FALSE(sum) << c.name;
    EXPECT_EQ(sum.error(), c.error) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
  }
}

TEST(ContentSum, SeedsDiffer) {
  // Not a test of randomness: a seed source that gives one value twice in a
  // row is broken.
  EXPECT_NE(random_seed(), random_seed());
}

}  // namespace
}  // namespace marlet
