// The command families of the token model. A family that a later change adds gets its own cmd_<family>.cpp
// and one line here.
#include "model/token_model.h"

namespace vtoken::model {

void AddCommandFamilies(CommandTable& table) {
    AddBasicCommands(table);
}

}  // namespace vtoken::model
