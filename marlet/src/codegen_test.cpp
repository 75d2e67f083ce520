// GCC 12 at -O2 could free an error moved out of an expected a second time
// (marlet/CMakeLists.txt says how): the shape that failed in the serve
// prefetch, where a result holding its error is moved into an optional and
// then destroyed, with the error's move constructor left out of line.
#include <gtest/gtest.h>

#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlet {
namespace {

// A text with a small buffer of its own, as std::string has; the move is a
// call the optimiser knows the body of.
class Text {
 public:
  explicit Text(const char* text) : size_(std::strlen(text)) {
    data_ = size_ < sizeof local_ ? local_ : new char[size_ + 1];
    std::memcpy(data_, text, size_ + 1);
  }
  [[gnu::noinline]] Text(Text&& other) noexcept { take(other); }
  [[gnu::noinline]] Text& operator=(Text&& other) noexcept {
    release();
    take(other);
    return *this;
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { release(); }

  std::string str() const { return {data_, size_}; }

 private:
  void take(Text& other) {
    size_ = other.size_;
    if (other.data_ == other.local_) {
      data_ = local_;
      std::memcpy(local_, other.local_, sizeof local_);
    } else {
      data_ = other.data_;
    }
    other.data_ = other.local_;
    other.size_ = 0;
  }
  void release() {
    if (data_ != local_) delete[] data_;
  }

  char* data_;
  std::size_t size_;
  char local_[16];
};

struct Picture {
  std::vector<float> samples;
  long width = 0;
};

using Developed = std::expected<Picture, Text>;

[[gnu::noipa]] Developed develop(bool fail) {
  if (fail) return std::unexpected(Text("預先解碼已放棄，另一幀已被要求"));
  return Picture{{1, 2, 3}, 3};
}

// The prefetch thread's shared state.
struct State {
  std::optional<Developed> result;
};

[[gnu::noipa]] void keep(State& state, bool fail) { state.result = develop(fail); }

TEST(Codegen, AResultMovedIntoAnOptionalIsFreedOnce) {
  for (const bool fail : {false, true}) {
    auto state = std::make_unique<State>();
    keep(*state, fail);
    const std::optional<Developed>& kept = state->result;
    ASSERT_TRUE(kept);
    if (fail) {
      ASSERT_FALSE(*kept);
      EXPECT_EQ(kept->error().str(), "預先解碼已放棄，另一幀已被要求");
    } else {
      ASSERT_TRUE(*kept);
      EXPECT_EQ((*kept)->samples.size(), 3u);
    }
    state.reset();  // a pointer freed twice aborts here
  }
}

}  // namespace
}  // namespace marlet
