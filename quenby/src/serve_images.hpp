// The image files serve writes into a request's out_dir, and what becomes of
// them when a request fails or is abandoned. Each Server keeps its own record.
//
// An image is written whole under a temporary name beside its own
// (common/preview_image_names.hpp); once all of a request's images are
// whole they take their names one after another, each in one rename: a
// reader never sees half an image, and a failed request leaves the earlier
// request's images as they were. Until the request's reply is out, each
// earlier image an image replaced waits under a temporary name, so that it
// can come back. An earlier image is never removed because a rename failed:
// one that cannot come back (a failing disk) waits on under its temporary
// name until its name holds nothing and renames work again, and goes only
// once that name holds another file outside any request in hand.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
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
  // replaced go for good. Earlier images still waiting are put back once more.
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
  // name, one after another, all or none: when one cannot be, those already
  // put under theirs go back as they were and every temporary is removed, and
  // the failure names the image; an earlier image that cannot go back waits.
  // Where the file system cannot swap two names (no RENAME_EXCHANGE) the
  // earlier image is first moved to a temporary name of its own, so that the
  // name holds nothing for a moment.
  marlet::Status publish();
  // Removes the images written and not published.
  void discard();

  // A request begins: the images it publishes stay revocable, each earlier
  // image it replaced kept under a temporary name, until keep_request()
  // says its reply went out whole and they are the client's (the earlier
  // ones then go). Without a request tracked, a publish is final at once.
  // Both put waiting earlier images back, or let them go (see above).
  void track_request();
  void keep_request();

  // Removes the images that writes have begun and not finished, and every
  // image of the request in hand, putting back the earlier images its
  // published ones replaced (those that cannot come back wait, and are tried
  // once more); then runs `then` before any other write can
  // begin (in the program, the process ends there). Safe from any thread.
  void abandon(const std::function<void()>& then);

  // Test seam: when it returns an errno for an image's name, the image's
  // write stops half way with that error, as on a full disk.
  void set_write_fault_testonly(std::function<int(std::string_view name)> fault);
  // Test seam: while not 0, every rename with flags fails with this errno, as
  // on a file system that does not take them.
  void refuse_rename_flags_testonly(int err);
  // Test seam: asked before each rename, with the names it moves from and to;
  // a non-zero errno fails that rename, as a failing disk would. It may change
  // the folder first, as another process could.
  void set_rename_fault_testonly(std::function<int(std::string_view from, std::string_view to)> fault);

 private:
  // What comes after "無法寫入 {path}：" when a write fails.
  using Reason = std::string;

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
    // waits under `aside` (the temporary's name, after a swap) until the
    // request is kept or undone.
    bool replaced = false;
    std::string aside;
    struct stat earlier {};
  };

  std::expected<void, Reason> write_image(const std::string& out_dir, Image image, std::span<const std::uint8_t> bytes);
  std::expected<kestrune::Descriptor, Reason> make_temporary(Image& image);
  void finish(Image&& image, bool whole);
  int fault_for(std::string_view name);

  int rename_at(int folder, const char* from, const char* to, unsigned flags = 0) const;
  marlet::Status publish_one(Image& image);
  marlet::Status publish_without_swap(Image& image);
  std::expected<void, int> step_aside(Image& image);
  void undo(Image& image);
  // Renames the earlier image back under the name while that holds nothing.
  bool put_back(const Image& image) const;
  // Hands the earlier images that `undone` could not put back to waiting_.
  void leave_waiting(std::span<Image> undone);
  // Whether a request is in hand while the waiting images are looked at.
  enum class RequestState {
    settled,  // none: a waiting image whose name holds another file was replaced, and goes
    in_hand   // its earlier publishes may hold names: only free names are given back
  };
  // Puts each waiting image back under its name while that holds nothing;
  // one whose name holds another file goes once the request is settled.
  void return_waiting(RequestState request);
  static void drop_earlier(Image& image);
  static void remove_temporary(const Image& image);

  std::mutex mutex_;
  std::vector<Unfinished> unfinished_;
  std::vector<Image> staged_;
  bool tracking_ = false;
  std::vector<Image> published_;  // of the request in hand
  // Earlier images that could not be put back (`replaced`, under `aside`).
  std::vector<Image> waiting_;
  std::function<int(std::string_view)> fault_;
  int refused_flags_ = 0;
  std::function<int(std::string_view, std::string_view)> rename_fault_;
};

}  // namespace serve
