/*
 * Reads the tool's input files whole and writes its outputs so that a failed or interrupted run
 * leaves the old file in place. ReplaceFileAtomically fills a temporary file next to the target
 * and renames or links it into place, while a signal handler removes that file if the run is ended
 * early. The handler finds it through two globals, so only one temporary file can be in use at a
 * time. Standard output goes through a buffer that keeps its first write error until
 * FinishStandardOutput reports it. Failures are thrown as UsageError.
 */
#include "tools/nvram/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace nvram_tool {

namespace fs = std::filesystem;

namespace {

// An input stream is read up to this size; more is refused (a device such as /dev/zero never
// ends). The largest input the tool needs is a defaults file of up to an area size (16 MiB).
constexpr size_t kMaxInputSize = size_t{64} << 20;

// CreateTemporary builds names with this suffix and IsTemporaryFileOf recognises them by it, so
// both must agree: vars.fd gives .vars.fd.nvram- and six random characters.
constexpr char kTemporarySuffix[] = ".nvram-";
constexpr size_t kTemporaryRandom = 6;  // the XXXXXX of mkstemp

std::string Reason(int error) { return std::strerror(error); }

// The temporary file being written, removed by a signal that ends the tool. Set and cleared
// with the signals blocked, so that the handler sees either no path or a whole one.
char gTemporaryPath[PATH_MAX];
// volatile sig_atomic_t is the type a signal handler can portably share with the code it
// interrupts.
volatile sig_atomic_t gTemporaryActive = 0;

// These can be caught. SIGKILL cannot, and what it leaves behind is picked up by
// RemoveStaleTemporaryFiles.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Calls only functions that are allowed in a signal handler. The signal is blocked while its
// handler runs, so the raised one takes effect on return; with the default action restored, the
// parent process sees the tool ended by that signal.
extern "C" void RemoveTemporaryAndDie(int signal) {
  if (gTemporaryActive != 0) ::unlink(gTemporaryPath);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

sigset_t CleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) sigaddset(&set, s);
  return set;
}

void InstallCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : kCleanupSignals) {
    struct sigaction current {};
    ::sigaction(s, nullptr, &current);
    // Under nohup, for example, SIGHUP arrives ignored and must stay so.
    if (current.sa_handler == SIG_IGN) continue;  // keep what the caller chose to ignore
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

// Creates the temporary file of Path in Dir; returns its descriptor, its path in gTemporaryPath.
int CreateTemporary(const fs::path &dir, const fs::path &path) {
  std::string file = ".";
  file += path.filename().string();
  file += kTemporarySuffix;
  file += "XXXXXX";
  // The file lies in the target's own directory because rename and link do not work across file
  // systems.
  const std::string name = (dir / file).string();
  if (name.size() >= sizeof(gTemporaryPath)) throw UsageError("path too long: " + path.string());
  InstallCleanupHandlers();
  // A signal that arrives between mkstemp and the setting of the flag is held back until the mask
  // is restored; otherwise the handler would miss a file that already exists.
  sigset_t block = CleanupSignalSet(), previous;
  ::sigprocmask(SIG_BLOCK, &block, &previous);
  std::memcpy(gTemporaryPath, name.c_str(), name.size() + 1);
  int fd = ::mkstemp(gTemporaryPath);
  // Saved at once, since the next system call may change errno.
  const int error = errno;
  if (fd >= 0) gTemporaryActive = 1;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) throw UsageError("cannot create a file in " + dir.string() + ": " + Reason(error));
  return fd;
}

// Forgets the temporary file (renamed or removed).
void ReleaseTemporary() {
  // Call this after the file is renamed or unlinked. With the flag cleared earlier, a signal in
  // between would leave the file behind.
  sigset_t block = CleanupSignalSet(), previous;
  ::sigprocmask(SIG_BLOCK, &block, &previous);
  gTemporaryActive = 0;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Writes all of Bytes to Fd; returns 0 or the errno of the failure.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped. EINTR
    // means nothing was written, and the call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A test hook: the tool's tests make a run end by a signal between the write of the temporary
// file and its rename, to see that the temporary file goes with it.
void TestSignalBeforeRename() {
  const char *value = std::getenv("NVRAM_TOOL_TEST_SIGNAL_BEFORE_RENAME");
  if (value != nullptr) ::raise(std::atoi(value));
}

// The path a replacement writes: a symbolic link is followed to its target.
fs::path ReplacedPath(const fs::path &requested) {
  std::error_code ec;
  // Renaming onto the link itself would replace the link with a file and leave its target as it
  // was. A link whose target does not exist is refused by canonical.
  if (!fs::is_symlink(requested, ec)) return requested;
  fs::path target = fs::canonical(requested, ec);
  if (ec) throw UsageError("cannot resolve " + requested.string() + ": " + ec.message());
  return target;
}

}  // namespace

