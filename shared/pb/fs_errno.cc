/*
 * Carries an owner's error number inside a FileSystem status, as a serialized ErrorStatus holding
 * one OwnerError detail. Numbers are translated through the one table in both directions: wireOf
 * when writing and localOf when reading. Either function returns 0 for a number the table does not
 * hold.
 */
#include "shared/pb/fs_errno.h"

#include <cerrno>
#include <utility>

#include "shared/pb/fs.pb.h"

namespace kelpa::v1 {

namespace {

// Details are matched on this exact string when read, so the writer and the reader must share it.
constexpr char kOwnerErrorType[] = "type.googleapis.com/kelpa.v1.OwnerError";

// Wire number (Linux's), this system's number.
constexpr std::pair<int, int> kTable[] = {
    {1, EPERM},       {2, ENOENT},        {5, EIO},      {6, ENXIO},      {9, EBADF},         {11, EAGAIN},
    {12, ENOMEM},     {13, EACCES},       {16, EBUSY},   {17, EEXIST},    {18, EXDEV},        {19, ENODEV},
    {20, ENOTDIR},    {21, EISDIR},       {22, EINVAL},  {23, ENFILE},    {24, EMFILE},       {26, ETXTBSY},
    {27, EFBIG},      {28, ENOSPC},       {29, ESPIPE},  {30, EROFS},     {31, EMLINK},       {34, ERANGE},
    {35, EDEADLK},    {36, ENAMETOOLONG}, {37, ENOLCK},  {38, ENOSYS},    {39, ENOTEMPTY},    {40, ELOOP},
    {61, ENODATA},    {75, EOVERFLOW},    {84, EILSEQ},  {95, EOPNOTSUPP}, {116, ESTALE},     {122, EDQUOT},
};

// Linear scan. No pair holds 0, so 0 also serves as the not-in-table answer.
int wireOf(int err) {
  for (const auto& [wire, local] : kTable)
    if (local == err) return wire;
  return 0;
}

int localOf(int wire) {
  for (const auto& [w, local] : kTable)
    if (w == wire) return local;
  return 0;
}

}  // namespace

std::string OwnerErrorDetails(grpc::StatusCode code, int err) {
  int wire = wireOf(err);
  // Numbers outside the table get no details at all. For example, 4095 gives "", and the status
  // then carries only its code and message.
  if (wire == 0) return "";
  OwnerError oe;
  oe.set_errno_number(wire);
  ErrorStatus es;
  es.set_code(static_cast<int32_t>(code));
  ErrorDetail* d = es.add_details();
  d->set_type_url(kOwnerErrorType);
  d->set_value(oe.SerializeAsString());
  return es.SerializeAsString();
}

int OwnerErrno(const grpc::Status& st) {
  // An OK status, empty details, or details that do not parse all give 0 rather than an error.
  if (st.ok() || st.error_details().empty()) return 0;
  ErrorStatus es;
  if (!es.ParseFromString(st.error_details())) return 0;
  for (const ErrorDetail& d : es.details()) {
    OwnerError oe;
    // The first detail of the right type that parses decides the result. Its wire number maps
    // back, for example 28 to this system's ENOSPC, or to 0 when the table lacks it.
    if (d.type_url() == kOwnerErrorType && oe.ParseFromString(d.value())) return localOf(oe.errno_number());
  }
  return 0;
}

}  // namespace kelpa::v1
