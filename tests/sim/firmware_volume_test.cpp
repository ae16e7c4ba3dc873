/*
 * Exercises a simulated firmware volume through its protocol table, the way a driver reads a
 * section from it. Tests put files and sections into the volume, call ReadSection with either a
 * null buffer, which the volume allocates from the platform's pool, or a buffer of their own, and
 * then check the data, the status and the volume's call log. The platform's allocation counters
 * show that successful reads hand over exactly one buffer to free and that failed reads leave none
 * behind. A platform has to exist before any read, because gBS and the pool belong to it.
 */
#include "sim/firmware_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kFileA = {0xA0A0A0A0, 0x0001, 0x0002, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kFileB = {0xB0B0B0B0, 0x0001, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr UINT8 kSectionPe32 = 0x10;

class FirmwareVolumeTest : public testing::Test {
 protected:
  // ReadSection through the protocol table, with the volume allocating the buffer.
  EFI_STATUS Read(FirmwareVolume &v, const EFI_GUID &name, UINT8 type = EFI_SECTION_RAW, UINTN instance = 0) {
    // A null buffer asks the volume to allocate. The odd authentication value makes it visible
    // whether a call wrote its outputs. An earlier buffer has to be freed before the next Read,
    // since its pointer is lost here.
    buffer = nullptr;
    size = 0;
    auth = 0xFFFFFFFF;
    return v.Protocol()->ReadSection(v.Protocol(), &name, type, instance, &buffer, &size, &auth);
  }
  // Copies the bytes out of the last buffer, so it must be called before that buffer is freed. A
  // size of 0 gives an empty result.
  Bytes Got() const { return Bytes(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size); }

  // Declared ahead of the volume, so it is constructed first and destroyed last and the volume
  // lives entirely within the platform's lifetime.
  SimPlatform platform;
  FirmwareVolume volume;
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
};

TEST_F(FirmwareVolumeTest, OffersReadSectionOnly) {
  const EFI_FIRMWARE_VOLUME2_PROTOCOL &p = *volume.Protocol();
  EXPECT_NE(p.ReadSection, nullptr);
  const VOID *others[] = {p.GetVolumeAttributes, p.SetVolumeAttributes, p.ReadFile, p.WriteFile,
                          p.GetNextFile,         p.GetInfo,             p.SetInfo};
  // The unsupported members are null, so code that starts using one of them crashes at once
  // instead of getting a made-up answer.
  for (const VOID *member : others) EXPECT_EQ(member, nullptr);

  const EFI_HANDLE handle = volume.Install(platform);
  EXPECT_EQ(platform.Protocols().Find(handle, FirmwareVolume::kProtocolGuid), volume.Protocol());
}

TEST_F(FirmwareVolumeTest, RawSectionComesInAPoolBufferTheCallerFrees) {
  const Bytes content = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
  volume.AddFile(kFileA, content);
  ASSERT_EQ(Read(volume, kFileA), EFI_SUCCESS);
  EXPECT_EQ(Got(), content);
  EXPECT_EQ(auth, 0u);
  const SimMemory::Allocation *a = platform.Memory().Find(buffer);
  ASSERT_NE(a, nullptr);
  // The buffer has to be the start of its own pool allocation, not a pointer into a larger one, or
  // the caller could not pass it to FreePool.
  EXPECT_EQ(a->start, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(a->kind, SimMemory::Kind::Pool);
  EXPECT_EQ(a->type, EfiBootServicesData);
  EXPECT_FALSE(platform.Memory().AllBootTimeFreed());
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(platform.Memory().AllBootTimeFreed());

  // Adding the same name again replaces the nine bytes, so this read sees a section of length 0.
  volume.AddFile(kFileA, Bytes{});
  ASSERT_EQ(Read(volume, kFileA), EFI_SUCCESS) << "an empty section still gets a buffer";
  EXPECT_EQ(size, 0u);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);

  ASSERT_EQ(volume.Calls().size(), 2u);
  EXPECT_TRUE(volume.Calls()[0].allocated);
  EXPECT_TRUE(GuidEqual(&volume.Calls()[0].nameGuid, &kFileA));
}

