// Every input a fuzzer ever found a fault with, run again through its target (and the committed
// seed corpus with it), so that a fixed fault stays fixed. Files are named <target>-<what>.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput FuzzSetup
#include "../../fuzz/fuzz_setup.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzDefaults
#include "../../fuzz/fuzz_defaults.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzRecordWalk
#include "../../fuzz/fuzz_record_walk.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzX509
#include "../../fuzz/fuzz_x509.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzSignatureLists
#include "../../fuzz/fuzz_signature_lists.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzRequests
#include "../../fuzz/fuzz_requests.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzSmm
#include "../../fuzz/fuzz_smm.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzHob
#include "../../fuzz/fuzz_hob.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzGpnv
#include "../../fuzz/fuzz_gpnv.cpp"
#undef LLVMFuzzerTestOneInput

namespace nvram_test {
namespace {

namespace fs = std::filesystem;

using Target = int (*)(const uint8_t*, size_t);

struct Named {
  const char* name;
  Target target;
};

const Named kTargets[] = {{"fuzz_setup", FuzzSetup},
                          {"fuzz_defaults", FuzzDefaults},
                          {"fuzz_record_walk", FuzzRecordWalk},
                          {"fuzz_x509", FuzzX509},
                          {"fuzz_signature_lists", FuzzSignatureLists},
                          {"fuzz_requests", FuzzRequests},
                          {"fuzz_smm", FuzzSmm},
                          {"fuzz_hob", FuzzHob},
                          {"fuzz_gpnv", FuzzGpnv}};

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs every input of the directory through its target; returns how many ran per target. A
// missing directory is a failure, not an empty run.
std::map<std::string, size_t> RunAll(const fs::path& dir, bool by_prefix) {
  std::map<std::string, size_t> ran;
  if (!fs::is_directory(dir)) {
    ADD_FAILURE() << "no input directory " << dir;
    return ran;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    std::string parent = entry.path().parent_path().filename().string();
    for (const Named& t : kTargets) {
      bool match = by_prefix ? name.rfind(std::string(t.name) + "-", 0) == 0 : parent == t.name;
      if (!match) continue;
      SCOPED_TRACE(entry.path().string());
      std::vector<uint8_t> data = ReadFile(entry.path());
      t.target(data.data(), data.size());
      ++ran[t.name];
    }
  }
  return ran;
}

TEST(FuzzRegressionTest, FoundInputsStayFixed) {
  std::map<std::string, size_t> ran = RunAll(fs::path(NVRAM_SOURCE_DIR) / "tests/data/fuzz_regressions", true);
  size_t total = 0;
  for (const auto& [target, count] : ran) total += count;
  EXPECT_GT(total, 0u) << "no regression input ran";
}

// Every target has a seed corpus, and each of its inputs runs.
TEST(FuzzRegressionTest, SeedCorpusRuns) {
  std::map<std::string, size_t> ran = RunAll(fs::path(NVRAM_SOURCE_DIR) / "fuzz/corpus", false);
  for (const Named& t : kTargets) EXPECT_GT(ran[t.name], 0u) << "no seed input of " << t.name << " ran";
}

}  // namespace
}  // namespace nvram_test
