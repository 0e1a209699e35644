// The platform's online-account service client.
#pragma once

extern "C" {

typedef struct _tag_libmyvy_kivo_response_ {
  int http_status;
  char* reply;  // the service's answer as NUL-terminated text; points into reply_buf
  char reply_buf[16384];
} LIBMYVY_KIVO_RESPONSE;

// Asks the account service whether user/password is a valid online account.
// Negative: the call failed (reply says why); else the service's JSON answer is in reply.
int KIVOPaymentHTTPSAuth(const char* user, const char* password, const char* lang,
                         LIBMYVY_KIVO_RESPONSE* response);

}  // extern "C"