TEST_F(FirmwareVolumeTest, SectionsAreFoundByTypeAndInstance) {
  // Instances count only sections of the requested type. In the first file the PE32 section comes
  // first, yet raw instance 0 is {0x01} and raw instance 1 is {0x02, 0x02}; raw instance 2 does
  // not exist.
  volume.AddSection(kFileA, kSectionPe32, Bytes{0xEE})
      .AddSection(kFileA, EFI_SECTION_RAW, Bytes{0x01})
      .AddSection(kFileA, EFI_SECTION_RAW, Bytes{0x02, 0x02})
      .AddSection(kFileB, kSectionPe32, Bytes{0xEE});
  struct Case {
    const char *name;
    EFI_GUID file;
    UINT8 type;
    UINTN instance;
    EFI_STATUS expected;
    Bytes content;
  };
  const Case cases[] = {
      {"first raw section", kFileA, EFI_SECTION_RAW, 0, EFI_SUCCESS, {0x01}},
      {"second raw section", kFileA, EFI_SECTION_RAW, 1, EFI_SUCCESS, {0x02, 0x02}},
      {"raw instance past the last", kFileA, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},
      {"other section type", kFileA, kSectionPe32, 0, EFI_SUCCESS, {0xEE}},
      {"type the file lacks", kFileA, 0x15, 0, EFI_NOT_FOUND, {}},
      {"file without a raw section", kFileB, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
      {"unknown file", {0xC0C0C0C0, 0, 0, {}}, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each read, because the successful cases also raise this counter.
    const auto allocations = platform.Memory().GetCounters().poolAllocations;
    ASSERT_EQ(Read(volume, c.file, c.type, c.instance), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(Got(), c.content);
      EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
    } else {
      // Still the null that Read stored, so the failed lookup did not write the output.
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(platform.Memory().GetCounters().poolAllocations, allocations) << "nothing allocated";
    }
  }
  EXPECT_TRUE(volume.RemoveFile(kFileA));
  EXPECT_EQ(Read(volume, kFileA), EFI_NOT_FOUND);
  EXPECT_TRUE(platform.Memory().AllBootTimeFreed());
}

TEST_F(FirmwareVolumeTest, AddFileReplacesTheFile) {
  // Two raw sections are replaced by one, so instance 1, which existed before, must be gone
  // afterwards.
  volume.AddSection(kFileA, EFI_SECTION_RAW, Bytes{1}).AddSection(kFileA, EFI_SECTION_RAW, Bytes{2});
  volume.AddFile(kFileA, Bytes{3, 3});
  ASSERT_EQ(Read(volume, kFileA), EFI_SUCCESS);
  EXPECT_EQ(Got(), (Bytes{3, 3}));
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(Read(volume, kFileA, EFI_SECTION_RAW, 1), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, CallerBufferIsFilledOrTruncated) {
  const Bytes content = {1, 2, 3, 4, 5, 6};
  volume.AddFile(kFileA, content);
  struct Case {
    UINTN bufferSize;
    EFI_STATUS expected;
  };
  // The section has 6 bytes. Sizes 6 and 10 receive all of it; size 4 receives the first 4 bytes
  // and size 0 none, both with a warning status, which is not an error code. The reported size is
  // 6 in each case.
  const Case cases[] = {{6, EFI_SUCCESS}, {10, EFI_SUCCESS}, {4, EFI_WARN_BUFFER_TOO_SMALL},
                        {0, EFI_WARN_BUFFER_TOO_SMALL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bufferSize);
    // Longer than the largest size passed in, so a write beyond the section or beyond the given
    // size shows up as a changed 0xCC byte.
    Bytes mine(12, 0xCC);
    VOID *out = mine.data();
    UINTN outSize = c.bufferSize;
    // Starts nonzero so that the 0 expected below must have been written by the call.
    UINT32 status = 7;
    EXPECT_EQ(volume.Protocol()->ReadSection(volume.Protocol(), &kFileA, EFI_SECTION_RAW, 0, &out, &outSize, &status),
              c.expected);
    EXPECT_EQ(out, mine.data());
    EXPECT_EQ(outSize, content.size()) << "the size of the whole section";
    EXPECT_EQ(status, 0u);
    const size_t copied = std::min<size_t>(c.bufferSize, content.size());
    EXPECT_EQ(Bytes(mine.begin(), mine.begin() + copied), Bytes(content.begin(), content.begin() + copied));
    EXPECT_EQ(Bytes(mine.begin() + copied, mine.end()), Bytes(12 - copied, 0xCC)) << "nothing past the data";
  }
  EXPECT_EQ(platform.Memory().GetCounters().poolAllocations, 0u);
}

TEST_F(FirmwareVolumeTest, FailuresTouchNothing) {
  volume.AddFile(kFileA, Bytes{1, 2, 3});
  // The injected status is returned although the file exists, and the outputs keep the values Read
  // gave them.
  volume.FailReadSection(EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(volume, kFileA), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(auth, 0xFFFFFFFFu);
  volume.FailReadSection(EFI_ACCESS_DENIED);
  EXPECT_EQ(Read(volume, kFileA), EFI_ACCESS_DENIED);
  EXPECT_EQ(platform.Memory().LiveAllocations(), 0u);

  // EFI_SUCCESS switches the injected status off, so the next failure comes from the pool
  // allocation alone.
  volume.FailReadSection(EFI_SUCCESS);
  platform.Memory().FailNthAllocation(1);
  EXPECT_EQ(Read(volume, kFileA), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(platform.Memory().LiveAllocations(), 0u);

  // The allocation failure applied to one allocation only, so the same read now works.
  ASSERT_EQ(Read(volume, kFileA), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);

  // Failed calls are logged too, with the status they returned. The third has no allocation
  // recorded because the pool refused it.
  const auto &calls = volume.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].returned, EFI_DEVICE_ERROR);
  EXPECT_EQ(calls[1].returned, EFI_ACCESS_DENIED);
  EXPECT_EQ(calls[2].returned, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(calls[2].allocated);
  EXPECT_TRUE(calls[3].allocated);
}

TEST_F(FirmwareVolumeTest, RefusesBadArguments) {
  volume.AddFile(kFileA, Bytes{1});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *p = volume.Protocol();
  // A protocol structure that belongs to no volume. Its members are null, so the calls below go
  // through the real volume's function pointer.
  EFI_FIRMWARE_VOLUME2_PROTOCOL stranger{};
  struct Case {
    const char *name;
    const EFI_FIRMWARE_VOLUME2_PROTOCOL *self;
    const EFI_GUID *file;
    VOID **buffer;
    UINTN *size;
    UINT32 *auth;
  };
  const Case cases[] = {
      {"unknown This", &stranger, &kFileA, &buffer, &size, &auth},
      {"null This", nullptr, &kFileA, &buffer, &size, &auth},
      {"no name", p, nullptr, &buffer, &size, &auth},
      {"no buffer", p, &kFileA, nullptr, &size, &auth},
      {"no size", p, &kFileA, &buffer, nullptr, &auth},
      {"no authentication status", p, &kFileA, &buffer, &size, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    buffer = nullptr;
    EXPECT_EQ(p->ReadSection(c.self, c.file, EFI_SECTION_RAW, 0, c.buffer, c.size, c.auth), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(platform.Memory().LiveAllocations(), 0u);
  // Of the six calls, the two with an unknown or null This cannot be assigned to a volume. The
  // other four reach this one and are logged although their arguments are refused.
  EXPECT_EQ(volume.Calls().size(), 4u) << "calls on another This are not this volume's";
}

TEST_F(FirmwareVolumeTest, EachVolumeAnswersForItsOwnFiles) {
  // Held by pointer so that it can be destroyed in the middle of the test.
  auto second = std::make_unique<FirmwareVolume>();
  volume.AddFile(kFileA, Bytes{0xA});
  second->AddFile(kFileB, Bytes{0xB});
  // Saved now, because the volume can no longer be asked for it after the reset below.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *secondProtocol = second->Protocol();
  EXPECT_EQ(FirmwareVolume::FromProtocol(secondProtocol), second.get());
  struct Case {
    FirmwareVolume *v;
    EFI_GUID file;
    EFI_STATUS expected;
  };
  const Case cases[] = {{&volume, kFileA, EFI_SUCCESS},
                        {&volume, kFileB, EFI_NOT_FOUND},
                        {second.get(), kFileA, EFI_NOT_FOUND},
                        {second.get(), kFileB, EFI_SUCCESS}};
  for (const Case &c : cases) {
    ASSERT_EQ(Read(*c.v, c.file), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
    }
  }
  // Each volume logs its own two calls, the failed lookup included, and none of the other's.
  EXPECT_EQ(volume.Calls().size(), 2u);
  EXPECT_EQ(second->Calls().size(), 2u);

  second.reset();
  // The saved pointer dangles from here on, so it may be passed as an address but not
  // dereferenced. The call below therefore takes ReadSection from the surviving volume's table.
  EXPECT_EQ(FirmwareVolume::FromProtocol(secondProtocol), nullptr);
  EXPECT_EQ(volume.Protocol()->ReadSection(secondProtocol, &kFileB, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_INVALID_PARAMETER)
      << "a destroyed volume is not read";
}

}  // namespace
