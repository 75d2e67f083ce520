// crmkit OUT.CRM [options]: writes a synthetic CRM clip (or a header-fuzz
// input with --dump-header-seed). Exit 0 on success, 1 when writing fails,
// 2 on a usage error.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/src/clip.hpp"
#include "testkit/src/options.hpp"
#include "marlet/src/rewrite.hpp"

namespace {

marlet::Status write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return marlet::fail("cannot create {}: {}", path, marlet::system_error_text(errno));
  marlet::rewrite::Writer writer(fd);
  marlet::Status written = writer.write(bytes);
  if (written) written = writer.flush();
  if (!written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return std::unexpected(marlet::Error::io(errno));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Frames are made one after another from buffers of the same sizes: keep
  // freed memory in the process instead of mapping it afresh for every frame
  // (first touches of new pages dominate the time otherwise).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto cmd = testkit::parse_crmkit_args(args);
  if (!cmd) {
    std::fprintf(stderr, "crmkit: %s\n%s", cmd.error().message().c_str(), testkit::kCrmkitUsage);
    return 2;
  }
  if (cmd->help) {
    std::fputs(testkit::kCrmkitUsage, stdout);
    return 0;
  }
  marlet::Status done;
  if (cmd->header_seed) {
    auto bytes = testkit::header_seed(cmd->spec);
    done = bytes ? write_file(cmd->output, *bytes) : marlet::Status(std::unexpected(bytes.error()));
  } else {
    auto map = testkit::write_clip(cmd->output, cmd->spec);
    if (!map) done = std::unexpected(map.error());
  }
  if (!done) {
    std::fprintf(stderr, "crmkit: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
