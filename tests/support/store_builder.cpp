/*
 * Builds a store image in memory: each record is first serialised into a byte vector, then placed
 * at the write position, which climbs from the first-record offset while the GUID table grows down
 * from the image end. An append works out its size and checks it against the table before it
 * changes anything, so a refused append leaves the image as it was. Maps keyed by record offset
 * remember where records lie and which one ends each chain; appending, deleting and linking rely
 * on them. Write, SetByte, ClearBits and SetNext change image bytes only and leave that
 * bookkeeping alone.
 */
#include "support/store_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace nvram_test {
namespace {

// Returns -1 for a character that is not a hex digit, so callers can tell it from the values 0 to
// 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly `digits` hex digits of text starting at pos.
uint64_t ParseHexField(std::string_view text, size_t pos, size_t digits) {
  // Indexes text without a bounds check, so the caller must have checked its length. Each digit
  // shifts the earlier ones up by four bits: "1A" gives 1, then 0x1A.
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(text[pos + i]);
    if (d < 0) throw std::invalid_argument("ParseGuid: not a hex digit in " + std::string(text));
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

void Append(ByteVec& out, const ByteVec& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The extension area: ExtFlags, fields, body, optional checksum placeholder (0), ExtSize.
ByteVec BuildExtension(uint8_t ext_flags, const ByteVec& fields, const SmallBytes& body, bool checksum) {
  // The size counts its own two bytes. With the Count and Digest fields (40 bytes), no body and no
  // checksum it is 1 + 40 + 2 = 43.
  const size_t ext_size = 1 + fields.size() + body.size() + (checksum ? 1 : 0) + 2;
  if (ext_size > 0xFFFF) throw std::length_error("extension area larger than 0xFFFF bytes");
  ByteVec ext(ext_size, 0);  // a checksum byte stays 0 until the record is complete
  ext[0] = static_cast<uint8_t>(ext_flags | (checksum ? kExtChecksum : 0));
  auto out = std::copy(fields.begin(), fields.end(), ext.begin() + 1);
  std::copy(body.begin(), body.end(), out);
  ext[ext_size - 2] = static_cast<uint8_t>(ext_size);
  ext[ext_size - 1] = static_cast<uint8_t>(ext_size >> 8);
  return ext;
}

// Header (signature included), payload and extension; fills in the checksum byte when asked
// and clears RECORD_VALID afterwards for a deleted record.
ByteVec AssembleRecord(uint8_t flags, const ByteVec& payload, const ByteVec& ext, bool checksum,
                       bool deleted) {
  // The limit comes from the 16-bit Size field, which covers header, payload and extension
  // together.
  const size_t size = kRecordHeaderSize + payload.size() + ext.size();
  if (size > 0xFFFF) throw std::length_error("record larger than 0xFFFF bytes");
  ByteVec rec = Concat({Text("NVAR"), Le16(static_cast<uint16_t>(size)), Le24(kNoNext), {flags}});
  Append(rec, payload);
  Append(rec, ext);
  if (checksum) {
    // Bytes 6 to 8 are left out because linking rewrites Next later, which must not upset the
    // checksum. The Flags byte summed here is the final one, including a raw override.
    unsigned sum = rec[4] + rec[5] + rec[9];
    for (size_t i = kRecordHeaderSize; i < rec.size(); ++i) sum += rec[i];
    // The checksum byte is still 0 while summing, so storing the negated sum brings the total to 0
    // mod 256: a sum of 0x1234 stores 0xCC, and 0x34 + 0xCC = 0x100. The position, just before the
    // two ExtSize bytes, is right only when ext was built with the same checksum setting.
    rec[rec.size() - 3] = static_cast<uint8_t>(0u - sum);
  }
  if (deleted) rec[9] = static_cast<uint8_t>(rec[9] & ~kRecordValid);
  return rec;
}

}  // namespace

// ---- GUIDs ----

EFI_GUID ParseGuid(std::string_view text) {
  // The length test comes first because both the dash tests and ParseHexField index the text
  // directly.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw std::invalid_argument("ParseGuid: expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, got " +
                                std::string(text));
  EFI_GUID guid{};
  guid.Data1 = static_cast<uint32_t>(ParseHexField(text, 0, 8));
  guid.Data2 = static_cast<uint16_t>(ParseHexField(text, 9, 4));
  guid.Data3 = static_cast<uint16_t>(ParseHexField(text, 14, 4));
  // Data4 is a plain byte array, so its digits are taken pair by pair in text order. The dash at
  // 23 splits it after two bytes, and the other six start at 24.
  guid.Data4[0] = static_cast<uint8_t>(ParseHexField(text, 19, 2));
  guid.Data4[1] = static_cast<uint8_t>(ParseHexField(text, 21, 2));
  for (size_t i = 0; i < 6; ++i)
    guid.Data4[2 + i] = static_cast<uint8_t>(ParseHexField(text, 24 + 2 * i, 2));
  return guid;
}

std::string FormatGuid(const EFI_GUID& g) {
  // The text takes 36 characters and a terminator, so 40 bytes are enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Goes field by field, so the result does not depend on the host's byte order: Data1 0x8BE4DF61
// becomes 61 DF E4 8B, while Data4 keeps its order.
ByteVec GuidBytes(const EFI_GUID& g) {
  ByteVec out = Concat({Le32(g.Data1), Le16(g.Data2), Le16(g.Data3)});
  out.insert(out.end(), std::begin(g.Data4), std::end(g.Data4));
  return out;
}

// n appears whole in Data1 and again in the last four bytes of Data4, so two different numbers
// differ in both halves of the GUID.
EFI_GUID NumberedGuid(uint32_t n) {
  return EFI_GUID{n, 0x7E57, 0x6E5D,
                  {0x9A, 0xC0, 0x11, 0x22, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)}};
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return GuidBytes(a) == GuidBytes(b); }

// ---- Byte helpers ----

ByteVec Bytes(std::string_view hex) {
  ByteVec out;
  // Holds the first digit of a pair, or -1 between pairs. White space does not reset it, so "4 E"
  // still gives 0x4E, and a digit left over at the end is an error.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const int d = HexDigit(c);
    if (d < 0) throw std::invalid_argument("Bytes: not a hex digit in \"" + std::string(hex) + "\"");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("Bytes: odd number of hex digits");
  return out;
}

ByteVec Text(std::string_view ascii) { return ByteVec(ascii.begin(), ascii.end()); }

ByteVec Utf16Bytes(std::u16string_view text) {
  ByteVec out;
  // Works on code units, so a character outside the basic plane is stored as its two surrogates.
  for (char16_t c : text) Append(out, Le16(static_cast<uint16_t>(c)));
  return out;
}

ByteVec Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

ByteVec Le24(uint32_t v) {
  if (v > 0xFFFFFF) throw std::out_of_range("Le24: value does not fit 24 bits");
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
}

ByteVec Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

ByteVec Le64(uint64_t v) {
  ByteVec out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) Append(out, p);
  return out;
}

