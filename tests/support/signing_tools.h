// Test support for the real signing tools (openssl, efitools, sbsigntool): a private temporary
// directory in which shell commands run, and the files they leave there. Keys, certificates and
// signed updates are made afresh by every test that needs them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvram_test {

class SigningWorkspace {
 public:
  SigningWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nvram-signing-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~SigningWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SigningWorkspace(const SigningWorkspace&) = delete;
  SigningWorkspace& operator=(const SigningWorkspace&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs Command with /bin/sh in the directory; its output goes to the file "log". Returns the
  // exit status (128 + signal for a killed one).
  int Run(const std::string& command) const {
    std::string full = "cd '" + dir_.string() + "' && ( " + command + " ) >log 2>&1 </dev/null";
    int status = std::system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  // Runs Command and fails the test with the command's output when it fails.
  bool Sh(const std::string& command) const {
    int status = Run(command);
    if (status != 0) {
      ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << Text("log");
      return false;
    }
    return true;
  }

  std::vector<uint8_t> Bytes(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string Text(const std::string& name) const {
    std::vector<uint8_t> b = Bytes(name);
    return std::string(b.begin(), b.end());
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace nvram_test
