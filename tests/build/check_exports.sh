#!/bin/sh
# Lists the dynamic symbols that libqvtoken.so defines and fails on any that is not an interface function.
# Symbols of the C and C++ runtimes that the toolchain adds (_init, _fini, __bss_start, ...) are not ours, nor
# the type information of function types (_ZTIF..., _ZTSF...) that the undefined-behaviour sanitizer emits for
# the functions it checks calls through pointers of.
# Then runs the function-list check (the rest of the arguments: an emulator, if any, and the checker) on it.
nm=$1; lib=$2; shift 2
bad=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' \
      | grep -vE '^(C_[A-Za-z]+|SKF_[A-Za-z]+|E_GetAuxFunctionList)$' \
      | grep -vE '^(_init|_fini|_edata|_end|__bss_start|_fbss|_fdata|_ftext|__data_start|_gp_disp|__RLD_MAP|_DYNAMIC_LINKING|_GLOBAL_OFFSET_TABLE_)$' \
      | grep -vE '^_ZT[IS]F.*E$')
if [ -n "$bad" ]; then
    echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
echo "exports: $("$nm" -D --defined-only "$lib" | grep -cE ' (C_|SKF_|E_GetAux)') interface functions"
[ $# -eq 0 ] || "$@" "$lib"
