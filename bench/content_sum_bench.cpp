// Speed of the content sum that checks a written clip before it is
// published: kept while the clip is written (ContentSum::add over memory),
// and read back through the file's descriptor (sum_file over a file in the
// page cache, as a clip just written and synced is).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "marlet/src/content_sum.hpp"

namespace {

constexpr std::size_t kBufferSize = 64u << 20;
constexpr std::size_t kFileSize = 256u << 20;

std::vector<std::uint8_t> noise(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t draw = random();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(draw >> (8 * k));
  }
  return bytes;
}

// A file of kFileSize bytes, written once and read once so that it sits in
// the page cache. Its name is removed as soon as it is open: the space goes
// back when the program ends, however it ends.
class CachedFile {
 public:
  static const CachedFile& get() {
    static const CachedFile file;
    return file;
  }

  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

  ~CachedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  CachedFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "content-sum-bench-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "no temporary file";
      return;
    }
    ::unlink(pattern.c_str());
    const std::vector<std::uint8_t> piece = noise(8u << 20);
    for (std::size_t written = 0; written < kFileSize; written += piece.size()) {
      if (::write(fd_, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        error_ = "cannot write the temporary file";
        return;
      }
    }
    std::uint64_t read = 0;
    if (!marlet::sum_file(fd_, 1, read) || read != kFileSize) error_ = "cannot read the temporary file back";
  }

  int fd_ = -1;
  std::string error_;
};

void BM_ContentSumAdd(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = noise(kBufferSize);
  marlet::ContentSum sum(marlet::random_seed());
  for (auto _ : state) {
    sum.add(0, bytes);
    benchmark::DoNotOptimize(sum.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_ContentSumAdd)->Unit(benchmark::kMillisecond);

void BM_ContentSumFile(benchmark::State& state) {
  const CachedFile& file = CachedFile::get();
  if (!file.error().empty()) {
    state.SkipWithError(file.error().c_str());
    return;
  }
  const std::uint64_t seed = marlet::random_seed();
  for (auto _ : state) {
    std::uint64_t read = 0;
    const auto sum = marlet::sum_file(file.fd(), seed, read);
    if (!sum || read != kFileSize) {
      state.SkipWithError("sum_file failed");
      break;
    }
    benchmark::DoNotOptimize(sum->value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ContentSumFile)->Unit(benchmark::kMillisecond);

}  // namespace
