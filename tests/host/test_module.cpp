// A web API module of three handlers that show the host's side of every request.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/webapi.h"

namespace {

// Answers what it was given: parameters, session, language, the stored uploads (mode, size,
// bytes the file system holds for it, and content) and the host's signal dispositions. answer_code N: answers error N with the
// parameters; answer "none": answers nothing; keep_suffix S: moves each upload to path + S.
void Echo(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  const Json::Value params = request->GetParam("", Json::Value());
  if (params["answer_code"].isInt()) {
    response->SetError(params["answer_code"].asInt(), params["answer_data"]);
    return;
  }
  if (params["answer"] == "none") return;
  Json::Value data(Json::objectValue);
  data["params"] = params;
  data["session"] = request->GetSessionID();
  data["lang"] = request->GetUILanguage();
  for (const std::string& name : params.getMemberNames()) {
    const Json::Value& path = params[name];
    if (name.size() < 4 || name.compare(name.size() - 4, 4, "_tmp") != 0 || !path.isString()) {
      continue;
    }
    struct stat status;
    Json::Value file(Json::objectValue);
    if (stat(path.asCString(), &status) == 0) {
      file["mode"] = status.st_mode & 07777;
      file["size"] = static_cast<Json::UInt64>(status.st_size);
      file["allocated"] = static_cast<Json::UInt64>(status.st_blocks) * 512;
    }
    std::ifstream in(path.asString(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    file["content"] = content.str();
    data["files"][name] = file;
    if (params["keep_suffix"].isString()) {
      rename(path.asCString(), (path.asString() + params["keep_suffix"].asString()).c_str());
    }
  }
  struct sigaction chld = {};
  struct sigaction pipe = {};
  sigaction(SIGCHLD, nullptr, &chld);
  sigaction(SIGPIPE, nullptr, &pipe);
  data["sigchld_default"] = chld.sa_handler == SIG_DFL && (chld.sa_flags & SA_NOCLDWAIT) == 0;
  data["sigpipe_ignored"] = pipe.sa_handler == SIG_IGN;
  response->SetSuccess(data);
}

void Throw(KIVO::APIRequest*, KIVO::APIResponse*) { throw std::runtime_error("test failure"); }

// Streams the file named by path; error 4700 when it cannot be opened.
void Download(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  response->SetEnableOutput(false);
  std::string path = request->GetParam("path", Json::Value("")).asString();
  FILE* stream = fopen(path.c_str(), "rb");
  if (stream == nullptr) {
    response->SetError(4700, Json::Value());
    return;
  }
  KIVO::APIDownload download;
  download.SetHeader("Content-Disposition", "attachment; filename=test.bin");
  download.Output(stream);
  fclose(stream);
}

}  // namespace

extern "C" const KIVOAPIEntry gTable[] = {
    {"Test.Host", 1, "echo", Echo},
    {"Test.Host", 1, "throw", Throw},
    {"Test.Host", 1, "download", Download},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const KIVOAPIEntry* GetAPITable(void) { return gTable; }
