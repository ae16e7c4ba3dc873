// Authenticated writes on arbitrary requests, through DispatchSetVariable and the real signature
// service stand-in, against a store whose PK, KEK and db were enrolled with keys made by openssl
// and updates made by efitools at start-up. The first input byte picks the variable and the
// attributes; the rest is the request data (descriptor and payload). Whatever the request, the
// stored time of a time-based variable never goes back, and no scratch slot stays taken.
//
// At start-up the fuzzer writes the signed updates it made (each behind its selector byte) into
// the directory NVRAM_FUZZ_SEEDS names, when it is set: scripts/fuzz.sh passes it as a second
// corpus, so the fuzzing starts from real tools' output signed by the keys of this run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/memory_store_interface.h"
#include "persistence/record_writers.h"
#include "persistence/scratch_pool.h"
#include "platform/well_known_guids.h"
#include "secureboot/key_verification.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/x509_pool.h"
#include "services/set_variable.h"
#include "sim/signature_service.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"
#include "support/store_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const EFI_GUID kOwnGuid = {0x3A0C1E57, 0x6B9D, 0x4F21, {0x8E, 0x44, 0x51, 0x9A, 0x20, 0x7C, 0xD3, 0x16}};

struct Target {
  const char16_t* name;
  const EFI_GUID* guid;
};
const Target kTargets[8] = {{u"PK", &EFI_GLOBAL_VARIABLE},
                            {u"KEK", &EFI_GLOBAL_VARIABLE},
                            {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                            {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                            {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                            {u"OsRecovery0001", &kOwnGuid},
                            {u"Own", &kOwnGuid},
                            {u"KEK", &EFI_GLOBAL_VARIABLE}};
const UINT32 kAttributes[8] = {0x27, 0x67, 0x07, 0x00, 0x26, 0x37, 0x23, 0x2F};

struct World {
  SignatureService service;
  Bytes nvBase;  // the NV store after the enrolment
  size_t firstRecord = 0;
  Bytes scratch = Bytes(3 * 0x10000);
  Bytes cache = Bytes(CACHE_POOL_SIZE);
  Bytes pool = Bytes(X509_POOL_SIZE);
  Bytes append = Bytes(AUTH_APPEND_BUFFER_SIZE);
  Bytes nv, vol;
};
World* gWorld;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh driver over the NV image Nv (a copy of the base) and an empty volatile store.
void Install(World& w) {
  ResetDriverState();
  w.nv = w.nvBase;
  w.vol.assign(8192, 0xFF);
  gDriverState.StoreTable.ScratchBlock = w.scratch.data();
  gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(w.scratch.size());
  VAR_STORE_INFO d = {};
  d.Image = w.nv.data();
  d.ImageSize = w.nv.size();
  d.FirstRecordOffset = static_cast<UINT32>(w.firstRecord);
  d.StoreFlags = STORE_NON_VOLATILE;
  d.Interface = &MEMORY_STORE_INTERFACE;
  InitStoreCursors(&d);
  BuildStoreTable(&d);
  VAR_STORE_INFO* v = &gDriverState.StoreTable.Stores[gDriverState.StoreTable.Count++];
  *v = {};
  v->Image = w.vol.data();
  v->ImageSize = w.vol.size();
  v->Interface = &MEMORY_STORE_INTERFACE;
  InitStoreCursors(v);
  gDriverState.StoreTable.VolatileStore = v;
  EnableNameCache(w.cache.data(), w.cache.size());
  InitX509Pool(w.pool.data(), w.pool.size());
  gAuthWriteState.AppendBuffer = w.append.data();
  gAuthWriteState.AppendBufferSize = w.append.size();
  InitSecureBootModes();
  gSecureBootState.SignatureService = w.service.Protocol();
}

EFI_STATUS Set(const char16_t* name, const EFI_GUID* guid, UINT32 attributes, const Bytes& data) {
  return DispatchSetVariable(name, guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

// The stored time of Name, or none.
bool StoredCount(const char16_t* name, const EFI_GUID* guid, UINT64* count) {
  UINT64 nameSize = 0;
  UINT8 *head = nullptr, *last = nullptr, *whead = nullptr, *wlast = nullptr;
  VAR_STORE_INFO *store = nullptr, *wstore = nullptr;
  if (!FindVariable(name, guid, &nameSize, &head, &last, &store, &whead, &wlast, &wstore)) return false;
  AUTH_VARIABLE_INFO info = {};
  GetAuthInfo(head, store, &info);
  *count = info.Count;
  return (info.Flags & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
}

void Build(World& w) {
  char dir[] = "/tmp/nvram-fuzz-auth-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::string d = dir;
  std::string script =
      "cd " + d + " && for n in PK KEK DB Other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key "
      "-out $n.crt -subj /CN=$n -days 30 && cert-to-efi-sig-list $n.crt $n.esl; done && "
      "sign-efi-sig-list -t '2026-01-01 00:00:00' -k PK.key -c PK.crt PK PK.esl PK.auth && "
      "sign-efi-sig-list -t '2026-01-01 00:00:01' -k PK.key -c PK.crt KEK KEK.esl KEK.auth && "
      "sign-efi-sig-list -t '2026-01-01 00:00:02' -k KEK.key -c KEK.crt db DB.esl db.auth && "
      "sign-efi-sig-list -t '2026-02-01 00:00:00' -k KEK.key -c KEK.crt db Other.esl seed-2-db-replace && "
      "sign-efi-sig-list -a -t '2026-02-01 00:00:00' -k KEK.key -c KEK.crt db Other.esl seed-2-db-append && "
      "sign-efi-sig-list -t '2026-02-01 00:00:00' -k KEK.key -c KEK.crt dbx Other.esl seed-3-dbx && "
      "sign-efi-sig-list -t '2026-02-01 00:00:00' -k PK.key -c PK.crt KEK Other.esl seed-1-kek && "
      "sign-efi-sig-list -t '2026-02-01 00:00:00' -k PK.key -c PK.crt PK Other.esl seed-0-pk && "
      "sign-efi-sig-list -t '2026-02-01 00:00:00' -k Other.key -c Other.crt db Other.esl seed-2-db-other && "
      "printf value > own.bin && sbvarsign --key DB.key --cert DB.crt --guid 3a0c1e57-6b9d-4f21-8e44-519a207cd316 "
      "--attr NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS "
      "--output seed-6-own Own own.bin && "
      "sbvarsign --key KEK.key --cert KEK.crt --output seed-2-db-sbvarsign db Other.esl >/dev/null";
  if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "fuzz_auth_write: openssl, efitools and sbsigntool are needed\n");
    std::abort();
  }
  nvram_test::StoreBuilder nv(0x10000);
  w.nvBase = nv.image();
  w.firstRecord = nv.first_record_offset();
  Install(w);
  if (Set(u"PK", &EFI_GLOBAL_VARIABLE, 0x27, ReadFile(d + "/PK.auth")) != EFI_SUCCESS ||
      Set(u"KEK", &EFI_GLOBAL_VARIABLE, 0x27, ReadFile(d + "/KEK.auth")) != EFI_SUCCESS ||
      Set(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, ReadFile(d + "/db.auth")) != EFI_SUCCESS) {
    std::fprintf(stderr, "fuzz_auth_write: the enrolment failed\n");
    std::abort();
  }
  w.nvBase = w.nv;
  if (const char* seeds = std::getenv("NVRAM_FUZZ_SEEDS")) {
    struct Seed {
      const char* file;
      uint8_t selector;
    };
    const Seed list[] = {{"seed-0-pk", 0}, {"seed-1-kek", 1}, {"seed-2-db-replace", 2}, {"seed-2-db-append", 2 | 8},
                         {"seed-3-dbx", 3}, {"seed-2-db-other", 2}, {"seed-6-own", 6}, {"seed-2-db-sbvarsign", 2 | 8}};
    for (const Seed& s : list) {
      Bytes data = ReadFile(d + "/" + s.file);
      data.insert(data.begin(), s.selector);
      std::ofstream out(std::string(seeds) + "/" + s.file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
  }
  std::system(("rm -rf " + d).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gWorld = new World;
  Build(*gWorld);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x8000) return 0;
  World& w = *gWorld;
  Install(w);
  const Target& t = kTargets[data[0] & 7];
  UINT32 attributes = kAttributes[(data[0] >> 3) & 7];
  Bytes request(data + 1, data + size);
  UINT64 before = 0;
  bool timed = StoredCount(t.name, t.guid, &before);
  EFI_STATUS status = Set(t.name, t.guid, attributes, request);
  UINT64 after = 0;
  if (status == EFI_SUCCESS && timed && StoredCount(t.name, t.guid, &after) && after < before) std::abort();
  if (ScratchSlotsInUse() != 0) std::abort();
  return 0;
}
