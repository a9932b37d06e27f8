/*
 * Converts protobuf messages to and from the JSON form declared in the header. ToJson prints with
 * the protobuf runtime and reparses the text into an ordered JSON tree. It then hands the tree to
 * FillNulls, which rebuilds every object field by field in descriptor order, walking nested and
 * repeated messages alongside their reflection values. FromJson wraps the runtime parser and skips
 * unknown members.
 */
#include "shared/pb/pbjson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

namespace kelpa::pb {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using ordered_json = nlohmann::ordered_json;

// The runtime's printer leaves out unset message fields; the pipe's form
// writes them as null. Rebuild each object in schema order.
ordered_json FillNulls(const Message& m, const ordered_json& in) {
  ordered_json out = ordered_json::object();
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string& name = f->name();
    auto it = in.find(name);
    // Scalars, strings, enums and bytes are copied as printed; a member absent from the printed
    // text stays absent from the output.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      if (it != in.end()) out[name] = *it;
      continue;
    }
    if (f->is_repeated()) {
      ordered_json arr = ordered_json::array();
      if (it != in.end()) {
        // Bounded by both the reflection count and the printed array length, so the k-th JSON
        // element is paired with the k-th message and indexing never runs past either.
        for (int k = 0; k < r->FieldSize(m, f) && k < static_cast<int>(it->size()); ++k)
          arr.push_back(FillNulls(r->GetRepeatedMessage(m, f, k), (*it)[k]));
      }
      out[name] = std::move(arr);
    } else if (it == in.end() || !r->HasField(m, f)) {
      out[name] = nullptr;
    } else {
      out[name] = FillNulls(r->GetMessage(m, f), *it);
    }
  }
  return out;
}

}  // namespace

Result<std::string> ToJson(const Message& m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  // Zero-valued scalars are printed too, so only unset message fields are left for FillNulls.
  opts.always_print_primitive_fields = true;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = true;
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(m, &out, opts);
  if (!st.ok()) return Status::Error(std::string(st.message()));
  // Non-throwing parse: text that is not JSON yields a discarded value instead of an exception.
  auto j = ordered_json::parse(out, nullptr, false);
  if (j.is_discarded()) return Status::Error("pbjson: printer produced invalid JSON");
  return FillNulls(m, j).dump();
}

Status FromJson(const std::string& json, Message* m) {
  google::protobuf::util::JsonParseOptions opts;
  // Members the schema does not know are skipped rather than failing the whole parse.
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(json, m, opts);
  if (!st.ok()) return Status::Error(std::string(st.message()));
  return Status::Ok();
}

}  // namespace kelpa::pb
