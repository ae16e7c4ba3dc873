// Chip models for the simulated board: one or more per row of the flash part table, each a
// real-world part of that row's family with its identification bytes, size, erase opcodes,
// program unit and address-mode commands, plus parts that no row knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/spi_nor_chip.h"

struct SpiNorModel {
  std::string key;  // short model name, e.g. "W25Q128"
  SpiNorPart part;
};

// Every known chip model; the parts of the part table first, in table order.
const std::vector<SpiNorModel> &SpiNorCatalogue();
// Chip models whose identification no row of the part table knows.
const std::vector<SpiNorModel> &UnknownSpiNorModels();

// A model by key (case-insensitive) or by its identification written as six hexadecimal digits
// ("EF4018"), from either list.
std::optional<SpiNorModel> FindSpiNorModel(std::string_view name);

// The default chip for an image of Size bytes: a Winbond 25Q part of exactly that size (a power
// of two from 64 KiB to 128 MiB), or none.
std::optional<SpiNorModel> DefaultSpiNorModel(uint64_t size);
