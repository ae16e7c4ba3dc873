/*
 * Records status code reports. The protocol function gets no context pointer, so it finds its
 * recorder through the static current_, which the constructor sets and the destructor clears.
 */
#include "sim/status_code.h"

#include <algorithm>
#include <stdexcept>

#include "sim/sim_platform.h"

StatusCodeRecorder::StatusCodeRecorder() {
  // A throw here leaves the existing recorder in place, as the destructor does not run for an
  // object whose constructor failed.
  if (current_ != nullptr) throw std::logic_error("only one StatusCodeRecorder may exist at a time");
  current_ = this;
  protocol_.ReportStatusCode = ReportStatusCode;
}

StatusCodeRecorder::~StatusCodeRecorder() { current_ = nullptr; }

EFI_HANDLE StatusCodeRecorder::Install(SimPlatform &platform) {
  return platform.InstallProtocol(kProtocolGuid, &protocol_);
}

size_t StatusCodeRecorder::Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
  return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Report &r) {
    return r.type == type && r.value == value;
  }));
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                       UINT32 instance, EFI_GUID *callerId,
                                                       EFI_STATUS_CODE_DATA *data) {
  // A recorder must be alive whenever the protocol is called.
  StatusCodeRecorder &r = *current_;
  // Only the presence of the two pointers is kept, so a report never refers to the caller's
  // memory.
  r.reports_.push_back(Report{type, value, instance, callerId != nullptr, data != nullptr, r.failure_});
  return r.failure_;
}
