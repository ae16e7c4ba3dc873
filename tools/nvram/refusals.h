// Why the driver refused a write, in words a user can act on: which attribute rule refused it,
// a value larger than any variable can be, or what the status usually means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/uefi_types.h"
#include "tools/nvram/session.h"

namespace nvram_tool {

// The rule of the global variables, the image security databases or the hardware error records
// that refuses Name under Guid with Attributes, as a sentence; empty when none does.
std::string AttributeRuleRefusing(const VariableId &id, UINT32 attributes);

// A parenthesised explanation with a leading space, for a refused SetVariable of DataSize bytes
// with Attributes; Present holds the attributes of the variable before the write, if it existed.
// Queries the session's store for the largest variable when the status says "no room".
std::string ExplainRefusal(DriverSession &session, const VariableId &id, UINT32 attributes, size_t dataSize,
                           EFI_STATUS status, std::optional<UINT32> present);

}  // namespace nvram_tool
