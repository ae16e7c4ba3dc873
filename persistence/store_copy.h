// Copying variables from one store into another: one full record per live variable, holding its
// latest value. Compaction, commits, resynchronisation and the rebuild from defaults use it.
#pragma once

#include "persistence/keep_checks.h"
#include "platform/uefi_types.h"
#include "store/store_info.h"

// Decides whether a variable is copied; Context is the filter's own.
typedef bool (*COPY_FILTER)(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// Reads a variable of the store being copied, as GetVariable does inside one store.
typedef EFI_STATUS (*COPY_GET_FROM_OLD)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                        UINT64 *DataSize, VOID *Data);
// Copies one variable of the store being copied into the new one.
typedef EFI_STATUS (*COPY_FROM_OLD)(const CHAR16 *Name, const EFI_GUID *Guid);
// Runs after the bulk copy, to carry over what a filter left out.
typedef EFI_STATUS (*COPY_CALLBACK)(COPY_GET_FROM_OLD GetFromOld, COPY_FROM_OLD CopyFromOld);

extern const COPY_CALLBACK RECLAIM_CALLBACKS[];
extern const COPY_CALLBACK PURGE_CALLBACKS[];

// Copies the latest value of Name/Guid from From into a full record of To. EFI_ALREADY_STARTED
// when To holds it already (nothing written); EFI_NOT_FOUND; EFI_OUT_OF_RESOURCES without a scratch
// slot or room in To; otherwise the error of reading or of AppendRecord.
EFI_STATUS CopyVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *From, VAR_STORE_INFO *To);
// Appends to To one full record per live variable of From that Filter keeps (all without one) and
// To does not hold with a value yet, then runs Callbacks. Needs two free scratch slots
// (EFI_OUT_OF_RESOURCES otherwise); stops at the first write error (EFI_OUT_OF_RESOURCES when To
// is full, EFI_ABORTED for a variable without readable data) and returns it. From is only read.
EFI_STATUS CopyStoreVariables(VAR_STORE_INFO *From, VAR_STORE_INFO *To, COPY_FILTER Filter, const VOID *Context,
                              const COPY_CALLBACK *Callbacks);
// Copy callback: carries over BootOrder and the Boot#### variables it names. EFI_SUCCESS when the
// old store has no BootOrder of at most 100 bytes; returns the first copy error other than
// EFI_ALREADY_STARTED (or, for a Boot####, EFI_NOT_FOUND).
EFI_STATUS PreserveBootOptions(COPY_GET_FROM_OLD GetFromOld, COPY_FROM_OLD CopyFromOld);

// What a compaction of a store (no filter, no callbacks) would leave: the free pointer's offset
// from the image and the GUID slots in use.
struct COMPACTION_SIZE {
  UINT64 FreeOffset;
  INT64 GuidCount;
};

// Measures the copy that CompactStore would make, in one walk and without making it: the same
// records, the same GUID table, the same errors (EFI_OUT_OF_RESOURCES without two free scratch
// slots or when the copy would not fit, EFI_ABORTED for a variable without readable data).
// The store is only read.
EFI_STATUS MeasureCompaction(VAR_STORE_INFO *Store, COMPACTION_SIZE *Size);

// A filter that keeps the variables for which a keep-check list (the Context) holds.
bool KeepListFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// The two stores of the copy in progress, for the callbacks; null outside a copy.
struct STORE_COPY_STATE {
  VAR_STORE_INFO *From;
  VAR_STORE_INFO *To;
};

// The copy in the driver state.
extern STORE_COPY_STATE &gStoreCopy;
