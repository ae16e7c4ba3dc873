// The processor of the simulated board as the driver sees it through the hardware access
// layer: CPUID leaf 1 (signature, CLFLUSH and its line size) and the AMD P-state definition
// MSRs C001_0064h..C001_006Bh, from which the time-stamp counter frequency follows. The
// counter itself is SimHardware's: it is the simulated time.
#pragma once

#include <array>
#include <cstdint>

#include "sim/hardware_model.h"

struct ProcessorModel {
  static constexpr UINT32 kFirstPStateMsr = 0xC0010064;
  static constexpr uint64_t kPStateEnabled = uint64_t{1} << 63;

  // A P-state definition with its frequency ID (bits 7-0) and divisor ID (bits 13-8).
  static constexpr uint64_t PState(uint8_t fid, uint8_t did, bool enabled = true) {
    return (enabled ? kPStateEnabled : 0) | (uint64_t{did} & 0x3F) << 8 | fid;
  }

  UINT32 signature = 0x00870F10;  // family 17h model 71h: meets the remap rule's signature test
  bool clflush = true;
  UINT8 clflushLineQuadwords = 8;  // CPUID.1:EBX[15:8], line size in 8-byte units (64 bytes)
  std::array<uint64_t, 8> pstates = {PState(0x90, 0x08), PState(0x78, 0x08), PState(0x60, 0x08)};  // 3600 MHz P0

  // The frequency the first enabled P-state gives, in MHz (0 when none is enabled).
  uint64_t FrequencyMHz() const;
  // Installs CPUID leaf 1 and the P-state MSRs into Hardware.
  void Install(SimHardware &hardware) const;
};
