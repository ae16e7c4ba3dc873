/*
 * Checks a simulated machine that stands in for the real hardware access table while an instance
 * is alive. Constructing a SimHardware points the global gHardware at the simulated table and
 * destroying it restores what was there before, so instances have to be nested. Calls made through
 * gHardware are answered by the newest instance, from its register tables or from an attached
 * device. The tests set state directly on the object, access it through the table, and compare the
 * values and the recorded accesses.
 */
#include "sim/hardware_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/hardware_access.h"
#include "sim/sim_platform.h"

namespace {

using Access = SimHardware::Access;
using Kind = SimHardware::Kind;

TEST(SimHardwareTest, InstallsItsTableAndPutsBackThePreviousOne) {
  ASSERT_EQ(gHardware, &X64_HARDWARE_ACCESS);
  {
    SimHardware outer;
    EXPECT_EQ(gHardware, SimHardware::Table());
    EXPECT_EQ(SimHardware::Current(), &outer);
    {
      SimHardware inner;
      // Both instances share one table, so gHardware looks the same for either; Current() is what
      // tells which of them answers.
      EXPECT_EQ(SimHardware::Current(), &inner);
      gHardware->IoWrite8(0x21, 0x5A);
      EXPECT_EQ(inner.MasterMask(), 0x5A);
      EXPECT_EQ(outer.MasterMask(), SimHardware::kInitialMask);
    }
    EXPECT_EQ(SimHardware::Current(), &outer);
    EXPECT_EQ(gHardware, SimHardware::Table());
  }
  EXPECT_EQ(SimHardware::Current(), nullptr);
  EXPECT_EQ(gHardware, &X64_HARDWARE_ACCESS);

  {
    SimPlatform platform;
    EXPECT_EQ(SimHardware::Current(), &platform.Hardware());
    EXPECT_EQ(gHardware, SimHardware::Table());
  }
  EXPECT_EQ(gHardware, &X64_HARDWARE_ACCESS);
}

TEST(SimHardwareTest, RegistersAnswerByteByByteAndEverythingElseReadsAsAllOnes) {
  SimHardware hw;
  hw.SetSmiBytes(0x12, 0x34);
  hw.SetHpetConfig(0x0123456789ABCDEFull);

  struct Case {
    const char *name;
    uint64_t (*read)();
    uint64_t expected;
  };
  // Reads are assembled byte by byte, little-endian, with 0xFF for a byte that has no register. At
  // 0xFED80298 only the fourth byte, 0x12, is modelled, which gives 0x12FFFFFF. In the port word
  // at 0x20 the high byte is the mask at 0x21, still at its initial 0.
  const Case cases[] = {
      {"FCH dword around the SMI disable byte", [] { return uint64_t{gHardware->MmioRead32(0xFED80298)}; }, 0x12FFFFFF},
      {"FCH byte holding source control", [] { return uint64_t{gHardware->MmioRead8(0xFED802B2)}; }, 0x34},
      {"HPET configuration, 64 bits", [] { return gHardware->MmioRead64(0xFED00010); }, 0x0123456789ABCDEFull},
      {"HPET configuration, high dword", [] { return uint64_t{gHardware->MmioRead32(0xFED00014)}; }, 0x01234567},
      {"unmodelled MMIO word", [] { return uint64_t{gHardware->MmioRead16(0xFED00000)}; }, 0xFFFF},
      {"unmodelled port dword", [] { return uint64_t{gHardware->IoRead32(0x80)}; }, 0xFFFFFFFF},
      {"mask ports as one word", [] { return uint64_t{gHardware->IoRead16(0x20)}; }, 0x00FF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.expected);
  }

  // Drops the reads made by the table above, so the record compared below starts with the three
  // writes.
  hw.ClearAccesses();
  // The low byte 0x77 goes to 0xFED802B1, which has no register, and the high byte 0xAB lands in
  // 0xFED802B2.
  gHardware->MmioWrite16(0xFED802B1, 0xAB77);  // covers one modelled byte
  gHardware->MmioWrite8(0xFED80000, 0x00);     // ignored
  gHardware->IoWrite8(0x80, 0x42);             // ignored
  EXPECT_EQ(hw.SmiSourceControlByte(), 0xAB);
  EXPECT_EQ(gHardware->MmioRead8(0xFED80000), 0xFF);
  // An entry holds the access as it was issued, with its full width and value, even if part or all
  // of a write was ignored.
  const std::vector<Access> expected = {
      {Kind::MmioWrite, 0xFED802B1, 2, 0xAB77},
      {Kind::MmioWrite, 0xFED80000, 1, 0x00},
      {Kind::IoWrite, 0x80, 1, 0x42},
      {Kind::MmioRead, 0xFED80000, 1, 0xFF},
  };
  EXPECT_EQ(hw.Accesses(), expected);
  // Setting up a register that is not modelled throws, whereas an access to the same address
  // through the table is tolerated.
  EXPECT_THROW(hw.SetMmio(0xFED80000, 1, 0), std::out_of_range);
  EXPECT_THROW(hw.SetPort(0x80, 0), std::out_of_range);
}

TEST(SimHardwareTest, ProcessorFacilitiesAnswerFromTheirTablesAndAreRecorded) {
  SimHardware hw;
  hw.SetMsr(0xC0010064, 0x8000000012345678ull);
  hw.SetCpuid(0x80000007, 0, {1, 2, 3, 0x100});

  EXPECT_EQ(gHardware->ReadMsr(0xC0010064), 0x8000000012345678ull);
  EXPECT_EQ(gHardware->ReadMsr(0xC0010065), 0u);
  gHardware->WriteMsr(0xC0010062, 2);
  EXPECT_EQ(hw.Msr(0xC0010062), 2u);

  UINT32 edx = 0;
  UINT32 eax = 0;
  gHardware->Cpuid(0x80000007, 0, &eax, nullptr, nullptr, &edx);
  EXPECT_EQ(eax, 1u);
  EXPECT_EQ(edx, 0x100u);
  // The earlier call left 1 in eax, so the zero below proves that an unknown leaf writes its
  // outputs. Null output pointers are accepted.
  gHardware->Cpuid(0x1234, 5, &eax, nullptr, nullptr, nullptr);
  EXPECT_EQ(eax, 0u);

  const UINT64 first = gHardware->ReadTsc();
  hw.AdvanceTsc(50);
  const UINT64 second = gHardware->ReadTsc();
  EXPECT_EQ(first, SimHardware::kInitialTsc);
  // A read returns the counter and then moves it on by kTscStep, so the second value includes one
  // step plus the 50 added by hand.
  EXPECT_EQ(second, first + SimHardware::kTscStep + 50);

  gHardware->WriteBackInvalidateCaches();
  gHardware->Pause();
  gHardware->MemoryFence();

  // For CPUID the leaf is stored as the address and the subleaf as the value, with a width of 0.
  // The setters and Msr() leave no entry.
  const std::vector<Access> expected = {
      {Kind::MsrRead, 0xC0010064, 8, 0x8000000012345678ull},
      {Kind::MsrRead, 0xC0010065, 8, 0},
      {Kind::MsrWrite, 0xC0010062, 8, 2},
      {Kind::Cpuid, 0x80000007, 0, 0},
      {Kind::Cpuid, 0x1234, 0, 5},
      {Kind::Tsc, 0, 8, first},
      {Kind::Tsc, 0, 8, second},
      {Kind::Wbinvd, 0, 0, 0},
      {Kind::Pause, 0, 0, 0},
      {Kind::Fence, 0, 0, 0},
  };
  EXPECT_EQ(hw.Accesses(), expected);
}

TEST(SimHardwareTest, AttachedDevicesAnswerInPlaceOfTheBuiltInRegisters) {
  struct Echo : SimHardware::Device {
    // The result encodes both arguments: offset 0x10 read with width 8 gives 0x1008. Offsets count
    // from the start of the attached range, not from address 0.
    uint64_t Read(uint64_t offset, unsigned width) override { return offset * 0x100 + width; }
    void Write(uint64_t offset, unsigned width, uint64_t value) override { writes.push_back({offset, width, value}); }
    std::vector<std::vector<uint64_t>> writes;
  } echo;
  SimHardware hw;
  hw.AttachMmio(0xFED00000, 0x400, echo);
  hw.AttachIo(0xA0, 2, echo);

  EXPECT_EQ(gHardware->MmioRead64(0xFED00010), 0x1008u);
  // Offset 1 with width 1 makes the device return 0x101, of which one byte is kept.
  EXPECT_EQ(gHardware->IoRead8(0xA1), 0x01u) << "the device's value cut to the access width";
  gHardware->MmioWrite32(0xFED00020, 7);
  EXPECT_EQ(echo.writes, (std::vector<std::vector<uint64_t>>{{0x20, 4, 7}}));
  EXPECT_EQ(hw.HpetConfig(), SimHardware::kInitialHpetConfig) << "the built-in register is hidden, not changed";
}

}  // namespace
