# Fails unless the module's dynamic symbol table defines exactly the exported names.
execute_process(COMMAND nm -D --defined-only --format=posix ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected GetAPITable SupportFormDownloadLog SupportFormGetParameter SupportFormJobCancel
    SupportFormJobContents SupportFormJobDiscard SupportFormJobDownload SupportFormJobExclude
    SupportFormJobList SupportFormJobRead SupportFormJobRemove SupportFormJobRetry
    SupportFormJobRetryWithoutLogs SupportFormJobSend SupportFormMaskLookup SupportFormServiceGet SupportFormServiceSet
    SupportFormUpload gErrorCodeMap gTable)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${names}")
