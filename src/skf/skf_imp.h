// The implementations behind the exported SKF functions: _SKF_<name> with the parameters of <name>, for every
// function of skf_functions.h. The exported layer (src/export) calls them inside its catch-all.
//
// The bodies live in one file per group: skf_device.cpp (devices), skf_auth.cpp (device authentication and
// PINs), gmapp.cpp (applications), skf_container.cpp (containers) and skf_file.cpp (files); skf_frame.h holds
// what they share.
#pragma once

#include "skf.h"
#include "skf/skf_functions.h"

#define QV_SKF_IMP_DECLARE(name, params, args) ULONG _##name params;
QV_SKF_FUNCTIONS(QV_SKF_IMP_DECLARE)
#undef QV_SKF_IMP_DECLARE
