// nvram: reads, writes and checks the UEFI variables of a raw SPI flash image through the NVRAM
// driver's own code on the simulated platform. See nvram --help and docs/format.md.
#include <string>
#include <vector>

#include "tools/nvram/commands.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return nvram_tool::RunTool(args);
}
