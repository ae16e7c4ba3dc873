// The files of the nvram tool besides the image: input files read whole (regular files, or
// streams such as pipes and FIFOs), output files written either by an atomic replacement
// (regular files and new paths) or straight into what is there (devices, FIFOs, standard output),
// and the atomic replacement itself. Every failure throws UsageError with the file name and a
// plain reason.
#pragma once

#include <filesystem>
#include <streambuf>
#include <span>
#include <string>

#include "tools/nvram/text.h"

namespace nvram_tool {

// Reads a whole input file (set --file, import, --defaults). A path that is not a regular file
// (a pipe, a FIFO, a character device) is read as a stream to its end; a directory is refused.
Bytes ReadInputFile(const std::filesystem::path &path);

// Replaces (or creates) a regular file atomically: a temporary file ".NAME.nvram-XXXXXX" in the
// same directory is written, flushed to the disk, given the owner, group and permission bits of
// the file it replaces, renamed over it, and the directory flushed. A symbolic link is followed:
// its target is replaced. The path then names a new file: other hard links of the old one keep
// the old content. With noReplace, an existing file is not replaced (UsageError "exists").
// A signal that ends the tool meanwhile removes the temporary file. Throws UsageError on
// failure; the old file is then unchanged.
void ReplaceFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes, bool noReplace = false);

// Writes an output file (get -o): "-" is standard output; a regular file or a new path is
// replaced atomically; anything else (a character device, a FIFO) is written straight into.
void WriteOutputFile(const std::string &target, std::span<const uint8_t> bytes);

// Removes the temporary files ".NAME.nvram-XXXXXX" that a run killed before its replacement left
// beside Path. Only safe while the caller holds the exclusive lock of the file.
void RemoveStaleTemporaryFiles(const std::filesystem::path &path);

// The name of a temporary file of Path, as ReplaceFileAtomically makes them.
bool IsTemporaryFileOf(const std::string &fileName, const std::string &name);

// While it lives, std::cout goes through a buffer that keeps the first write error of standard
// output.
class CheckedStandardOutput {
 public:
  CheckedStandardOutput();
  ~CheckedStandardOutput();
  CheckedStandardOutput(const CheckedStandardOutput &) = delete;
  CheckedStandardOutput &operator=(const CheckedStandardOutput &) = delete;

 private:
  std::streambuf *previous_;
};
// Flushes standard output; throws UsageError when a write to it failed (a full disk, /dev/full).
void FinishStandardOutput();

}  // namespace nvram_tool