uint16_t ReadLe16(const ByteVec& image, size_t offset) {
  // at() makes a read past the image end throw instead of reading stray memory.
  return static_cast<uint16_t>(image.at(offset) | image.at(offset + 1) << 8);
}

uint32_t ReadLe24(const ByteVec& image, size_t offset) {
  return static_cast<uint32_t>(image.at(offset)) | static_cast<uint32_t>(image.at(offset + 1)) << 8 |
         static_cast<uint32_t>(image.at(offset + 2)) << 16;
}

// ---- SmallBytes ----

SmallBytes::SmallBytes(std::initializer_list<uint8_t> bytes) {
  // Checked before the copy because bytes_ is a fixed array.
  if (bytes.size() > kCapacity) throw std::length_error("SmallBytes: more than 255 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  size_ = bytes.size();
}

SmallBytes::SmallBytes(const ByteVec& bytes) {
  if (bytes.size() > kCapacity) throw std::length_error("SmallBytes: more than 255 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  size_ = bytes.size();
}

// ---- StoreBuilder ----

StoreBuilder::StoreBuilder(size_t image_size, size_t first_record_offset)
    : image_(image_size, 0xFF), first_record_offset_(first_record_offset), position_(first_record_offset) {
  if (first_record_offset > image_size)
    throw std::out_of_range("StoreBuilder: first-record offset beyond the image");
}

StoreBuilder& StoreBuilder::SetHeader(const ByteVec& header) {
  if (header.size() > first_record_offset_)
    throw std::length_error("SetHeader: header runs into the records");
  return Write(0, header);
}

void StoreBuilder::CheckFits(size_t offset, size_t length, size_t table_limit) const {
  // Subtracting instead of adding keeps a huge length from wrapping around, and the first test
  // keeps the subtraction from going below zero. With limit 0x100 and offset 0xF0, 16 bytes fit
  // and 17 do not.
  if (offset > table_limit || length > table_limit - offset)
    throw std::length_error("StoreBuilder: " + std::to_string(length) + " bytes at offset " +
                            std::to_string(offset) + " overlap the GUID table or leave the image (limit " +
                            std::to_string(table_limit) + ")");
}

size_t StoreBuilder::guid_slot_offset(size_t index) const {
  // Slots count down from the end: in an image of 0x1000 bytes slot 0 is at 0xFF0 and slot 1 at
  // 0xFE0.
  if (index >= kMaxGuidSlots || kGuidSlotSize * (index + 1) > image_.size())
    throw std::out_of_range("guid_slot_offset: no such slot");
  return image_.size() - kGuidSlotSize * (index + 1);
}

std::optional<size_t> StoreBuilder::FindGuidSlot(const EFI_GUID& guid) const {
  const ByteVec want = GuidBytes(guid);
  // Searches every slot below guid_count_, including ones skipped by an explicit index, and
  // returns the lowest match.
  for (size_t i = 0; i < guid_count_; ++i) {
    const size_t at = guid_slot_offset(i);
    if (std::equal(want.begin(), want.end(), image_.begin() + static_cast<std::ptrdiff_t>(at))) return i;
  }
  return std::nullopt;
}

StoreBuilder& StoreBuilder::SetGuidSlot(size_t index, const EFI_GUID& guid) {
  const size_t at = guid_slot_offset(index);
  if (at < position_) throw std::length_error("SetGuidSlot: slot overlaps the records");
  Write(at, GuidBytes(guid));
  // The count only grows. Writing slot 5 into an empty table makes it 6, so the next new GUID goes
  // to slot 6 and slots 0 to 4 are not filled automatically.
  guid_count_ = std::max(guid_count_, index + 1);
  return *this;
}

size_t StoreBuilder::Place(const ByteVec& rec, const RecordInfo& info, WriteStop stop) {
  const size_t at = info.offset;
  switch (stop) {
    case WriteStop::kComplete:
      std::copy(rec.begin(), rec.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case WriteStop::kBeforeSignature:
      // Skips the four signature bytes in both source and target, so the image keeps what it had
      // there.
      std::copy(rec.begin() + 4, rec.end(), image_.begin() + static_cast<std::ptrdiff_t>(at + 4));
      break;
    case WriteStop::kHeaderOnly:
      image_[at + 4] = rec[4];
      image_[at + 5] = rec[5];
      image_[at + 9] = rec[9];
      break;
  }
  // Runs for every kind of stop: an incomplete record is registered too and still takes up its
  // full size, so the next append lands behind the space it would have filled.
  index_of_[at] = records_.size();
  records_.push_back(info);
  position_ = at + rec.size();
  return at;
}

size_t StoreBuilder::AddVariable(std::u16string_view name, const EFI_GUID& guid, const ByteVec& data,
                                 const VariableOptions& o) {
  if (o.inline_guid && o.guid_index)
    throw std::invalid_argument("AddVariable: inline_guid and guid_index exclude each other");

  // GUID field: inline, explicit slot, known slot or next free slot.
  bool inline_guid = o.inline_guid;
  bool write_slot = false;
  size_t index = 0;
  // An explicit index is written even when the slot already holds another GUID, which changes the
  // GUID of earlier records that refer to that slot.
  if (o.guid_index) {
    index = *o.guid_index;
    write_slot = true;
  } else if (!inline_guid) {
    if (auto found = FindGuidSlot(guid)) {
      index = *found;
    } else if (guid_count_ < kMaxGuidSlots) {
      // The next free slot is the one just past the highest slot written.
      index = guid_count_;
      write_slot = true;
    } else {
      inline_guid = true;  // the table is full
    }
  }
  // The index still goes into the record's size calculation, but guid_count_ stays put, so the
  // next new GUID gets the same slot number.
  if (o.stop == WriteStop::kHeaderOnly) write_slot = false;

  // Name in its stored form.
  bool narrow = o.name_form == NameForm::kNarrow;
  // An empty name counts as narrow, since all_of is true for an empty range.
  if (o.name_form == NameForm::kAuto)
    narrow = std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x100; });
  ByteVec name_bytes;
  for (char16_t c : name) {
    if (narrow) {
      name_bytes.push_back(static_cast<uint8_t>(c));
    } else {
      Append(name_bytes, Le16(static_cast<uint16_t>(c)));
    }
  }
  // Adds a zero of one character's width: "AB" is stored as 41 42 00 when narrow and as 41 00 42
  // 00 00 00 when wide.
  if (o.terminate_name) name_bytes.resize(name_bytes.size() + (narrow ? 1 : 2), 0);

  // Extension.
  const bool has_ext = o.extension || o.auth || !o.ext_body.empty() || o.checksum;
  ByteVec ext;
  if (has_ext) {
    ByteVec fields;
    uint8_t ext_flags = o.ext_flags;
    if (o.auth) {
      // Only the two authentication bits, 0x10 and 0x20, pass from the attributes into ExtFlags;
      // the other attribute bits are dropped.
      ext_flags = static_cast<uint8_t>(ext_flags | (o.auth->attributes & 0x30));
      fields = Le64(o.auth->count);
      fields.insert(fields.end(), o.auth->digest.begin(), o.auth->digest.end());
    }
    ext = BuildExtension(ext_flags, fields, o.ext_body, o.checksum);
  }

  uint8_t flags = kRecordValid;
  if (o.runtime) flags |= kRecordRuntime;
  if (narrow) flags |= kRecordNarrowName;
  if (inline_guid) flags |= kRecordInlineGuid;
  if (has_ext) flags |= kRecordExtension;
  if (o.hw_error) flags |= kRecordHwError;
  if (o.auth) flags |= kRecordAuthenticated;
  // Replaces the whole byte, after the layout has been settled, so the flags may deliberately
  // disagree with the bytes that follow. A plain narrow variable would otherwise get 0x80 | 0x02 =
  // 0x82.
  if (o.flags) flags = *o.flags;

  // The index fits one byte because there are at most 256 slots. The braces matter: parentheses
  // would make a vector of that many zero bytes.
  const ByteVec guid_field = inline_guid ? GuidBytes(guid) : ByteVec{static_cast<uint8_t>(index)};
  const ByteVec payload = Concat({guid_field, name_bytes, data});
  const ByteVec rec = AssembleRecord(flags, payload, ext, o.checksum, o.deleted);

  // Room: the record must stay below the GUID table, including a slot it adds.
  size_t table_limit = table_start();
  // A new slot lowers the limit before the record is checked: with one slot used in a 0x1000-byte
  // image, adding slot 1 moves it from 0xFF0 to 0xFE0. Rewriting a slot already in use leaves it
  // unchanged.
  if (write_slot) table_limit = std::min(table_limit, guid_slot_offset(index));
  CheckFits(position_, rec.size(), table_limit);
  if (write_slot) SetGuidSlot(index, guid);

  RecordInfo info;
  info.offset = position_;
  info.size = rec.size();
  // For a record at offset 0 with a table index and the narrow name "AB", the name starts at 10 +
  // 1 = 11, takes 3 bytes, and the data starts at 14.
  info.name_offset = position_ + kRecordHeaderSize + guid_field.size();
  info.name_size = name_bytes.size();
  info.data_offset = info.name_offset + name_bytes.size();
  info.data_size = data.size();
  info.ext_size = ext.size();
  info.chain_head = position_;
  info.data_only = false;
  info.stop = o.stop;
  // A new head is its own chain's last record until something is linked to it.
  chain_last_[position_] = position_;
  return Place(rec, info, o.stop);
}

size_t StoreBuilder::AddCutShort(std::u16string_view name, const EFI_GUID& guid, const ByteVec& data,
                                 VariableOptions options) {
  options.stop = WriteStop::kBeforeSignature;
  return AddVariable(name, guid, data, options);
}

size_t StoreBuilder::AddDataOnly(size_t chain_record, const ByteVec& data, const DataOptions& o) {
  // Any member of the chain will do, since the head is looked up first; an offset where no record
  // was appended throws.
  const size_t head = record(chain_record).chain_head;
  const size_t last = chain_last_.at(head);

  const bool has_ext = o.extension || o.auth_count || !o.ext_body.empty() || o.checksum;
  ByteVec ext;
  if (has_ext) ext = BuildExtension(o.ext_flags, o.auth_count ? Le64(*o.auth_count) : ByteVec{}, o.ext_body,
                                    o.checksum);

  uint8_t flags = kRecordValid | kRecordDataOnly;
  if (has_ext) flags |= kRecordExtension;
  if (o.auth_count) flags |= kRecordAuthenticated;
  if (o.flags) flags = *o.flags;

  const ByteVec rec = AssembleRecord(flags, data, ext, o.checksum, o.deleted);
  CheckFits(position_, rec.size(), table_start());

  // An interrupted write never gets as far as the link, so the previous record stays the chain's
  // last and the next append links from there.
  const bool link = o.link && o.stop == WriteStop::kComplete;
  // The distance spans everything in between, garbage and other chains' records included. The
  // value 0xFFFFFF is refused as well because it means no next record.
  if (link && position_ - last >= kNoNext)
    throw std::length_error("AddDataOnly: link distance does not fit 24 bits");

  RecordInfo info;
  info.offset = position_;
  info.size = rec.size();
  info.data_offset = position_ + kRecordHeaderSize;
  info.data_size = data.size();
  info.ext_size = ext.size();
  info.chain_head = head;
  info.data_only = true;
  info.stop = o.stop;
  const size_t at = Place(rec, info, o.stop);
  if (link) {
    // Comes after Place, so the older record points at the new one only once it is there. For a
    // head at 96 and a new record at 126, Next becomes 30.
    SetNext(last, static_cast<uint32_t>(at - last));
    chain_last_[head] = at;
  }
  return at;
}

// Advances the write position but registers no record, so record() and Delete() throw for this
// offset.
size_t StoreBuilder::AddGarbage(const ByteVec& bytes) {
  CheckFits(position_, bytes.size(), table_start());
  const size_t at = position_;
  Write(at, bytes);
  position_ += bytes.size();
  return at;
}

StoreBuilder& StoreBuilder::SetByte(size_t offset, uint8_t value) {
  image_.at(offset) = value;
  return *this;
}

StoreBuilder& StoreBuilder::Write(size_t offset, const ByteVec& bytes) {
  if (offset > image_.size() || bytes.size() > image_.size() - offset)
    throw std::out_of_range("Write: beyond the image");
  std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
  return *this;
}

StoreBuilder& StoreBuilder::ClearBits(size_t offset, uint8_t mask) {
  // Can turn bits from 1 to 0 but never back, as programming flash does.
  image_.at(offset) = static_cast<uint8_t>(image_.at(offset) & ~mask);
  return *this;
}

StoreBuilder& StoreBuilder::Delete(size_t record_offset) {
  // Goes through record() so that a wrong offset throws instead of clearing a bit in unrelated
  // bytes. A checksum in the record is not recomputed.
  return ClearBits(record(record_offset).offset + 9, kRecordValid);
}

StoreBuilder& StoreBuilder::SetNext(size_t record_offset, uint32_t next) {
  // Takes any offset inside the image, whether or not a record was appended there, and does not
  // update the chain's last record.
  return Write(record_offset + 6, Le24(next));
}

StoreBuilder& StoreBuilder::Link(size_t from, size_t to) {
  // Next can only point forward, so the target must lie above the source.
  if (to <= from || to - from >= kNoNext) throw std::out_of_range("Link: distance must be 1..0xFFFFFE");
  SetNext(from, static_cast<uint32_t>(to - from));
  auto from_it = index_of_.find(from);
  auto to_it = index_of_.find(to);
  // The Next bytes are already written; the chain bookkeeping follows only when both offsets are
  // appended records and `from` is the last of its chain. Otherwise later data-only records still
  // attach where they did before.
  if (from_it != index_of_.end() && to_it != index_of_.end()) {
    const size_t head = records_[from_it->second].chain_head;
    if (chain_last_.at(head) == from) {
      chain_last_[head] = to;
      records_[to_it->second].chain_head = head;
    }
  }
  return *this;
}

const RecordInfo& StoreBuilder::record(size_t offset) const {
  auto it = index_of_.find(offset);
  if (it == index_of_.end())
    throw std::out_of_range("StoreBuilder: no record was appended at offset " + std::to_string(offset));
  // The reference points into a vector, so a later append may invalidate it; copy what is needed
  // before adding records.
  return records_[it->second];
}

// Append order is also ascending offset order, because the write position only moves up.
std::vector<size_t> StoreBuilder::record_offsets() const {
  std::vector<size_t> out;
  for (const RecordInfo& r : records_) out.push_back(r.offset);
  return out;
}

size_t StoreBuilder::chain_last(size_t chain_record) const {
  return chain_last_.at(record(chain_record).chain_head);
}

}  // namespace nvram_test
