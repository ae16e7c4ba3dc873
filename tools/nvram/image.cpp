#include "tools/nvram/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nvram_tool {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText() { return std::strerror(errno); }

void CheckPageMultiple(uint64_t value, const char *what) {
  if (value % Layout::kPage != 0) {
    throw UsageError(std::string(what) + " " + Hex(value) + " is not a multiple of the 4 KiB flash page (0x1000)");
  }
}

bool Overlap(uint64_t a, uint64_t b, uint64_t size) { return a < b + size && b < a + size; }

}  // namespace

uint64_t Layout::RequiredImageSize() const {
  uint64_t end = mainOffset + areaSize;
  if (backupOffset && *backupOffset + areaSize > end) end = *backupOffset + areaSize;
  return end;
}

void Layout::Validate(uint64_t imageSize) const {
  CheckPageMultiple(mainOffset, "main area offset");
  CheckPageMultiple(areaSize, "area size");
  if (areaSize == 0) throw UsageError("area size 0: an NVRAM area needs at least one 4 KiB page");
  if (areaSize > kMaxAreaSize) throw UsageError("area size " + Hex(areaSize) + " is above the largest supported (0x1000000)");
  if (backupOffset) {
    CheckPageMultiple(*backupOffset, "backup area offset");
    if (Overlap(mainOffset, *backupOffset, areaSize)) {
      throw UsageError("the main area (" + Hex(mainOffset) + ") and the backup area (" + Hex(*backupOffset) +
                       ") overlap for area size " + Hex(areaSize));
    }
  }
  if (mainOffset > UINT64_MAX / 4 || (backupOffset && *backupOffset > UINT64_MAX / 4)) {
    throw UsageError("area offset out of range");
  }
  if (imageSize < RequiredImageSize()) {
    throw UsageError("image too small for the layout: it has " + Hex(imageSize) + " bytes, the layout (" + Describe() +
                     ") needs " + Hex(RequiredImageSize()));
  }
}

std::string Layout::Describe() const {
  std::string text = "main area at " + Hex(mainOffset) + ", ";
  text += backupOffset ? "backup area at " + Hex(*backupOffset) : std::string("no backup area");
  text += ", area size " + Hex(areaSize);
  return text;
}

Bytes ReadImageFile(const fs::path &path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw UsageError("no such image file: " + path.string());
  if (fs::is_directory(path, ec)) throw UsageError(path.string() + " is a directory, not an image file");
  Bytes bytes = ReadInputFile(path);
  if (bytes.empty()) throw UsageError("image file " + path.string() + " is empty");
  if (bytes.size() % Layout::kPage != 0) {
    throw UsageError("image file " + path.string() + " has " + Hex(bytes.size()) +
                     " bytes, not a whole number of 4 KiB flash pages");
  }
  return bytes;
}

Bytes ReadInputFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot open " + path.string() + ": " + ErrnoText());
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError("cannot read " + path.string());
  return bytes;
}

void WriteFileAtomically(const fs::path &requested, std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::path path = requested;
  if (fs::is_symlink(path, ec)) {
    path = fs::canonical(requested, ec);
    if (ec) throw UsageError("cannot resolve " + requested.string() + ": " + ec.message());
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  mode_t mode = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  std::string tempName = ".";
  tempName += path.filename().string();
  tempName += ".nvram-XXXXXX";
  std::string temp = (dir / tempName).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw UsageError("cannot create a file in " + dir.string() + ": " + ErrnoText());
  auto fail = [&](const std::string &what) {
    std::string text = what + ": " + ErrnoText();
    ::close(fd);
    ::unlink(temp.c_str());
    throw UsageError(text + " (" + requested.string() + " is unchanged)");
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + temp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set the permissions of " + temp);
  if (::fsync(fd) != 0) fail("cannot flush " + temp);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw UsageError("cannot close " + temp + ": " + ErrnoText());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = ErrnoText();
    ::unlink(temp.c_str());
    throw UsageError("cannot replace " + path.string() + ": " + text);
  }
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void WriteImageFileAtomically(const fs::path &path, std::span<const uint8_t> bytes) {
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    throw UsageError("image file " + path.string() + " is not writable");
  }
  WriteFileAtomically(path, bytes);
}

}  // namespace nvram_tool
