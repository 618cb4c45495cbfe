// The command families of the token model. A family that a later change adds gets its own cmd_<family>.cpp
// and one line here.
#include "model/finger_model.h"
#include "model/fs_model.h"
#include "model/token_model.h"
#include "model/symm_model.h"
#include "model/more_commands.h"

namespace vtoken::model {

void AddCommandFamilies(CommandTable& table) {
    AddInfoCommands(table);  // its GET DATA tags come before the probe's catch-all GET DATA
    AddBasicCommands(table);
    AddFingerCommands(table);
    AddFileCommands(table);
    AddPinCommands(table);
    AddSm2Commands(table);
    AddSymmCommands(table);
    AddRsaCommands(table);
    AddSm2ExtCommands(table);
    AddDeviceExtCommands(table);
    AddSm2ExtKeyCommands(table);
    AddRsaRawCommands(table);  // after the SM2 family: it stands in front of PSO DECIPHER
    AddFormatCommands(table);
    AddAgreementCommands(table);
    AddKeyFileCommands(table);
}

}  // namespace vtoken::model
