// The agreement handles of SKF_GenerateAgreementDataWithECC: records of this process that tie the two calls of
// an initiator's agreement together, released by SKF_CloseHandle.
#pragma once

#include "skf.h"

// Releases the agreement record of the handle; false when the handle is none of them (it is never read).
bool SkfReleaseAgreement(HANDLE handle);
