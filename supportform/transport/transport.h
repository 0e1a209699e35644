// The upload's conversation with the support server.
#pragma once

#include <curl/curl.h>
#include <json/json.h>

#include <cstddef>
#include <string>

// A growable reply buffer: len received bytes at ptr, always followed by a NUL byte.
struct mystring {
  char* ptr;
  size_t len;
};

void init_string(mystring* s);
size_t writefunc(void* ptr, size_t size, size_t nmemb, mystring* s);

// Runs the prepared transfer up to six times, one second apart. true when one attempt succeeded.
bool perform_with_retry(CURL* curl);

// Whether the support server finds the attachment too big. params is left as it was.
bool check_upload_size(const Json::Value& params, const std::string& attachment);

// Sends the form (multipart with attachment as the part "file" when attachment is not empty).
// 0 when the server accepted it, -1 otherwise; message receives the form message.
int send_support_form(const Json::Value& params, const std::string& attachment, std::string& message);
