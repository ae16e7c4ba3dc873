/*
 * Builds the chip models of the simulated board from compact rows. Each row passes through Model,
 * directly or by way of Pow2, which fills in a SpiNorPart and derives its address-mode commands
 * from the identification bytes. The known and unknown lists are built once, on first use, and
 * then shared read-only; lookups hand out copies that a caller may change. A default model is made
 * on demand for an image size and is in neither list.
 */
#include "sim/spi_nor_parts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

constexpr uint32_t k4K = 0x1000;
constexpr uint32_t k64K = 0x10000;
constexpr uint32_t k256K = 0x40000;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// The register that shows 4-byte addressing and the opcode that leaves it, by maker.
void SetAddressModeCommands(SpiNorPart &p) {
  const uint8_t maker = p.id[0];
  // The first byte is the low half, so an identification starting 20 60 becomes 0x6020 and the
  // maker is always the last two digits.
  const uint16_t id16 = static_cast<uint16_t>(p.id[0] | p.id[1] << 8);
  // The others keep the 0xE9 that SpiNorPart starts with.
  if (maker == 0x9D || id16 == 0x6020 || id16 == 0x7020) p.exitFourByteOpcode = 0x29;
  // Only the first byte counts as the maker: PM25LV080, with 7F 9D, does not take the 0x9D case.
  switch (maker) {
    case 0x20:
      if (id16 == 0x4320) {
        p.modeRegisterOpcode = 0x15, p.modeRegisterMask = 0x01;
      } else if (id16 == 0x6020 || id16 == 0x7020) {
        p.modeRegisterOpcode = 0x16, p.modeRegisterMask = 0x80;
      } else {
        p.modeRegisterOpcode = 0x70, p.modeRegisterMask = 0x01;
      }
      break;
    case 0x9D: p.modeRegisterOpcode = 0x16, p.modeRegisterMask = 0x80; break;
    case 0xC2: p.modeRegisterOpcode = 0x15, p.modeRegisterMask = 0x20; break;
    case 0xC8:
      // GD25Q256 (C8 40) shows its mode through 0x35, GD25B512 (C8 47) through 0x70.
      p.modeRegisterOpcode = id16 == 0x40C8 ? 0x35 : 0x70;
      p.modeRegisterMask = 0x01;
      break;
    case 0xEF: p.modeRegisterOpcode = 0x15, p.modeRegisterMask = 0x01; break;
    // The opcode stays 0, which SpiNorChip takes as no mode register; S25FL256L, with maker 0x01,
    // ends up here.
    default: break;
  }
}

// What a row may change from the usual part. A row names just the fields that differ and the rest
// keep these defaults, but giving erases replaces the whole map, so a row that adds an opcode must
// repeat 0x20 and 0xD8 if it still wants them.
struct Extra {
  std::map<uint8_t, uint32_t> erases = {{0x20, k4K}, {0xD8, k64K}};
  bool programsBytes = false;
  bool legacyId = false;
  uint8_t protectionMask = 0x1C;
};

// Takes the size separately from the capacity byte, for parts where the byte does not give it:
// S25FL032A has 0x15, which as a power of two would be 2 MiB, but holds 4 MiB.
SpiNorModel Model(const char *key, const char *name, uint8_t maker, uint8_t type, uint8_t capacity, uint64_t size,
                  Extra extra = {}) {
  SpiNorModel m{key, {}};
  SpiNorPart &p = m.part;
  p.name = name;
  p.id[0] = maker, p.id[1] = type, p.id[2] = capacity;
  p.size = size;
  p.erases = extra.erases;
  p.programsBytes = extra.programsBytes;
  p.answersLegacyId = extra.legacyId;
  // A part answers either 0x9F or the legacy opcodes, never both, so code that probes with 0x9F
  // reads 0xFF from a legacy part.
  p.answersJedecId = !extra.legacyId;
  p.protectionMask = extra.protectionMask;
  // Has to follow the identification bytes above, since it chooses by them.
  SetAddressModeCommands(p);
  return m;
}

// A part whose size follows from its capacity byte as 2^c.
SpiNorModel Pow2(const char *key, const char *name, uint8_t maker, uint8_t type, uint8_t capacity, Extra extra = {}) {
  // Capacity 0x18 gives 2^24 bytes, 16 MiB, and 0x1A gives 64 MiB. The byte must stay below 64 for
  // the shift to be defined.
  return Model(key, name, maker, type, capacity, uint64_t{1} << capacity, std::move(extra));
}

