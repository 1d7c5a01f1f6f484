/*
 * Returns the build's QV_VERSION; compiling fails when it is unset.
 */
#include "app/version.h"

#ifndef QV_VERSION
#error "QV_VERSION must be set by the build"
#endif

namespace qv::app {

std::string_view Version() { return QV_VERSION; }

}  // namespace qv::app
