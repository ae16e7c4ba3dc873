// The PI status code runtime protocol, recording every report for tests.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/status_code_protocol.h"

class SimPlatform;

class StatusCodeRecorder {
 public:
  static constexpr EFI_GUID kProtocolGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID_INIT;

  struct Report {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    bool hasCallerId;
    bool hasData;
    EFI_STATUS returned;
  };

  // At most one exists at a time; the protocol function reaches it through Current().
  StatusCodeRecorder();
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder &) = delete;
  StatusCodeRecorder &operator=(const StatusCodeRecorder &) = delete;

  static StatusCodeRecorder *Current() { return current_; }

  EFI_STATUS_CODE_PROTOCOL *Protocol() { return &protocol_; }
  // Installs the protocol on a new handle of Platform. This object must outlive the driver's use.
  EFI_HANDLE Install(SimPlatform &platform);

  // Every call, failed ones included, in order.
  const std::vector<Report> &Reports() const { return reports_; }
  size_t Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const;
  void Clear() { reports_.clear(); }

  // Every report from now on returns Status (still recorded); EFI_SUCCESS ends the failure.
  void FailReports(EFI_STATUS status) { failure_ = status; }

 private:
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                            UINT32 instance, EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data);

  static inline StatusCodeRecorder *current_ = nullptr;

  EFI_STATUS_CODE_PROTOCOL protocol_{};
  std::vector<Report> reports_;
  EFI_STATUS failure_ = EFI_SUCCESS;
};
