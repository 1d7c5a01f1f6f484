#include "base/json.h"

namespace qv {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace qv
