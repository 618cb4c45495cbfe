/*
 * Token commands whose families are not built yet. Each answers CKR_FUNCTION_NOT_SUPPORTED (or the
 * family's own "no result" value) until its family file (tokenM7_<family>.cpp) provides it; remove the
 * entry here when adding the real body.
 */
#include "token/tokenM7.h"

// Answers the fingerprint operations and GetData of the token driver with fixed results and
// exchanges nothing with the token. The two enrolment queries return false, which a caller cannot
// tell apart from a token with no finger enrolled, while the others return an error code. No
// driver state is read or changed, so the calls may come in any order.
bool CTokenM7::IsFingerEnrolled() { return false; }
bool CTokenM7::IsFingerEnrolledEx() { return false; }
// Neither state nor stateLen is written, so a caller must check the result before using them; the
// same holds for the fingerId, rawAnswer2, done and answer outputs below.
CK_RV CTokenM7::GetFingerState(uint8_t* state, uint32_t* stateLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyUser(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifySO(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifySOEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyById(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerEnrollStep(uint32_t fingerId, uint8_t step, uint8_t* done) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerDelete(int32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ClearBio() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::GetData(uint8_t tag, uint8_t* answer) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginUser(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginSO(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginSOEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginByIdUser(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginByIdSO(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
