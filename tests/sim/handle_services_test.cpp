// LocateHandleBuffer and HandleProtocol of the simulated boot services, and the search the driver
// makes through them for a file in the installed firmware volumes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/platform_services.h"
#include "sim/firmware_volume.h"
#include "sim/sim_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kOtherProtocol = {0x5E5E5E5E, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kFile = {0x0F0F0F0F, 0xAAAA, 0xBBBB, {8, 7, 6, 5, 4, 3, 2, 1}};

// Returns a copy, because the boot services take a pointer to a non-const GUID.
EFI_GUID FvGuid() { return FirmwareVolume::kProtocolGuid; }

// A platform with Count volumes installed, and an unrelated protocol on a handle before and
// after them.
struct Machine {
  // The resulting handle order is unrelated, volumes 0 to count - 1, unrelated. Each install makes
  // a new handle, and the one from the first install is not kept.
  explicit Machine(size_t count) {
    platform.InstallProtocol(kOtherProtocol, &other);
    for (size_t i = 0; i < count; ++i) {
      volumes.push_back(std::make_unique<FirmwareVolume>());
      handles.push_back(volumes.back()->Install(platform));
    }
    otherHandle = platform.InstallProtocol(kOtherProtocol, &other);
  }

  // Declared first, so the platform exists before anything is installed in it and is destroyed
  // after the volumes.
  SimPlatform platform;
  int other = 0;
  EFI_HANDLE otherHandle = nullptr;
  // Held by pointer, so that growing the vector does not move a volume whose protocol is already
  // installed.
  std::vector<std::unique_ptr<FirmwareVolume>> volumes;
  std::vector<EFI_HANDLE> handles;
};

TEST(HandleServicesTest, LocateHandleBufferListsTheVolumesInInstallationOrder) {
  for (size_t count : {0u, 1u, 2u}) {
    SCOPED_TRACE(count);
    Machine m(count);
    EFI_GUID guid = FvGuid();
    UINTN found = 99;
    // Both outputs start with misleading values, a count of 99 and a non-null pointer, so the
    // empty case proves that the call resets them to 0 and null.
    EFI_HANDLE *buffer = reinterpret_cast<EFI_HANDLE *>(&found);
    const EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &guid, nullptr, &found, &buffer);
    if (count == 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(found, 0u);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_TRUE(m.platform.Memory().AllBootTimeFreed());
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(found, count);
    EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + found), m.handles);
    // The array belongs to the caller and must be released with FreePool. It is sized for the
    // handles alone, with no spare or terminating entry.
    const SimMemory::Allocation *a = m.platform.Memory().Find(buffer);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, SimMemory::Kind::Pool);
    EXPECT_EQ(a->type, EfiBootServicesData);
    EXPECT_EQ(a->size, count * sizeof(EFI_HANDLE));
    EXPECT_FALSE(m.platform.Memory().AllBootTimeFreed()) << "an unfreed array is caught";
    EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
    EXPECT_TRUE(m.platform.Memory().AllBootTimeFreed());
  }
}

TEST(HandleServicesTest, AllHandlesListsEveryHandleThatCarriesAProtocol) {
  Machine m(2);
  UINTN found = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &found, &buffer), EFI_SUCCESS);
  std::vector<EFI_HANDLE> all(buffer, buffer + found);
  // Two volumes plus the two unrelated installs give four handles. The first unrelated handle is
  // at index 0, which moves the volumes to 1 and 2.
  EXPECT_EQ(all.size(), 4u) << "the image handle carries nothing here";
  EXPECT_EQ(all[1], m.handles[0]);
  EXPECT_EQ(all[2], m.handles[1]);
  EXPECT_EQ(all[3], m.otherHandle);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
}

TEST(HandleServicesTest, LocateHandleBufferRefusesBadArguments) {
  Machine m(1);
  EFI_GUID guid = FvGuid();
  UINTN found = 0;
  EFI_HANDLE *buffer = nullptr;
  // Its address serves as a non-null registration key that no registration ever returned.
  int key = 0;
  struct Case {
    const char *name;
    EFI_LOCATE_SEARCH_TYPE type;
    EFI_GUID *protocol;
    VOID *key;
    UINTN *noHandles;
    EFI_HANDLE **buffer;
    EFI_STATUS expected;
  };
  // Each row spoils one thing in an otherwise usable call. A missing key is a bad argument, while
  // a key that is present but unknown is a search without a match, hence the different status.
  const Case cases[] = {
      {"no count", ByProtocol, &guid, nullptr, nullptr, &buffer, EFI_INVALID_PARAMETER},
      {"no buffer", ByProtocol, &guid, nullptr, &found, nullptr, EFI_INVALID_PARAMETER},
      {"no protocol", ByProtocol, nullptr, nullptr, &found, &buffer, EFI_INVALID_PARAMETER},
      {"no registration key", ByRegisterNotify, nullptr, nullptr, &found, &buffer, EFI_INVALID_PARAMETER},
      {"unknown registration key", ByRegisterNotify, nullptr, &key, &found, &buffer, EFI_NOT_FOUND},
      {"unknown search type", static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &guid, nullptr, &found, &buffer,
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->LocateHandleBuffer(c.type, c.protocol, c.key, c.noHandles, c.buffer), c.expected);
  }
  // The refusals happen before any memory is taken, so a caller has nothing to free after them.
  EXPECT_EQ(m.platform.Memory().GetCounters().poolAllocations, 0u);
}

