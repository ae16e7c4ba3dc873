// Store image builder for tests: writes variable records, chains and GUID table slots byte by
// byte into a flash-shaped memory image, independently of the driver code, so that tests can
// build the images the driver reads and compare the images the driver writes.
//
// Image layout produced:
//   [optional header blob at 0][records from the first-record offset upward ... 0xFF ...]
//   [GUID table: slot i is the 16 bytes at image_size - 16 - 16 * i, growing downward]
//
// Record layout (all integers little-endian):
//   0  "NVAR"  4      signature (left 0xFF by an interrupted write)
//   4  Size    2      whole record, header to end of extension
//   6  Next    3      distance to the next record of the chain; 0xFFFFFF = none
//   9  Flags   1      kRecordRuntime ... kRecordValid
//   10 GUID index (1) or inline GUID (16), name, data, extension   (head record)
//   10 data, extension                                             (data-only record)
//
// Extension area as this builder writes it (ExtSize counts the whole area):
//   ExtFlags (1)
//   Count (8)                      when authenticated
//   Digest (32)                    when authenticated, head record only
//   ext_body bytes                 when not empty
//   checksum byte (1)              when the checksum option is set
//   ExtSize (2)                    the record's last two bytes
// The checksum byte sits directly before ExtSize. It is chosen so that the 8-bit sum of the
// Size bytes, the Flags byte and every byte from offset 10 to the end of the record is 0 mod
// 256 (Signature and Next are not covered). A record written deleted gets its checksum computed
// with RECORD_VALID still set and the bit cleared afterwards, as a deletion in flash would.
//
// All functions throw std::invalid_argument, std::out_of_range or std::length_error on misuse
// (unknown record offsets, records that would overlap the GUID table or leave the image, sizes
// that do not fit their fields), so a broken test set-up fails loudly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/uefi_types.h"

