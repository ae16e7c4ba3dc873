/*
 * Decides whether a variable survives by trying a list's predicates in order until one holds; a
 * null or empty list gives false.
 */
#include "persistence/keep_checks.h"

#include "persistence/defaults_store.h"
#include "persistence/variable_lists.h"

const KEEP_CHECK RESET_KEEP_CHECKS[] = {
    IsPreservedVariable,
    nullptr,
};

const KEEP_CHECK PURGE_KEEP_CHECKS[] = {
    IsPreservedVariable,
    IsEssentialVariable,
    HasDefault,
    nullptr,
};

bool AnyCheckHolds(const KEEP_CHECK *List, const CHAR16 *Name, const EFI_GUID *Guid) {
  for (; List != nullptr && *List != nullptr; ++List) {
    if ((*List)(Name, Guid)) return true;
  }
  return false;
}
