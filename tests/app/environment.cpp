// The downloads resolve their hosts through the completion engine.
#include "tests/common/engine_environment.h"

namespace {

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