namespace nvram_test {

using ByteVec = std::vector<uint8_t>;

// ---- Record format constants ----

inline constexpr uint8_t kRecordRuntime = 0x01;
inline constexpr uint8_t kRecordNarrowName = 0x02;
inline constexpr uint8_t kRecordInlineGuid = 0x04;
inline constexpr uint8_t kRecordDataOnly = 0x08;
inline constexpr uint8_t kRecordExtension = 0x10;
inline constexpr uint8_t kRecordHwError = 0x20;
inline constexpr uint8_t kRecordAuthenticated = 0x40;
inline constexpr uint8_t kRecordValid = 0x80;

inline constexpr uint8_t kExtChecksum = 0x01;  // ExtFlags bit 0

inline constexpr size_t kRecordHeaderSize = 10;
inline constexpr size_t kGuidSlotSize = 16;
inline constexpr size_t kMaxGuidSlots = 256;
inline constexpr uint32_t kNoNext = 0xFFFFFF;
inline constexpr size_t kAuthHeadExtSize = 43;  // ExtFlags, Count, Digest, ExtSize
inline constexpr size_t kAuthDataExtSize = 11;  // ExtFlags, Count, ExtSize

// ---- GUIDs ----

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, the UEFI global variable GUID.
inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// 4599D26F-1A11-49B8-B91F-858745CFF824, the GUID of "StdDefaults" and "MfgDefaults".
inline constexpr EFI_GUID kDefaultsVariableGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
// Arbitrary vendor GUIDs for tests; no two of them agree in any byte position.
// 01234567-89AB-CDEF-0123-456789ABCDEF
inline constexpr EFI_GUID kVendorGuidA = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// FEDCBA98-7654-3210-FEDC-BA9876543210
inline constexpr EFI_GUID kVendorGuidB = {
    0xFEDCBA98, 0x7654, 0x3210, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
// 5A5A5A5A-A5A5-5A5A-A5A5-5A5A5A5A5A5A
inline constexpr EFI_GUID kVendorGuidC = {
    0x5A5A5A5A, 0xA5A5, 0x5A5A, {0xA5, 0xA5, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (either letter case) to an EFI_GUID.
EFI_GUID ParseGuid(std::string_view text);
// Upper-case text form, the inverse of ParseGuid.
std::string FormatGuid(const EFI_GUID& guid);
// The 16 bytes of a GUID as stored in a record or a GUID slot (Data1..Data3 little-endian).
ByteVec GuidBytes(const EFI_GUID& guid);
// Distinct GUID number n (n = 0, 1, ...), for filling GUID tables.
EFI_GUID NumberedGuid(uint32_t n);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// ---- Byte helpers ----

// Hex digits to bytes; white space is ignored: Bytes("4E564152 1300") = {0x4E, ..., 0x00}.
ByteVec Bytes(std::string_view hex);
// The characters' bytes, without a terminator: Text("eng") = {0x65, 0x6E, 0x67}.
ByteVec Text(std::string_view ascii);
// UTF-16LE code units, without a terminator.
ByteVec Utf16Bytes(std::u16string_view text);
ByteVec Le16(uint16_t value);
ByteVec Le24(uint32_t value);
ByteVec Le32(uint32_t value);
ByteVec Le64(uint64_t value);
ByteVec Concat(std::initializer_list<ByteVec> parts);
// Little-endian reads from an image.
uint16_t ReadLe16(const ByteVec& image, size_t offset);
uint32_t ReadLe24(const ByteVec& image, size_t offset);

// ---- Builder options ----

enum class NameForm {
  kAuto,    // 8-bit when every character is below 0x100 (as the driver's writers choose)
  kNarrow,  // 8-bit regardless; a character above 0xFF keeps only its low byte
  kWide,    // UTF-16 regardless
};

// How far the write of a record got.
enum class WriteStop {
  kComplete,         // everything, signature included (and the chain link of a data-only record)
  kBeforeSignature,  // everything except the 4 signature bytes, which stay 0xFF; never linked;
                     // a new GUID slot is written, as the slot precedes the signature
  kHeaderOnly,       // only the Size and Flags bytes of the header; nothing else, no GUID slot
};

// Up to 255 bytes held by value, for extension bodies in the options below. Options stay
// trivially destructible that way, which keeps GCC 12's flow analysis at -O3 from reporting
// false "may be used uninitialized" errors in tables of options.
class SmallBytes {
 public:
  static constexpr size_t kCapacity = 255;
  SmallBytes() = default;
  SmallBytes(std::initializer_list<uint8_t> bytes);  // {0xAA, 0xBB}
  SmallBytes(const ByteVec& bytes);                  // Bytes("AABB")
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteVec vec() const { return ByteVec(begin(), end()); }

 private:
  std::array<uint8_t, kCapacity> bytes_{};
  size_t size_ = 0;
};

struct AuthFields {
  uint32_t attributes = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // bits 4-5 kept
  uint64_t count = 0;
  std::array<uint8_t, 32> digest{};
};

struct VariableOptions {
  NameForm name_form = NameForm::kAuto;
  bool terminate_name = true;                         // false: the name's terminator is left out
  bool inline_guid = false;                           // 16-byte GUID instead of a table index
  std::optional<uint8_t> guid_index = std::nullopt;   // this index; the GUID goes into that slot
  bool runtime = false;                               // RECORD_RUNTIME
  bool hw_error = false;                              // RECORD_HW_ERROR
  std::optional<AuthFields> auth = std::nullopt;      // RECORD_AUTHENTICATED, 43-byte extension
  SmallBytes ext_body{};                              // bytes after ExtFlags (and the auth fields)
  bool extension = false;                             // an extension even without the above
  uint8_t ext_flags = 0;                              // extra ExtFlags bits, ORed in as given
  bool checksum = false;                              // EXT_CHECKSUM and a checksum that holds
  bool deleted = false;                               // RECORD_VALID cleared after writing
  std::optional<uint8_t> flags = std::nullopt;        // raw Flags byte; layout follows the rest
  WriteStop stop = WriteStop::kComplete;
};

// Same meanings as above; a data-only record has no name, GUID or digest, and its ExtFlags
// hold only ext_flags (plus EXT_CHECKSUM).
struct DataOptions {
  bool link = true;                                   // program Next of the chain's last record
  std::optional<uint64_t> auth_count = std::nullopt;  // RECORD_AUTHENTICATED, 11-byte extension
  SmallBytes ext_body{};
  bool extension = false;
  uint8_t ext_flags = 0;
  bool checksum = false;
  bool deleted = false;
  std::optional<uint8_t> flags = std::nullopt;
  WriteStop stop = WriteStop::kComplete;
};

static_assert(std::is_trivially_destructible_v<VariableOptions>);
static_assert(std::is_trivially_destructible_v<DataOptions>);

// What the builder knows about a record it appended. Offsets are from the image start.
struct RecordInfo {
  size_t offset = 0;
  size_t size = 0;          // the Size field
  size_t name_offset = 0;   // head records; 0 for data-only records
  size_t name_size = 0;     // stored bytes including the terminator
  size_t data_offset = 0;
  size_t data_size = 0;
  size_t ext_size = 0;      // 0 without extension; the extension starts at offset + size - ext_size
  size_t chain_head = 0;    // offset of the head record of the record's chain
  bool data_only = false;
  WriteStop stop = WriteStop::kComplete;
};

// ---- The builder ----

class StoreBuilder {
 public:
  // An image of image_size bytes, all 0xFF; records start at first_record_offset.
  explicit StoreBuilder(size_t image_size, size_t first_record_offset = 0);

  // Raw bytes at offset 0 (an area header, for example); must end at or before the first record.
  StoreBuilder& SetHeader(const ByteVec& header);

  // Appends a head record at the write position; returns its offset. A GUID not yet in the table
  // gets the next slot, a known one its slot; with all 256 slots in use a new GUID is stored
  // inline, as the driver's writers do.
  size_t AddVariable(std::u16string_view name, const EFI_GUID& guid, const ByteVec& data,
                     const VariableOptions& options = {});
  // AddVariable with stop = kBeforeSignature: the signature stays erased.
  size_t AddCutShort(std::u16string_view name, const EFI_GUID& guid, const ByteVec& data,
                     VariableOptions options = {});
  // Appends a data-only record for the chain that contains chain_record (usually the head) and,
  // unless told otherwise, writes its distance into Next of the chain's current last record.
  size_t AddDataOnly(size_t chain_record, const ByteVec& data, const DataOptions& options = {});
  // Appends raw bytes as they are; returns their offset.
  size_t AddGarbage(const ByteVec& bytes);

  // Raw edits. SetByte/Write overwrite; ClearBits only clears (image[offset] &= ~mask).
  StoreBuilder& SetByte(size_t offset, uint8_t value);
  StoreBuilder& Write(size_t offset, const ByteVec& bytes);
  StoreBuilder& ClearBits(size_t offset, uint8_t mask);
  // Clears RECORD_VALID in the record's Flags byte.
  StoreBuilder& Delete(size_t record_offset);
  // Writes the 24-bit Next field as given.
  StoreBuilder& SetNext(size_t record_offset, uint32_t next);
  // Next of `from` = to - from; when `from` ends its chain, `to` joins the chain.
  StoreBuilder& Link(size_t from, size_t to);
  // Writes a GUID into slot `index`; the slot count grows to cover it.
  StoreBuilder& SetGuidSlot(size_t index, const EFI_GUID& guid);

  std::vector<uint8_t>& image() { return image_; }
  const std::vector<uint8_t>& image() const { return image_; }
  size_t image_size() const { return image_.size(); }
  size_t first_record_offset() const { return first_record_offset_; }
  // Where the next record goes: the end of whatever was appended last.
  size_t free_offset() const { return position_; }
  // GUID slots in use (highest slot written + 1); 0 when the table is empty. (A count recomputed
  // from the records is the highest index they use + 1, and at least 1.)
  size_t guid_count() const { return guid_count_; }
  size_t guid_slot_offset(size_t index) const;
  // Lowest byte of the GUID table in use (image_size when the table is empty).
  size_t table_start() const { return image_.size() - kGuidSlotSize * guid_count_; }
  // Slot index holding the GUID among the slots in use, if any.
  std::optional<size_t> FindGuidSlot(const EFI_GUID& guid) const;

  const RecordInfo& record(size_t offset) const;
  const std::vector<RecordInfo>& records() const { return records_; }
  std::vector<size_t> record_offsets() const;
  // Last record of the chain that contains chain_record, as linked so far.
  size_t chain_last(size_t chain_record) const;

 private:
  size_t Place(const ByteVec& record, const RecordInfo& info, WriteStop stop);
  void CheckFits(size_t offset, size_t length, size_t table_limit) const;

  std::vector<uint8_t> image_;
  size_t first_record_offset_;
  size_t position_;
  size_t guid_count_ = 0;
  std::vector<RecordInfo> records_;
  std::map<size_t, size_t> index_of_;    // record offset -> index in records_
  std::map<size_t, size_t> chain_last_;  // head offset -> last linked record
};

// An NVRAM area of Size bytes: firmware volume header (72 bytes, no extension header), the FFS
// file header with the state byte "in use", records from offset 96 as the builder lays them out.
inline std::vector<uint8_t> AreaHeader(size_t size) {
  std::vector<uint8_t> header(96, 0xFF);
  for (int i = 0; i < 32; ++i) header[i] = 0;
  for (int i = 0; i < 8; ++i) header[32 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  const char sig[] = "_FVH";
  for (int i = 0; i < 4; ++i) header[40 + i] = static_cast<uint8_t>(sig[i]);
  header[48] = 72;
  header[49] = 0;
  header[52] = 0;
  header[53] = 0;
  header[95] = 0xF0;
  return header;
}

}  // namespace nvram_test
