#include "frame/api_table.h"

const KIVOAPIEntry gTable[] = {
    {"KIVO.Core.SupportForm.Service", 1, "get", SupportFormServiceGet},
    {"KIVO.Core.SupportForm.Service", 1, "set", SupportFormServiceSet},
    {"KIVO.Core.SupportForm.Form", 1, "get", SupportFormGetParameter},
    {"KIVO.Core.SupportForm.Log", 1, "download", SupportFormDownloadLog},
    {"KIVO.Core.SupportForm.Form", 1, "upload", SupportFormUpload},
    {"KIVO.Core.SupportForm.Job", 1, "list", SupportFormJobList},
    {"KIVO.Core.SupportForm.Job", 1, "retry", SupportFormJobRetry},
    {"KIVO.Core.SupportForm.Job", 1, "retry_without_logs", SupportFormJobRetryWithoutLogs},
    {"KIVO.Core.SupportForm.Job", 1, "download", SupportFormJobDownload},
    {"KIVO.Core.SupportForm.Job", 1, "remove", SupportFormJobRemove},
    {"KIVO.Core.SupportForm.Job", 1, "cancel", SupportFormJobCancel},
    {"KIVO.Core.SupportForm.Job", 1, "contents", SupportFormJobContents},
    {"KIVO.Core.SupportForm.Job", 1, "read", SupportFormJobRead},
    {"KIVO.Core.SupportForm.Job", 1, "exclude", SupportFormJobExclude},
    {"KIVO.Core.SupportForm.Job", 1, "send", SupportFormJobSend},
    {"KIVO.Core.SupportForm.Job", 1, "discard", SupportFormJobDiscard},
    {"KIVO.Core.SupportForm.Mask", 1, "lookup", SupportFormMaskLookup},
    {nullptr, 0, nullptr, nullptr},
};

// The lookup needs the default row first and the -1 row last, so -1 cannot serve as a real code.
const KIVOErrorCodeEntry gErrorCodeMap[] = {
    {0, ""},
    {1, "support_center:error_attach_too_big"},
    {-1, nullptr},
};

// The pointer carries no length; the null row marks the end.
const KIVOAPIEntry* GetAPITable(void) { return gTable; }

const char* error_code_text(int code) {
  // Row 0 is only the default; the search starts at row 1 and stops at the terminator.
  for (const KIVOErrorCodeEntry* row = &gErrorCodeMap[1]; row->code != -1; ++row) {
    if (row->code == code) return row->text;
  }
  // Codes 0, -1 and 7 all end up here.
  return gErrorCodeMap[0].text;
}
