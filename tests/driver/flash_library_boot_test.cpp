// The SPI flash library in a whole boot: identified at the image entry on the chip that also
// holds the NVRAM areas, converted at the virtual address change, and used at runtime beside the
// variable services, each road seeing what the other wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "flash/flash_part_ops.h"
#include "flash/spi_flash_library.h"
#include "flash/spi_flash_state.h"
#include "support/boot_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

bool Converted(SimPlatform& platform, const void* field) {
  for (const auto& c : platform.Conversions()) {
    if (static_cast<const void*>(c.address) == field) return true;
  }
  return false;
}

TEST(FlashLibraryBootTest, IdentifiedAtEntryAndUsedThroughRuntimeAfterTheAddressChange) {
  Boot boot(std::vector<uint8_t>(0x40000, 0xFF));
  ASSERT_NE(boot.chip(), nullptr);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  ASSERT_NE(gSpiFlash.Ops, nullptr) << "identified by the library start-up";
  EXPECT_STREQ(gSpiFlash.Ops->PartName, "Winbond 25X/Q Series");
  EXPECT_EQ(gSpiFlash.FlashSize, 0x40000u);
  EXPECT_NE(gSpiFlash.ConversionEvent, nullptr);

  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_TRUE(gSpiFlash.Converted);
  for (const void* field : {static_cast<const void*>(&gSpiFlash.Controller), static_cast<const void*>(&gSpiFlash.RomController),
                            static_cast<const void*>(&gSpiFlash.OpsTable.PartRead),
                            static_cast<const void*>(&gSpiFlash.OpsTable.PartConvertPointers),
                            static_cast<const void*>(&gSpiFlash.OpsTable.PartName), static_cast<const void*>(&gSpiFlash.Ops),
                            static_cast<const void*>(&gSpiFlash.FlashBase), static_cast<const void*>(&gSpiFlash.PreUpdate[0]),
                            static_cast<const void*>(&gSpiFlash.PostUpdate[0])}) {
    EXPECT_TRUE(Converted(boot.platform(), field));
  }
  const size_t conversions = boot.platform().Conversions().size();
  SpiFlashConvertPointers(nullptr, nullptr);
  EXPECT_EQ(boot.platform().Conversions().size(), conversions) << "converted once per boot";

  // At runtime: a variable through the runtime services table (the flash access protocol's road),
  // and a block of the spare flash through the library (the SPI road).
  ASSERT_EQ(boot.Set(u"AtRuntime", kVendorGuidA, 0x07, {0xC3, 0x3C}), EFI_SUCCESS);
  const uint8_t dirty = 0x00;
  ASSERT_EQ(boot.flash().Protocol()->EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(boot.flash().Protocol()->Write(boot.flash().AddressOf(0x30010), 1, const_cast<uint8_t*>(&dirty)), EFI_SUCCESS);
  boot.flash().Protocol()->DisableWrites();

  std::vector<uint8_t> block(0x100);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  FlashBeginUpdate();
  EXPECT_TRUE(FlashEraseBlock(0x30000)) << "the library sees the protocol's write and erases it";
  EXPECT_TRUE(FlashProgram(0x30000, block.data(), static_cast<UINT32>(block.size()), false));
  FlashEndUpdate();
  EXPECT_TRUE(std::equal(block.begin(), block.end(), boot.device().Bytes().begin() + 0x30000));
  std::vector<uint8_t> through_protocol(block.size());
  ASSERT_EQ(boot.flash().Protocol()->Read(boot.flash().AddressOf(0x30000), through_protocol.size(), through_protocol.data()),
            EFI_SUCCESS);
  EXPECT_EQ(through_protocol, block);

  // The library reads the NVRAM area the variable services wrote.
  std::vector<uint8_t> area(0x20000);
  UINT32 length = static_cast<UINT32>(area.size());
  gSpiFlash.Ops->PartRead(0, area.data(), &length, false);
  const std::u16string name = u"AtRuntime";
  const std::string kNarrow = "AtRuntime";
  const auto* name_bytes = reinterpret_cast<const uint8_t*>(name.data());
  const bool found = std::search(area.begin(), area.end(), name_bytes, name_bytes + name.size() * 2) != area.end() ||
                     std::search(area.begin(), area.end(), kNarrow.begin(), kNarrow.end()) != area.end();
  EXPECT_TRUE(found);
  EXPECT_TRUE(std::equal(area.begin(), area.end(), boot.device().Bytes().begin()));
  std::vector<uint8_t> value;
  ASSERT_EQ(boot.Get(u"AtRuntime", kVendorGuidA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (std::vector<uint8_t>{0xC3, 0x3C}));
  EXPECT_EQ(boot.platform().Failures(), 0u);
}

}  // namespace
}  // namespace nvram_test
