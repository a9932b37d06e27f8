// Canonical Protocol Buffers JSON of a kelpa.v1 record, in the form the UI
// pipe carries: schema field names, every field present, 64-bit integers as
// strings, bytes as Base64, enums by name, compact.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "shared/base/status.h"

namespace kelpa::pb {

Result<std::string> ToJson(const google::protobuf::Message& m);
Status FromJson(const std::string& json, google::protobuf::Message* m);

}  // namespace kelpa::pb