TEST(HandleServicesTest, LocateHandleBufferReportsAFailedAllocation) {
  Machine m(2);
  EFI_GUID guid = FvGuid();
  UINTN found = 5;
  EFI_HANDLE *buffer = nullptr;
  // The handle array is the first allocation after this line, so it is the one that fails. The
  // count preset to 5 must come back as 0, or a caller could walk an array that does not exist.
  m.platform.Memory().FailNthAllocation(1);
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &guid, nullptr, &found, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(m.platform.Memory().LiveAllocations(), 0u);
}

TEST(HandleServicesTest, HandleProtocolAnswersPerHandle) {
  Machine m(2);
  EFI_GUID fv = FvGuid();
  EFI_GUID otherGuid = kOtherProtocol;
  for (size_t i = 0; i < m.handles.size(); ++i) {
    SCOPED_TRACE(i);
    VOID *interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(m.handles[i], &fv, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, m.volumes[i]->Protocol());
    // Preset to a non-null value, so that the null below shows the output being cleared when the
    // handle lacks the protocol.
    interface = &m.other;
    EXPECT_EQ(gBS->HandleProtocol(m.handles[i], &otherGuid, &interface), EFI_UNSUPPORTED);
    EXPECT_EQ(interface, nullptr);
  }
  VOID *interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(m.otherHandle, &otherGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &m.other);

  int notAHandle = 0;
  struct Case {
    const char *name;
    EFI_HANDLE handle;
    EFI_GUID *protocol;
    VOID **interface;
  };
  // A pointer that is not a handle gives EFI_INVALID_PARAMETER, unlike a real handle without the
  // protocol, which gave EFI_UNSUPPORTED above.
  const Case invalid[] = {
      {"null handle", nullptr, &fv, &interface},
      {"unknown handle", &notAHandle, &fv, &interface},
      {"no protocol", m.handles[0], nullptr, &interface},
      {"no interface", m.handles[0], &fv, nullptr},
  };
  for (const Case &c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->HandleProtocol(c.handle, c.protocol, c.interface), EFI_INVALID_PARAMETER);
  }
}

// The driver's search: every volume in order until one holds the file, each buffer freed.
TEST(HandleServicesTest, SearchThroughTheVolumesLeavesNothingAllocated) {
  const Bytes content = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  struct Case {
    size_t volumes;
    int holder;  // index of the volume that holds the file, or -1
    EFI_STATUS expected;
  };
  const Case cases[] = {{0, -1, EFI_NOT_FOUND}, {1, -1, EFI_NOT_FOUND}, {1, 0, EFI_SUCCESS},
                        {2, 1, EFI_SUCCESS}, {2, -1, EFI_NOT_FOUND}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.volumes << " volumes, file in " << c.holder);
    Machine m(c.volumes);
    if (c.holder >= 0) m.volumes[static_cast<size_t>(c.holder)]->AddFile(kFile, content);

    EFI_GUID fv = FvGuid();
    UINTN count = 0;
    EFI_HANDLE *list = nullptr;
    EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &fv, nullptr, &count, &list);
    Bytes read;
    // The status both guards the loop and ends up as the result of the search. If no volume is
    // installed, the failed lookup skips the loop and its EFI_NOT_FOUND is what remains.
    for (UINTN i = 0; status == EFI_SUCCESS && i < count; ++i) {
      VOID *interface = nullptr;
      ASSERT_EQ(gBS->HandleProtocol(list[i], &fv, &interface), EFI_SUCCESS);
      auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
      VOID *data = nullptr;
      UINTN size = 0;
      UINT32 auth = 0;
      // A null data pointer asks ReadSection to allocate the buffer, which the caller then owns
      // and frees once the content is copied.
      status = volume->ReadSection(volume, &kFile, EFI_SECTION_RAW, 0, &data, &size, &auth);
      if (status == EFI_SUCCESS) {
        read.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        EXPECT_EQ(gBS->FreePool(data), EFI_SUCCESS);
        break;
      }
      // A miss is forgotten only while another volume is left to try. With two volumes and no
      // file, the first miss is reset to success and the second stays as the final EFI_NOT_FOUND.
      if (i + 1 < count) status = EFI_SUCCESS;
    }
    // The list is null when the lookup found no volume, and then there is nothing to free.
    if (list != nullptr) {
      EXPECT_EQ(gBS->FreePool(list), EFI_SUCCESS);
    }

    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(read, c.expected == EFI_SUCCESS ? content : Bytes{});
    for (size_t i = 0; i < m.volumes.size(); ++i) {
      // The || binds tighter than the ?:, so this reads as one call if there is no holder or the
      // volume is not after the holder, and none otherwise. With the file in volume 1 of 2, both
      // volumes are asked once.
      EXPECT_EQ(m.volumes[i]->Calls().size(), c.holder < 0 || static_cast<int>(i) <= c.holder ? 1u : 0u)
          << "volume " << i;
    }
    // Together these two show that the list and the section data were both released and that no
    // free was rejected on the way.
    EXPECT_TRUE(m.platform.Memory().AllBootTimeFreed());
    EXPECT_EQ(m.platform.Memory().GetCounters().refusedFrees, 0u);
  }
}

}  // namespace