// For the name vars.fd, .vars.fd.nvram-a1B2c3 matches. The exact length and the letters-and-digits
// test keep files that merely start alike from being removed.
bool IsTemporaryFileOf(const std::string &fileName, const std::string &name) {
  std::string prefix = ".";
  prefix += name;
  prefix += kTemporarySuffix;
  if (fileName.size() != prefix.size() + kTemporaryRandom || fileName.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < fileName.size(); ++i) {
    const char c = fileName[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

Bytes ReadInputFile(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError("cannot open " + path.string() + ": " + Reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw UsageError(path.string() + " is a directory, not a file");
  }
  Bytes bytes;
  // Only a regular file's st_size tells how much will be read; pipes and devices grow the buffer
  // as they go.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw UsageError("cannot read " + path.string() + ": " + Reason(error));
    }
    if (n == 0) break;
    // Tested before the insert, so bytes never grows past the limit even if the source does not
    // end.
    if (bytes.size() + static_cast<size_t>(n) > kMaxInputSize) {
      ::close(fd);
      throw UsageError(path.string() + " holds more than " + std::to_string(kMaxInputSize >> 20) +
                       " MiB; no input of the tool is that large");
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

void ReplaceFileAtomically(const fs::path &requested, std::span<const uint8_t> bytes, bool noReplace) {
  const fs::path path = ReplacedPath(requested);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) throw UsageError(path.string() + " is a directory");
  if (exists && !S_ISREG(old.st_mode)) throw UsageError(path.string() + " is not a regular file, so it is not replaced");
  if (exists && noReplace) throw UsageError(requested.string() + " exists");
  mode_t mode = 0;
  if (exists) {
    mode = old.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With 022 a
    // new file gets 0666 & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  int fd = CreateTemporary(dir, path);
  const std::string temp = gTemporaryPath;
  // Does not return. It unlinks the file before releasing it, so a signal in between still finds
  // it registered.
  auto fail = [&](const std::string &what, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    ReleaseTemporary();
    throw UsageError(what + ": " + Reason(error) + " (" + requested.string() + " is unchanged)");
  };
  if (int error = WriteAll(fd, bytes)) fail("cannot write " + temp, error);
  // The owner and group first: a change of owner may clear the set-id bits that fchmod sets.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    fail("cannot give the new file the owner and group of " + path.string() + " (" + std::to_string(old.st_uid) +
             ":" + std::to_string(old.st_gid) + ") to replace it",
         errno);
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set the permissions of " + temp, errno);
  // The contents must reach the disk before the rename does; otherwise a crash could leave the new
  // name on an incomplete file.
  if (::fsync(fd) != 0) fail("cannot flush " + temp, errno);
  const int closed = ::close(fd);
  // Marks the descriptor as gone even if close failed, so that fail does not close it a second
  // time.
  fd = -1;
  if (closed != 0) fail("cannot close " + temp, errno);
  TestSignalBeforeRename();
  if (noReplace) {
    // link fails with EEXIST if the name exists, where rename would overwrite it. This also
    // catches a file created after the stat above.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      ReleaseTemporary();
      if (error == EEXIST) throw UsageError(requested.string() + " exists");
      throw UsageError("cannot create " + path.string() + ": " + Reason(error));
    }
    ::unlink(temp.c_str());
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    fail("cannot replace " + path.string(), errno);
  }
  ReleaseTemporary();
  // Flushes the directory so that the new name survives a crash. A failure is ignored because the
  // file is already in place.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void WriteOutputFile(const std::string &target, std::span<const uint8_t> bytes) {
  if (target == "-") {
    // A failed write is not reported here; it shows when FinishStandardOutput is called.
    std::cout.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    ReplaceFileAtomically(target, bytes);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw UsageError(target + " is a directory");
  // Devices and pipes are written in place, since a rename would put a regular file where the node
  // was.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError("cannot open " + target + ": " + Reason(errno));
  int error = WriteAll(fd, bytes);
  // close can report a late write error, but an earlier one is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw UsageError("cannot write " + target + ": " + Reason(error));
}

void RemoveStaleTemporaryFiles(const fs::path &requested) {
  const fs::path path = ReplacedPath(requested);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  std::error_code ec;
  // If the directory cannot be opened, ec is set and the loop has nothing to visit, so the cleanup
  // is skipped without an error.
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec)) {
    const std::string fileName = entry.path().filename().string();
    if (!IsTemporaryFileOf(fileName, name)) continue;
    std::error_code removed;
    if (fs::remove(entry.path(), removed)) {
      std::cerr << "nvram: note: removed " << entry.path().string() << ", left by a run that was killed\n";
    }
  }
}

namespace {

// Standard output through write(2), so that the first failure and its errno are kept.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() { setp(buffer_, buffer_ + sizeof(buffer_)); }
  int Error() const { return error_; }

 protected:
  // Called when the buffer is full: it is emptied first, then c goes into the free space. On
  // failure, eof makes std::cout set its badbit.
  int_type overflow(int_type c) override {
    if (Drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain(); }

 private:
  int Drain() {
    // After the first failure nothing more is written and later bytes are dropped, so error_ keeps
    // the original errno.
    if (error_ == 0) {
      error_ = WriteAll(STDOUT_FILENO, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(pbase()),
                                                                 static_cast<size_t>(pptr() - pbase())));
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return error_ == 0 ? 0 : -1;
  }

  char buffer_[65536];
  int error_ = 0;
};

StandardOutputBuffer &OutputBuffer() {
  static StandardOutputBuffer buffer;
  return buffer;
}

}  // namespace

CheckedStandardOutput::CheckedStandardOutput() : previous_(std::cout.rdbuf(&OutputBuffer())) {}

// The flush must come before the switch back, or bytes still held in the buffer would not be
// written. Errors are not reported here, so call FinishStandardOutput first.
CheckedStandardOutput::~CheckedStandardOutput() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

void FinishStandardOutput() {
  std::cout.flush();
  // This buffer knows the errno and gives the fuller message; the plain stream test below also
  // covers std::cout with any other buffer.
  if (std::cout.rdbuf() == &OutputBuffer() && OutputBuffer().Error() != 0) {
    throw UsageError("cannot write to standard output: " + Reason(OutputBuffer().Error()));
  }
  if (!std::cout) throw UsageError("cannot write to standard output");
}

}  // namespace nvram_tool