std::vector<SpiNorModel> MakeCatalogue() {
  // Erases like the default, but each program command writes a single byte.
  const Extra byteSst{.erases = {{0x20, k4K}, {0xD8, k64K}}, .programsBytes = true};
  const Extra only64K{.erases = {{0xD8, k64K}}};
  // Bit 4 of the status register does not protect these parts: a status of 0x10 blocks writing on
  // a default part and leaves these writable.
  const Extra atmel{.protectionMask = 0x0C};
  const char *winbond = "Winbond 25X/Q Series";
  // Order matters in two ways: callers see the models in this order, and FindSpiNorModel returns
  // the first match, so a new row that repeats an earlier key or identification could not be found
  // by it. Use Pow2 only where the capacity byte really gives the size. The erase map also settles
  // the 4-byte erases: S25FS512S has just 0xD8 at 256 KiB, so 0xDC erases 256 KiB and 0x21 does
  // nothing.
  return {
      // SST 25VF / ESMT group.
      Model("F25L016T", "ESMT 25L T Series", 0x8C, 0x20, 0x15, 2 * MiB),
      Model("F25L032B", "ESMT 25L B Series", 0x8C, 0x21, 0x16, 4 * MiB),
      Model("SST25VF016B", "SST 25VF Series", 0xBF, 0x25, 0x41, 2 * MiB, byteSst),
      Model("SST25VF020", "SST 25VF Series", 0xBF, 0x25, 0x8C, 256 * KiB, byteSst),
      Model("SST25VF064C", "SST 25VF Series", 0xBF, 0x25, 0x4B, 8 * MiB),
      // General group.
      Model("S25FL032A", "Spansion 25FL Series", 0x01, 0x02, 0x15, 4 * MiB, only64K),
      Model("S25FL129P", "Spansion 25FL Series", 0x01, 0x02, 0x17, 16 * MiB, only64K),
      Model("S25FS512S", "Cypress 25FS-S Series", 0x01, 0x02, 0x20, 64 * MiB, {.erases = {{0xD8, k256K}}}),
      Pow2("S25FL128P", "Spansion 25FL(P) Series", 0x01, 0x20, 0x18),
      Pow2("EN25P16", "EON 25P Series", 0x1C, 0x20, 0x15, only64K),
      Pow2("M25P128", "STM/Micron/Numonyx 25P Series", 0x20, 0x20, 0x18, {.erases = {{0xD8, k256K}}}),
      Pow2("M25P64", "STM/Micron/Numonyx 25P Series", 0x20, 0x20, 0x17, only64K),
      Pow2("M25PE80", "STM/Numonyx 25PE Series", 0x20, 0x80, 0x14, {.erases = {{0xDB, 256}, {0x20, k4K}, {0xD8, k64K}}}),
      Model("QB25F160", "Intel/Numonyx 25F160/320", 0x89, 0x89, 0x11, 2 * MiB, only64K),
      Model("PM25LV080", "PMC 25LV/LQ Series", 0x7F, 0x9D, 0x13, 1 * MiB, {.erases = {{0xD7, k4K}, {0xD8, k64K}}}),
      Model("A25L016", "AMIC 25L Series", 0x7F, 0x37, 0x14, 2 * MiB),
      Model("SST26VF064B", "SST 26VF Series", 0xBF, 0x26, 0x43, 8 * MiB),
      Pow2("A25L032", "AMIC 25L/LQ Series", 0x37, 0x30, 0x16),
      Pow2("A25LQ64", "AMIC 25L/LQ Series", 0x37, 0x40, 0x17),
      Pow2("EN25F16", "EON 25F/Q/S/QH Series", 0x1C, 0x30, 0x15),
      Pow2("EN25Q32", "EON 25F/Q/S/QH Series", 0x1C, 0x31, 0x16),
      Pow2("EN25S64", "EON 25F/Q/S/QH Series", 0x1C, 0x38, 0x17),
      Pow2("EN25QH128", "EON 25F/Q/S/QH Series", 0x1C, 0x70, 0x18),
      Pow2("F25L32QA", "ESMT 25L QA/PA Series", 0x8C, 0x40, 0x16),
      Pow2("F25L64PA", "ESMT 25L QA/PA Series", 0x8C, 0x41, 0x17),
      Pow2("FM25Q64", "FIDELIX 25Q Series", 0xF8, 0x32, 0x17),
      Pow2("FM25M64", "FIDELIX 25M Series", 0xF8, 0x43, 0x17),
      Pow2("FM25Q128", "Fudan FM25Q Series", 0xA1, 0x40, 0x18),
      Pow2("FM25W128", "Fudan FM25W Series", 0xA1, 0x28, 0x18),
      Pow2("GD25Q128", "GigaDevice 25Q Series", 0xC8, 0x40, 0x18),
      Pow2("GD25Q256", "GigaDevice 25Q Series", 0xC8, 0x40, 0x19),
      Pow2("GD25LQ128", "GigaDevice 25Q Series", 0xC8, 0x60, 0x18),
      Pow2("GD25B512", "GigaDevice 25B Series", 0xC8, 0x47, 0x1A),
      Pow2("GD25LB256", "GigaDevice 25LB Series", 0xC8, 0x67, 0x19),
      Pow2("IS25LP256", "ISSI 25LP Series", 0x9D, 0x60, 0x19),
      Pow2("IS25WP128", "ISSI 25WP Series", 0x9D, 0x70, 0x18),
      Pow2("N25Q256", "Micron/Numonyx 25Q Series", 0x20, 0xBA, 0x19),
      Pow2("N25Q128L", "Micron/Numonyx 25Q Series", 0x20, 0xBB, 0x18),
      Pow2("M25PX64", "STM/Micron/Numonyx 25PF/PX Series", 0x20, 0x71, 0x17),
      Pow2("M25PF256", "STM/Micron/Numonyx 25PF/PX Series", 0x20, 0x70, 0x19),
      Pow2("MX25L25635", "MXIC 25L/U Series", 0xC2, 0x20, 0x19),
      Model("MX25U128", "MXIC 25L/U Series", 0xC2, 0x25, 0x38, 16 * MiB),
      Pow2("MX25L128", "MXIC 25L/U Series", 0xC2, 0x24, 0x18),
      Pow2("MX25U256", "MXIC 25L/U Series", 0xC2, 0x5E, 0x19),
      Pow2("MX25R64", "MXIC 25R Series", 0xC2, 0x28, 0x17),
      Pow2("MX77L256", "MXIC 77L Series", 0xC2, 0x75, 0x19),
      Pow2("S25FL116K", "Spansion 25FL(K) Series", 0x01, 0x40, 0x15),
      Pow2("S25FL256L", "Spansion 25FL(L) Series", 0x01, 0x60, 0x19),
      Pow2("W25X64", winbond, 0xEF, 0x30, 0x17),
      Pow2("W25Q128", winbond, 0xEF, 0x40, 0x18),
      Pow2("W25Q256", winbond, 0xEF, 0x40, 0x19),
      Pow2("W25Q64DW", winbond, 0xEF, 0x50, 0x17),
      Pow2("W25Q128DW", winbond, 0xEF, 0x60, 0x18),
      Pow2("W25Q128JV-M", winbond, 0xEF, 0x70, 0x18),
      Pow2("W25M512", winbond, 0xEF, 0x71, 0x19),
      Pow2("W25Q64JW-M", winbond, 0xEF, 0x80, 0x17),
      Pow2("XM25QH128", "XMC 25QH Series", 0x20, 0x40, 0x18),
      Pow2("XM25QH256", "XMC 25QH Series", 0x20, 0x60, 0x19),
      Pow2("XM25QU64", "XMC 25QU Series", 0x20, 0x38, 0x17),
      Pow2("XM25QU128", "XMC 25QU Series", 0x20, 0x41, 0x18),
      Pow2("XM25QU256", "XMC 25QU Series", 0x20, 0x50, 0x19),
      Pow2("XM25RH256", "XMC 25RH Series", 0x20, 0x43, 0x19),
      Pow2("XM25RU128", "XMC 25RU Series", 0x20, 0x44, 0x18),
      Pow2("XT25F128", "XTX 25F Series", 0x0B, 0x40, 0x18),
      // Atmel / Adesto group: the row fixes the size.
      Model("AT25SF641", "ADESTO AT25SF641", 0x1F, 0x32, 0x17, 8 * MiB, atmel),
      Model("AT25SL128A", "ADESTO AT25SL128A", 0x1F, 0x42, 0x18, 16 * MiB, atmel),
      Model("AT25SL641", "ADESTO AT25SL641", 0x1F, 0x43, 0x17, 8 * MiB, atmel),
      Model("AT26DF041", "ATMEL 26DF041/25DF041", 0x1F, 0x44, 0x00, 512 * KiB,
            {.erases = {{0x20, k4K}}, .protectionMask = 0x0C}),
      Model("AT26DF081A", "ATMEL 26DF081/25DF081", 0x1F, 0x45, 0x01, 1 * MiB, atmel),
      Model("AT26DF161", "ATMEL 26DF161/25DQ161", 0x1F, 0x46, 0x00, 2 * MiB, atmel),
      Model("AT25DQ161", "ATMEL 26DF161/25DQ161", 0x1F, 0x86, 0x00, 2 * MiB, atmel),
      Model("AT26DF321", "ATMEL 26DF321/25DF321", 0x1F, 0x47, 0x00, 4 * MiB, atmel),
      Model("AT25DF641", "ATMEL 26DF641/25DF641", 0x1F, 0x48, 0x00, 8 * MiB, atmel),
      // SST 25LF group: no 0x9F; identified by 0x90.
      Model("SST25LF040A", "SST 25LF040", 0xBF, 0x44, 0xBF, 512 * KiB,
            {.erases = {{0x20, k4K}, {0x52, 0x8000}}, .programsBytes = true, .legacyId = true}),
      Model("SST25LF080A", "SST 25LF080", 0xBF, 0x80, 0xBF, 1 * MiB,
            {.erases = {{0x20, k4K}, {0x52, 0x8000}}, .programsBytes = true, .legacyId = true}),
  };
}

