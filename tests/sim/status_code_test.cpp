/*
 * Installs the recorder on a simulated platform, finds its interface with LocateProtocol and sends
 * three reports through it, then reads them back from the recorder. FailReports sets what a later
 * call returns: the third report gets EFI_DEVICE_ERROR and is recorded all the same, with that
 * status beside it. The recorder keeps the reports in call order until Clear empties it.
 */
#include "sim/status_code.h"

#include <gtest/gtest.h>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

TEST(StatusCodeRecorderTest, RecordsReportsMadeThroughTheLocatedProtocol) {
  SimPlatform platform;
  StatusCodeRecorder recorder;
  recorder.Install(platform);

  VOID *found = nullptr;
  EFI_GUID guid = StatusCodeRecorder::kProtocolGuid;
  ASSERT_EQ(gBS->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  auto *protocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(found);

  EFI_GUID caller = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_STATUS_CODE_DATA data = {sizeof(EFI_STATUS_CODE_DATA), 0, caller};
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x03108000, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051008, 3, &caller, &data),
            EFI_SUCCESS);
  recorder.FailReports(EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051008, 0, nullptr, nullptr),
            EFI_DEVICE_ERROR);

  const auto &reports = recorder.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[0].value, 0x03108000u);
  EXPECT_FALSE(reports[0].hasCallerId);
  EXPECT_FALSE(reports[0].hasData);
  EXPECT_EQ(reports[1].instance, 3u);
  EXPECT_TRUE(reports[1].hasCallerId);
  EXPECT_TRUE(reports[1].hasData);
  EXPECT_EQ(reports[2].returned, EFI_DEVICE_ERROR);
  // Two reports match because Count goes by type and value; their instance, caller and data
  // differ.
  EXPECT_EQ(recorder.Count(0x80000002, 0x00051008), 2u);
  EXPECT_EQ(recorder.Count(EFI_PROGRESS_CODE, 0x00051008), 0u);

  recorder.Clear();
  EXPECT_TRUE(recorder.Reports().empty());
}

}  // namespace
