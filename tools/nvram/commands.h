// The commands of the nvram tool.
#pragma once

#include <string>
#include <vector>

namespace nvram_tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a request failed with an EFI status, or check found problems
inline constexpr int kExitUsage = 2;   // bad input: options, arguments, files, an image that does not fit

// Runs the tool on the arguments after the program name.
int RunTool(const std::vector<std::string> &args);

}  // namespace nvram_tool