std::vector<SpiNorModel> MakeUnknown() {
  // The first entry gives its size outright because its capacity byte is 0, which Pow2 would turn
  // into one byte; 0x12 in the last gives 256 KiB.
  return {
      Model("AT45DB041", "", 0x1F, 0x87, 0x00, 512 * KiB),
      Pow2("UNKNOWN-EF99", "", 0xEF, 0x99, 0x18),
      Pow2("UNKNOWN-00", "", 0x00, 0x00, 0x12),
  };
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string IdText(const SpiNorPart &p) {
  // Six digits and the terminator need 7 bytes. The digits are upper case to match the output of
  // Upper.
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", p.id[0], p.id[1], p.id[2]);
  return text;
}

}  // namespace

const std::vector<SpiNorModel> &SpiNorCatalogue() {
  // Built on the first call, so it is ready even for code that runs during static initialisation.
  // The reference and the entries' addresses stay valid because the list is never changed.
  static const std::vector<SpiNorModel> catalogue = MakeCatalogue();
  return catalogue;
}

const std::vector<SpiNorModel> &UnknownSpiNorModels() {
  static const std::vector<SpiNorModel> unknown = MakeUnknown();
  return unknown;
}

std::optional<SpiNorModel> FindSpiNorModel(std::string_view name) {
  const std::string wanted = Upper(name);
  // The catalogue comes first, so it wins over the unknown models. Key and identification are
  // tested together for each entry: "w25q128" and "ef4018" both find W25Q128.
  for (const auto *list : {&SpiNorCatalogue(), &UnknownSpiNorModels()}) {
    for (const SpiNorModel &m : *list) {
      if (Upper(m.key) == wanted || IdText(m.part) == wanted) return m;
    }
  }
  return std::nullopt;
}

std::optional<SpiNorModel> DefaultSpiNorModel(uint64_t size) {
  // Exponents 0x10 to 0x1B cover 64 KiB to 128 MiB. Sizes that are not a power of two, such as 3
  // MiB, and 0 match none and give no model.
  for (uint8_t c = 0x10; c <= 0x1B; ++c) {
    if ((uint64_t{1} << c) == size) {
      SpiNorModel m = Pow2("W25Q", "Winbond 25X/Q Series", 0xEF, 0x40, c);
      // The key shows the size, as in "W25Q-512K" or "W25Q-16M"; the divisions are exact because
      // size is a power of two. FindSpiNorModel does not know these keys.
      m.key = "W25Q-" + (size >= MiB ? std::to_string(size / MiB) + "M" : std::to_string(size / KiB) + "K");
      return m;
    }
  }
  return std::nullopt;
}
