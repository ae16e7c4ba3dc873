// HOB lists as the earlier boot phase could hand them over: any sequence of HOBs of any type and
// content (set-up HOBs with any areas, sizes and flags, short ones among them; records of the
// variable names the earlier phase used, with any sizes and names; other GUID HOBs and other
// types), lengths left as built or damaged to 0 or below a header, and the end-of-list HOB. The
// driver's store set-up and its collection of the earlier phase's variable names run over the
// list and a flash that holds an erased or a formatted area; afterwards nothing of the scratch
// pool or of boot-time memory may stay taken.
//
// Input: byte 0 picks the flash content; then HOBs, each a kind byte and its fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "driver/driver_state.h"
#include "driver/pei_variable_names.h"
#include "persistence/scratch_pool.h"
#include "persistence/store_setup.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "sim/flash_access.h"
#include "sim/hob_list.h"
#include "sim/nor_flash.h"
#include "sim/sim_platform.h"
#include "sim/status_code.h"

namespace fuzz_hob {

using Reader = FuzzInput;

constexpr size_t kFlashSize = 0x20000;
constexpr UINT64 kBase = FlashAccess::kDefaultBase;

// A set-up HOB: mostly areas inside the flash on page boundaries, otherwise any values.
std::vector<uint8_t> SetupHobData(Reader &in) {
  const uint8_t how = in.Byte();
  static const UINT32 kSizes[] = {0x4000, 0x8000, 0x10000, 0x2000};
  UINT64 main = kBase + (in.Byte() % 8) * 0x4000;
  UINT64 backup = (how & 1) ? kBase + (in.Byte() % 8) * 0x4000 : 0;
  UINT32 size = kSizes[in.Byte() % 4];
  UINT32 flags = in.Byte() & 0x0F;
  if (how & 2) main = in.Bytes(8);
  if (how & 4) backup = in.Bytes(8);
  if (how & 8) size = static_cast<UINT32>(in.Bytes(4)) % 0x80000;
  std::vector<uint8_t> data = NvramHobData(main, backup, size, flags);
  if (how & 0x10) data.resize(in.Byte() % data.size());  // a HOB too short for its fields
  return data;
}

// One record of a variable name the earlier phase used: NameSize (u16), the GUID, the name.
std::vector<uint8_t> PeiNameHobData(Reader &in) {
  const uint8_t how = in.Byte();
  std::vector<uint8_t> name;
  for (size_t n = how % 12; n > 0; --n) {
    name.push_back(static_cast<uint8_t>(0x41 + in.Byte() % 4));
    name.push_back(0);
  }
  if ((how & 0x40) == 0) name.insert(name.end(), {0, 0});
  UINT16 nameSize = static_cast<UINT16>(name.size());
  if (how & 0x80) nameSize = static_cast<UINT16>(in.Bytes(2));  // a size the record may not hold
  std::vector<uint8_t> data = {static_cast<uint8_t>(nameSize), static_cast<uint8_t>(nameSize >> 8)};
  const uint8_t first = in.Byte();
  std::vector<uint8_t> guid(16, static_cast<uint8_t>(first & 3));
  guid[0] = first;
  data.insert(data.end(), guid.begin(), guid.end());
  data.insert(data.end(), name.begin(), name.end());
  return data;
}

}  // namespace fuzz_hob

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzz_hob;
  Reader in(data, size);
  ResetDriverState();
  {
    SimPlatform platform;
    NorFlash device(kFlashSize);
    const uint8_t content = in.Byte();
    if (content & 1) {
      // A formatted area at the start: the header as the driver writes it, in use.
      std::vector<uint8_t> header(96, 0xFF);
      const UINT64 length = 0x4000u << (content >> 1 & 3);
      for (int i = 0; i < 8; ++i) header[32 + i] = static_cast<uint8_t>(length >> (8 * i));
      std::memcpy(header.data() + 40, "_FVH", 4);
      header[48] = 72;
      header[49] = 0;
      header[52] = 0;
      header[53] = 0;
      header[95] = 0xF0;
      std::copy(header.begin(), header.end(), device.MutableBytes().begin());
    }
    FlashAccess access(device);
    access.Install(platform);
    StatusCodeRecorder codes;
    codes.Install(platform);
    HobList hobs(HobList::Handoff::Present, 16 * 1024);
    std::vector<size_t> damaged;
    for (int n = 0; n < 40 && !in.done(); ++n) {
      const uint8_t kind = in.Byte();
      try {
        switch (kind % 5) {
          case 0: hobs.AddGuidHob(kNvramHobGuid, SetupHobData(in)); break;
          case 1: hobs.AddGuidHob(PEI_VARIABLE_NAME_HOB_GUID, PeiNameHobData(in)); break;
          case 2: {
            EFI_GUID other = kNvramHobGuid;
            other.Data4[7] ^= static_cast<uint8_t>(1 + in.Byte() % 255);
            hobs.AddGuidHob(other, in.Block(in.Byte() % 64));
            break;
          }
          case 3: hobs.AddHob(static_cast<UINT16>(1 + in.Byte() % 0x10), in.Block(in.Byte() % 48)); break;
          case 4:
            // The length of an earlier HOB (not the handoff HOB) damaged to 0 or below a header.
            if (hobs.Count() > 1) damaged.push_back(1 + in.Byte() % (hobs.Count() - 1));
            break;
        }
      } catch (const std::length_error &) {
        break;  // the list is full
      }
    }
    for (size_t index : damaged) HobList::WriteU16(hobs.Hob(index), 2, static_cast<UINT16>(in.Byte() % 8));
    platform.InstallHobList(hobs);
    if (!EFI_ERROR(SetUpStores())) {
      CollectPeiVariableNames();
      std::vector<CHAR16> name(512, 0);
      EFI_GUID guid{};
      std::vector<uint8_t> value(0x10000);
      for (int guard = 0;; ++guard) {
        if (guard == 10000) std::abort();  // the stores hold far fewer variables
        UINT64 nameSize = name.size() * sizeof(CHAR16);
        if (GetNextVariableNameLocal(&nameSize, name.data(), &guid) != EFI_SUCCESS) break;
        UINT64 valueSize = value.size();
        GetVariableLocal(name.data(), &guid, nullptr, &valueSize, value.data());
      }
    }
    if (ScratchSlotsInUse() != 0) {
      std::fprintf(stderr, "fuzz_hob: a scratch slot was left taken\n");
      std::abort();
    }
    if (!platform.Memory().AllBootTimeFreed()) {
      std::fprintf(stderr, "fuzz_hob: a boot-time allocation was not freed\n");
      std::abort();
    }
    ResetDriverState();
  }
  return 0;
}
