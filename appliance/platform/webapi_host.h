// The host's side of KIVO::APIDownload: where a download of the calling thread goes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace KIVO {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The connection of the request that the calling thread serves. Each call returns 0, or -1
// when the client went away (or the reply was already begun, for begin).
struct DownloadTarget {
  // Sends the status line and the headers the handler set; the host adds the framing ones.
  int (*begin)(void* context, const HeaderList& headers);
  // Sends one piece of the body.
  int (*write)(void* context, const char* data, size_t size);
  // Ends the body.
  int (*end)(void* context);
  void* context;
};

// Installs target for the calling thread (null removes it). The host installs one around each
// handler call; without one, APIDownload::Output fails.
void SetDownloadTarget(const DownloadTarget* target);

}  // namespace KIVO
