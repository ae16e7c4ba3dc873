/*
 * Opens an image, locks it with flock, reads it whole and can later put new content in its place.
 * The constructor repeats open, check, lock and compare until the locked descriptor is the file
 * the path names, and only then reads. The descriptor stays open for the object's life because
 * closing it releases the lock, so Replace runs under the same lock as the read.
 */
#include "tools/nvram/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include "tools/nvram/files.h"
#include "tools/nvram/image.h"

namespace nvram_tool {

namespace fs = std::filesystem;

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", s);
  return text;
}

}  // namespace

ImageFile::ImageFile(const fs::path &path, Lock lock, double waitSeconds) : path_(path), lock_(lock) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole constructor, reopened files included. A negative wait counts as
  // zero, which still tries the lock once.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(std::max(0.0, waitSeconds) * 1e6));
  auto busyWait = std::chrono::milliseconds(1);
  for (;;) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the mode is checked before any read.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) throw UsageError("no such image file: " + path.string());
      throw UsageError("cannot open the image file " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw UsageError("cannot open the image file " + path.string() + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw UsageError(path.string() + " is a directory, not an image file");
    if (!S_ISREG(st.st_mode)) {
      throw UsageError(path.string() + " is " + KindOf(st.st_mode) + ", not an image file (images are regular files)");
    }
    // The descriptor is read-only, which flock accepts even for an exclusive lock, so write
    // permission has to be asked for separately.
    if (lock == Lock::kExclusive && ::access(path.c_str(), W_OK) != 0) {
      throw UsageError("image file " + path.string() + " is not writable");
    }
    // LOCK_NB makes flock return at once, so the loop can watch the deadline; it sleeps 1, 2, 4,
    // 8, 16 and then 20 ms between tries.
    const int operation = (lock == Lock::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        throw UsageError("cannot lock the image file " + path.string() + ": " + std::strerror(errno));
      }
      if (Clock::now() >= deadline) {
        throw UsageError("the image file " + path.string() + " is in use by another nvram run (waited " +
                         Seconds(waitSeconds) + "; --wait SECONDS waits longer)");
      }
      std::this_thread::sleep_for(busyWait);
      busyWait = std::min(busyWait * 2, std::chrono::milliseconds(20));
    }
    // A writer that held the lock may have replaced the file: then this lock is on the old one.
    struct stat now {};
    // Device and inode number together identify a file. If the path is gone, stat fails and the
    // next round's open reports it.
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      links_ = static_cast<unsigned long>(st.st_nlink);
      break;
    }
    ::close(fd_);
    fd_ = -1;
  }
  // Done only once the lock is confirmed: before that, a temporary file could belong to a writer
  // still at work.
  if (lock == Lock::kExclusive) RemoveStaleTemporaryFiles(path);

  // Asks for the size again, as the file may have changed while this run waited for the lock.
  struct stat st {};
  ::fstat(fd_, &st);
  content_.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content_.size()) {
    ssize_t n = ::pread(fd_, content_.data() + done, content_.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError("cannot read the image file " + path.string() + ": " + std::strerror(errno));
    // The file ended before the size it reported; the resize below drops the unread part.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  content_.resize(done);
  if (content_.empty()) throw UsageError("image file " + path.string() + " is empty");
  if (content_.size() % Layout::kPage != 0) {
    throw UsageError("image file " + path.string() + " has " + Hex(content_.size()) +
                     " bytes, not a whole number of 4 KiB flash pages");
  }
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ImageFile::Replace(std::span<const uint8_t> bytes) {
  if (lock_ != Lock::kExclusive) throw std::logic_error("the image is replaced only under the exclusive lock");
  // The rename leaves this lock on the old file. A run waiting for it then finds another inode at
  // the path and opens the new file.
  ReplaceFileAtomically(path_, bytes);
  if (links_ > 1) {
    std::cerr << "nvram: note: " << path_.string() << " had " << links_
              << " hard links; the replacement is a new file, so the other links keep the old image\n";
  }
}

}  // namespace nvram_tool
