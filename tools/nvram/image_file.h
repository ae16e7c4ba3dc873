// The image file of one run of the tool, opened and locked: readers share the lock, a writer
// holds it alone from its read to its replacement of the file, so that concurrent runs on one
// image serialise instead of losing each other's writes. Only regular files are images; nothing
// blocks on a FIFO or a device.
#pragma once

#include <filesystem>
#include <span>
#include <utility>

#include "tools/nvram/text.h"

namespace nvram_tool {

class ImageFile {
 public:
  enum class Lock { kShared, kExclusive };
  static constexpr double kDefaultWaitSeconds = 30;

  // Opens Path and takes its lock, waiting up to WaitSeconds for another run to release it
  // (UsageError after that). When another run replaced the file meanwhile, the new file is
  // opened and locked. With the exclusive lock, the temporary files that killed runs left beside
  // the image are removed. Throws UsageError for a missing file, a directory, a file that is not
  // regular, an unwritable file (exclusive lock) and for an image that is empty or not a whole
  // number of 4 KiB flash pages.
  ImageFile(const std::filesystem::path &path, Lock lock, double waitSeconds);
  ~ImageFile();
  ImageFile(const ImageFile &) = delete;
  ImageFile &operator=(const ImageFile &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  // The content as read under the lock.
  const Bytes &Content() const { return content_; }
  // The content, moved out (Content is empty afterwards).
  Bytes TakeContent() { return std::move(content_); }

  // Replaces the file atomically with Bytes (see ReplaceFileAtomically), keeping its owner,
  // group and mode; needs the exclusive lock. Says so when other hard links keep the old image.
  void Replace(std::span<const uint8_t> bytes);

 private:
  std::filesystem::path path_;
  Lock lock_;
  int fd_ = -1;
  unsigned long links_ = 1;
  Bytes content_;
};

}  // namespace nvram_tool
