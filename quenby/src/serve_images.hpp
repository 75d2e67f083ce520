// The image files serve writes into a request's out_dir, and what becomes of
// them when a request is abandoned. Each Server keeps its own record.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marlet/src/error.hpp"

namespace serve {

class ImageFiles {
 public:
  ImageFiles() = default;
  ~ImageFiles();
  ImageFiles(const ImageFiles&) = delete;
  ImageFiles& operator=(const ImageFiles&) = delete;

  // Writes `bytes` as the file `name` inside `out_dir` and returns the file's
  // path as text. out_dir must be an absolute path of an existing directory
  // that is not a symbolic link, however it is spelled ("/w/link/." names the
  // link); a regular file under the name is replaced by a new one, made with
  // mode 0600 and written whole. Anything else, and every system failure, is
  // "無法寫入 {path}：{reason}", and a write that fails removes its file.
  marlet::Result<std::string> write(const std::string& out_dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes);

  // A request begins: the files written from now on are its own and
  // abandon() removes them too, until keep_request() says its reply went out
  // whole and they are the client's.
  void track_request();
  void keep_request();

  // Removes the files that writes have begun and not finished, and those the
  // request in hand has written, then runs `then` before any other write can
  // begin (in the program, the process ends there). Safe from any thread.
  void abandon(const std::function<void()>& then);

 private:
  struct Made {
    int dir_fd;  // owned by the write while unfinished, by the record after
    std::string name;
    struct stat made;
  };

  std::mutex mutex_;
  std::vector<Made> unfinished_;
  bool tracking_ = false;
  std::vector<Made> unanswered_;
};

}  // namespace serve
