// Name resolution and the server's sockets complete through the completion engine.
#include "tests/common/engine_environment.h"

namespace {

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
