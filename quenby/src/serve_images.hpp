// The image files serve writes into a request's out_dir, and what becomes of
// them when a request fails or is abandoned. Each Server keeps its own record.
//
// An image is written under a temporary name beside its own
// (common/preview_image_names.hpp) and a request's images are put under
// their names together, only once all of them are whole: a reader never sees
// half an image, and a failed request leaves the earlier request's images
// as they were.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_identity.hpp"
#include "marlet/src/error.hpp"

namespace serve {

class ImageFiles {
 public:
  ImageFiles();
  // Removes images written and not published; the images a published batch
  // replaced go for good.
  ~ImageFiles();
  ImageFiles(const ImageFiles&) = delete;
  ImageFiles& operator=(const ImageFiles&) = delete;

  // Writes `bytes` whole as a new file, mode 0600, under a temporary name in
  // `out_dir`, for publish() to put under the name `name`; returns the path
  // the image will have, as text. out_dir must be an absolute path of an
  // existing directory that is not a symbolic link, however it is spelled
  // ("/w/link/." names the link), and the name must hold a regular file or
  // nothing. Anything else, and every system failure, is
  // "無法寫入 {path}：{reason}", and a write that fails removes its file.
  marlet::Result<std::string> write(const std::string& out_dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes);

  // Puts every image written since the last publish() or discard() under its
  // name, all or none: when one cannot be, those already put back go back as
  // they were and every temporary is removed, and the failure names the image.
  marlet::Status publish();
  // Removes the images written and not published.
  void discard();

  // A request begins: the images it publishes stay revocable, each earlier
  // image it replaced kept under the temporary name, until keep_request()
  // says its reply went out whole and they are the client's (the earlier
  // ones then go). Without a request tracked, a publish is final at once.
  void track_request();
  void keep_request();

  // Removes the images that writes have begun and not finished, and every
  // image of the request in hand, putting back the earlier images its
  // published ones replaced; then runs `then` before any other write can
  // begin (in the program, the process ends there). Safe from any thread.
  void abandon(const std::function<void()>& then);

  // Test seam: when it returns an errno for an image's name, the image's
  // write stops half way with that error, as on a full disk.
  void set_write_fault_testonly(std::function<int(std::string_view name)> fault);

 private:
  // A file being written: its folder stays open by the write itself.
  struct Unfinished {
    int folder;
    std::string temporary;
    struct stat made;
  };
  struct Image {
    kestrune::Descriptor folder;
    std::string name;
    std::string temporary;
    std::string shown;  // the path for messages
    struct stat made {};
    // Once published: whether the name held an earlier image, which then
    // waits under `temporary` until the request is kept or undone.
    bool replaced = false;
    struct stat earlier {};
  };

  marlet::Status publish_one(Image& image);
  static void undo(Image& image);
  static void drop_earlier(Image& image);
  static void remove_temporary(const Image& image);

  std::mutex mutex_;
  std::mt19937_64 random_;
  std::vector<Unfinished> unfinished_;
  std::vector<Image> staged_;
  bool tracking_ = false;
  std::vector<Image> published_;  // of the request in hand
  std::function<int(std::string_view)> fault_;
};

}  // namespace serve
