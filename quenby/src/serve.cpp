// The request loop, the reply envelope, the key-reading rules and dispatch.
#include "quenby/src/serve.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <new>

#include "quenby/src/cli.hpp"
#include "quenby/src/commands.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/serve_state.hpp"
#include "quenby/src/serve_stop.hpp"

namespace serve {

namespace {

const Json* member(const Json& request, const std::string& key) {
  if (!request.is_object()) return nullptr;
  const auto found = request.find(key);
  return found == request.end() ? nullptr : &*found;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Checked before parsing: the JSON reader and writer recurse per level.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The command as a debug text: None, or Some("…") with quotes and
// backslashes escaped.
std::string debug_command(const std::optional<std::string>& command) {
  if (!command) return "None";
  std::string text = "Some(\"";
  for (const char c : *command) {
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text += "\")";
  return text;
}

Json error_object(std::string_view message) {
  Json reply = Json::object();
  reply["error"] = quenby::lossy_utf8(message);
  return reply;
}

std::string envelope(Json reply, Json id) {
  reply["ok"] = !reply.contains("error");
  reply["id"] = std::move(id);
  return quenby::event_text(reply);
}

// Waits until `fd` is ready for `events` (or in error) or the end is asked
// for; false when it is not ready yet. Reads and writes restart after a
// signal, so they are made only once the descriptor is ready.
bool wait_until_ready(int fd, short events) {
  const int termination = quenby::termination_fd();
  pollfd waiting[2] = {{fd, events, 0}, {termination, POLLIN, 0}};
  // Without the signal's descriptor, the flag is looked at now and then.
  const int ready = ::poll(waiting, termination >= 0 ? 2 : 1, termination >= 0 ? -1 : 100);
  return ready > 0 && waiting[0].revents != 0;
}

// Splits the input into lines. A line longer than kMaxLineBytes is skipped
// up to its newline without being kept in memory.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End, Error };

  explicit LineReader(int fd) : fd_(fd) {}

  Kind next(std::string& line) {
    bool discarding = false;
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        const bool too_long = discarding || newline > kMaxLineBytes;
        if (!too_long) line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return too_long ? Kind::TooLong : Kind::Line;
      }
      scanned_ = buffer_.size();
      if (discarding || buffer_.size() > kMaxLineBytes) {
        discarding = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (at_end_) {
        if (discarding) return Kind::TooLong;
        if (buffer_.empty()) return Kind::End;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Kind::Line;
      }
      // A request to end (SIGTERM, SIGHUP) is honoured between requests.
      if (quenby::TERMINATED.load(std::memory_order_acquire)) return Kind::End;
      if (!wait_until_ready(fd_, POLLIN)) continue;
      char chunk[1 << 16];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Kind::Error;
      }
      if (got == 0)
        at_end_ = true;
      else
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  bool at_end_ = false;
};

// Waits up to `limit` for room in `fd`; false when none came.
bool wait_for_room(int fd, std::chrono::steady_clock::duration limit) {
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  pollfd waiting{fd, POLLOUT, 0};
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(milliseconds, 1, INT_MAX));
  return ::poll(&waiting, 1, timeout) > 0 && waiting.revents != 0;
}

enum class Written { Whole, Failed, Stopped };

// Writes `text` in pieces that fit where the reader has made room, so that a
// reader that stops reading cannot hold the process past a request to end.
// Once the end is asked for, the reply goes on while the reader takes each
// piece within kReplyGrace of the last (or of the write's start), for
// kReplyCap at most: a reader that keeps taking it gets it whole, one that
// has stalled gets it cut at once. `begun` tells whether any of it went out,
// `error` why a write failed.
Written write_line(int fd, std::string_view text, bool& begun, int& error) {
  using Clock = std::chrono::steady_clock;
  // Up to PIPE_BUF fits in a pipe that reports room, without blocking.
  constexpr std::size_t kPiece = PIPE_BUF;
  begun = false;
  Clock::time_point progress = Clock::now();
  std::optional<Clock::time_point> ended;
  while (!text.empty()) {
    if (quenby::TERMINATED.load(std::memory_order_acquire)) {
      const Clock::time_point now = Clock::now();
      if (!ended) ended = now;
      const Clock::time_point deadline = std::min(progress + kReplyGrace, *ended + kReplyCap);
      if (now >= deadline) return Written::Stopped;
      if (!wait_for_room(fd, deadline - now)) continue;
    } else if (!wait_until_ready(fd, POLLOUT)) {
      continue;
    }
    const ssize_t wrote = ::write(fd, text.data(), std::min(text.size(), kPiece));
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno;
      return Written::Failed;
    }
    begun = true;
    progress = Clock::now();
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return Written::Whole;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

std::optional<std::string> string_key(const Json& request, const std::string& key) {
  const Json* value = member(request, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Result<std::string> required_string(const Json& request, const std::string& key) {
  std::optional<std::string> value = string_key(request, key);
  if (!value) return marlet::fail("缺少 {}", key);
  return std::move(*value);
}

std::optional<double> number_key(const Json& request, const std::string& key) {
  const Json* value = member(request, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> count_key(const Json& request, const std::string& key) {
  const Json* value = member(request, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

bool flag_key(const Json& request, const std::string& key) {
  const Json* value = member(request, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Result<marlet::Crop> crop_from(const Json& request) {
  const Json* value = member(request, "crop");
  if (value == nullptr || !value->is_array() || value->size() != 4) return marlet::Crop{};
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(*value)[i].is_number()) return marlet::fail("crop 需要四個數值");
    v[i] = (*value)[i].get<double>();
  }
  return marlet::Crop{v[0], v[1], v[2], v[3]};
}

std::string path_key(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::string key = absolute ? "/" : "";
  bool appended = false;
  bool leading = true;  // no component seen yet
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path stays, as it says "here"; inner ones go.
    const bool keep = part != "." || (leading && !absolute);
    leading = false;
    if (!keep) continue;
    if (appended) key.push_back('/');
    key.append(part);
    appended = true;
  }
  return key;
}

// ---------------------------------------------------------------------------
// Server

Server::Server() = default;

Server::~Server() {
  // Each Prefetch marks its thread abandoned (a decode not yet begun is
  // skipped) and joins it, so no thread outlives the server and none runs
  // into the process's static teardown.
  prefetch_.reset();
  let_go_.reset();
}

Result<Json> Server::handle(const Json& request) {
  reap_finished();
  const std::optional<std::string> command = string_key(request, "cmd");
  if (command == "version") {
    Json reply = Json::object();
    reply["version"] = std::string(quenby::kVersion);
    return reply;
  }
  if (command == "develop_info") return develop_info(request);
  if (command == "thumbnail") return thumbnail(request);
  if (command == "develop") return develop(request);
  if (command == "preview") return preview(request);
  if (command == "white_balance") return white_balance(request);
  return marlet::fail("不明的指令：{}", debug_command(command));
}

std::optional<std::string> Server::reply_to_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  if (nests_deeper_than(line, kMaxDepth))
    return envelope(error_object(fmt::format("請求不是合法的 JSON：巢狀超過 {} 層", kMaxDepth)), nullptr);

  Json request;
  try {
    request = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& error) {
    return envelope(error_object(fmt::format("請求不是合法的 JSON：{}", error.what())), nullptr);
  }
  Json id = nullptr;
  if (const Json* given = member(request, "id")) id = *given;

  // A failure that escapes as an exception (memory, a thread) is still one
  // reply; the server goes on.
  Json reply;
  try {
    Result<Json> result = handle(request);
    // Its images take their names, one after another, only when it succeeded.
    if (result)
      if (marlet::Status published = images_.publish(); !published) result = std::unexpected(published.error());
    reply = result ? std::move(*result) : error_object(result.error().message());
  } catch (const std::bad_alloc&) {
    reply = error_object("記憶體不足，無法處理這個請求");
  } catch (const std::exception& error) {
    reply = error_object(fmt::format("處理請求時發生錯誤：{}", error.what()));
  }
  // A failed request leaves none of its images.
  images_.discard();
  return envelope(std::move(reply), std::move(id));
}

marlet::Status run(int in_fd, int out_fd, std::function<void(bool reply_begun)> abandon) {
  Server server;
  ImageFiles& images = server.images();
  // A request's images go with it when it is abandoned.
  auto give_up = [&](bool reply_begun) {
    images.abandon([&] {
      if (abandon) abandon(reply_begun);
    });
  };
  // Declared after the server: it stops watching before the server goes.
  std::optional<RequestStop> stop;
  if (abandon) stop.emplace(quenby::TERMINATED, [&] { give_up(false); });
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    const LineReader::Kind kind = reader.next(line);
    if (kind == LineReader::Kind::End || kind == LineReader::Kind::Error) break;
    if (stop && !stop->begin()) {
      give_up(false);
      return marlet::fail(quenby::kCancelledText);
    }
    images.track_request();
    // Until its reply is made, a request is ended with the process.
    struct Ended {
      std::optional<RequestStop>& stop;
      ~Ended() {
        if (stop) stop->end();
      }
    } ended{stop};
    std::optional<std::string> reply;
    if (kind == LineReader::Kind::TooLong) {
      reply = envelope(error_object(fmt::format("請求太長：一行最多 {} 位元組", kMaxLineBytes)), nullptr);
    } else {
      if (line.ends_with('\r')) line.pop_back();
      reply = server.reply_to_line(line);
    }
    if (!reply) {
      images.keep_request();
      continue;
    }
    reply->push_back('\n');
    // Once the reply is made, the watcher no longer ends the process: it
    // could cut the line while the reader is taking it. The write sees a
    // request to end itself, and gives up only when the reader stalls.
    if (stop) stop->end();
    bool begun = false;
    int error = 0;
    const Written written = write_line(out_fd, *reply, begun, error);
    if (written == Written::Failed) {
      // Nobody will learn of the images: they are not left for the client,
      // and the earlier ones they replaced come back.
      images.abandon([] {});
      return marlet::fail("無法寫出回覆：{}", marlet::system_error_text(error));
    }
    if (written == Written::Stopped) {
      give_up(begun);
      return marlet::fail(quenby::kCancelledText);
    }
    images.keep_request();
  }
  return {};
}

}  // namespace serve

namespace quenby {

namespace {

// Says that a request was cancelled only when `fd` has room for it now: a
// reader that does not read must not hold up the end.
void say_if_room(int fd, const std::string& text) {
  pollfd room{fd, POLLOUT, 0};
  if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  }
}

}  // namespace

Status serve(bool json) {
  // SIGINT does not reach here: serve keeps running through an interrupt.
  // The message of an abandoned request is made beforehand, as the process
  // ends from another thread in the middle of the request.
  const std::string cancelled =
      json ? event_text(error_event(kCancelledText)) + "\n" : std::string(kCancelledText) + "\n";
  const int channel = json ? STDOUT_FILENO : STDERR_FILENO;
  marlet::Status ended = ::serve::run(STDIN_FILENO, STDOUT_FILENO, [&](bool reply_begun) {
    // Nothing may follow a reply line cut short.
    if (!(reply_begun && channel == STDOUT_FILENO)) say_if_room(channel, cancelled);
    ::_exit(3);
  });
  // A reply that could not be written is said on standard error, which the
  // JSON channel (standard output) may not reach.
  if (!ended && json && ended.error().message() != kCancelledText)
    say_if_room(STDERR_FILENO, ended.error().message() + "\n");
  return ended;
}

}  // namespace quenby
