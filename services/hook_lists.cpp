#include "services/hook_lists.h"

#include "board/board_data_hooks.h"
#include "secureboot/mode_variable_hooks.h"
#include "secureboot/secure_boot_setup.h"

// Pre-write hooks in call order: the Secure Boot setup hook, the key, mode and read-only
// variable hooks, then the board data hooks (DmiArray, mirror table, board data).
const PRE_SET_VARIABLE_HOOK PRE_SET_VARIABLE_HOOKS[] = {
    SecureBootSetupHook,
    KeyVariableHook,
    ModeVariableHook,
    ReadOnlyVariableHook,
    DmiArrayHook,
    MirrorTableHook,
    BoardDataHook,
    nullptr,
};

const POST_SET_VARIABLE_HOOK POST_SET_VARIABLE_HOOKS[] = {
    nullptr,
};

const GET_VARIABLE_HOOK GET_VARIABLE_HOOKS[] = {
    nullptr,
};

const GET_NEXT_VARIABLE_NAME_HOOK GET_NEXT_VARIABLE_NAME_HOOKS[] = {
    nullptr,
};
