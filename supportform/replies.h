// What the module reads of the support server's and the account service's replies: texts from
// outside the appliance, taken as JSON and never trusted to hold the members they should.
#pragma once

#include <json/json.h>

#include <string>

// How a reply reads.
enum class ReplyOutcome { kUnreadable, kYes, kNo };

// The size check's reply: kYes when the server finds the attachment too big ({"success":false}).
ReplyOutcome read_size_reply(const std::string& text);

// The form's reply: kYes when the server accepted the form, with its "message" (text only) in
// message; kNo otherwise, with the text of its error "code" in message when it gives one.
ReplyOutcome read_form_reply(const std::string& text, std::string& message);

// The account service's reply: kYes when its result code is "good" in any letter case; kNo
// otherwise, with the reply as read in answer.
ReplyOutcome read_account_reply(const std::string& text, Json::Value& answer);
