/*
 * Computes the clock frequency from the P-state values and loads the same values, with CPUID leaf
 * 1, into the simulated hardware.
 */
#include "sim/processor_model.h"

uint64_t ProcessorModel::FrequencyMHz() const {
  for (uint64_t p : pstates) {
    if ((p & kPStateEnabled) == 0) continue;
    const uint64_t fid = p & 0xFF;
    const uint64_t did = (p >> 8) & 0x3F;
    if (did == 0) return 0;
    // The default P0 gives 144 * 200 / 8 = 3600.
    return did >= 8 && did <= 60 ? fid * 200 / did : fid * 25;
  }
  return 0;
}

void ProcessorModel::Install(SimHardware &hardware) const {
  const UINT32 ebx = static_cast<UINT32>(clflushLineQuadwords) << 8;
  const UINT32 edx = clflush ? (1u << 19) : 0;
  hardware.SetCpuid(1, 0, {signature, ebx, 0, edx});
  for (UINT32 i = 0; i < pstates.size(); ++i) hardware.SetMsr(kFirstPStateMsr + i, pstates[i]);
}
