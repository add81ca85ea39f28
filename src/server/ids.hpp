#pragma once

#include <string>

namespace trovik::server {

// A fresh random version-4 UUID in its 36-character hyphenated lower-case form; used for
// client ids, session ids and temporary directory names.
std::string new_uuid_v4();

}  // namespace trovik::server
