// Command families added beside the first ones (one registration line each in commands.cpp).
#ifndef VTOKEN_MODEL_MORE_COMMANDS_H
#define VTOKEN_MODEL_MORE_COMMANDS_H

#include "model/token_model.h"

namespace vtoken::model {

void AddDeviceExtCommands(CommandTable& table);   // cmd_device_ext.cpp: 84 EC 02 00, 80 D2, 80 52, 80 34
// cmd_sm2_ext_keys.cpp: 80 74, 80 75, 80 DB and 80 44 00 00 (ahead of the SMS4 family: registered after it)
void AddSm2ExtKeyCommands(CommandTable& table);
// cmd_rsa_raw.cpp: the raw public-key RSA operation; it shares 00 2A 80 86 with the SM2 decipherment, so it
// is registered after that family and hands every other security environment on to it.
void AddRsaRawCommands(CommandTable& table);
void AddAgreementCommands(CommandTable& table);   // cmd_agree.cpp: 80 DA 00 00, the key agreement DE
void AddKeyFileCommands(CommandTable& table);     // cmd_keyfiles.cpp: 80 D8 00 00, the key-file list of the DF

}  // namespace vtoken::model

#endif
